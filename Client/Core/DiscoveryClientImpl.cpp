/*
 * Finds systems by sending an unconnected ping and collecting the pongs. Ping opens an answer
 * window and marks the known systems as unanswered; Update, which the application has to keep
 * calling, cycles the peer, passes the pongs to HandleAnswer and, once the window has run out,
 * drops the systems that stayed silent. The two share m_lossCheckDone: while it is true, answers
 * are ignored and no system can be lost. Listeners are notified from inside Update.
 */
#include "Client/Core/DiscoveryClientImpl.h"

#include <cstring>

#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Public/Log.h"

namespace Korvix
{

const char* const DiscoveryClientImpl::kBroadcastAddress = "255.255.255.255";

namespace
{

const unsigned int kUpdateStreamBytes = 1492;
// The description is the one the socket manager gives its discovery answers.
const unsigned int kNameFieldSize = XSocketManagerImpl::kSystemDescriptionNameSize;
// [28][4-byte time], then the description.
const unsigned int kDescriptionOffset = 5;
// Ties the accepted packet length to the offsets HandleAnswer reads: with a 128-byte name field,
// the name takes bytes 5 to 132 and the role is byte 133, the last of 134.
static_assert(DiscoveryClientImpl::kAnswerSize == kDescriptionOffset + XSocketManagerImpl::kSystemDescriptionSize,
              "an answer is the pong header followed by the socket manager's system description");
const int kThreadPriority = -99999;

} // namespace

DiscoveredSystem::DiscoveredSystem(const std::string& name, const std::string& address, SystemRole role)
    : m_name(name), m_address(address), m_role(role)
{
}

std::string DiscoveredSystem::GetName() const
{
    return m_name;
}

std::string DiscoveredSystem::GetAddress() const
{
    return m_address;
}

SystemRole DiscoveredSystem::GetRole() const
{
    return m_role;
}

ref_ptr<DiscoveryClient> DiscoveryClient::Create()
{
    return new DiscoveryClientImpl();
}

DiscoveryClientImpl::DiscoveryClientImpl() : DiscoveryClientImpl(kBroadcastAddress, kPingPort, kLocalPort)
{
}

DiscoveryClientImpl::DiscoveryClientImpl(const std::string& pingAddress, unsigned short pingPort,
                                         unsigned short localPort)
    : m_updateStream(kUpdateStreamBytes)
    , m_listeners(ListenerList<DiscoveryClientListener>::Create())
    , m_peer(new Peer(0))
    , m_lastPingTime()
    // No window is open before the first Ping: that is where a first Update, finding the
    // last ping at the clock's epoch, would leave it after checking an empty list.
    , m_lossCheckDone(true)
    , m_started(false)
    , m_overflowReported(false)
    , m_ignoredAnswers(0)
    , m_pingAddress(pingAddress)
    , m_pingPort(pingPort)
{
    RakNet::SocketDescriptor descriptor;
    descriptor.port = localPort;
    descriptor.hostAddress[0] = '\0';
    unsigned int result = RakNet::STARTUP_OTHER_FAILURE;
    // An exception from Startup becomes an ordinary failure code, so it is logged below like any
    // other failed start. The object then exists but stays idle: with m_started false, Ping and
    // Update return at once and the list stays empty.
    try
    {
        result = (*m_peer.get())->Startup(1, &descriptor, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>(),
                                    kThreadPriority);
    }
    catch (...)
    {
        result = RakNet::STARTUP_OTHER_FAILURE;
    }
    if (result != RakNet::RAKNET_STARTED)
    {
        KVX_LOG_ERROR("Failed to initialize DiscoveryClient.  Error code: %u", result);
        return;
    }
    m_started = true;
}

DiscoveryClientImpl::~DiscoveryClientImpl()
{
    // The peer goes first (its socket closes), then the listeners and the systems.
    m_peer = nullptr;
    m_listeners->RemoveAllListeners();
}

void DiscoveryClientImpl::Ping()
{
    if (!m_started)
    {
        return;
    }
    if (!(*m_peer.get())->Ping(m_pingAddress.c_str(), m_pingPort, false))
    {
        KVX_LOG_WARNING("DiscoveryClient: the ping to %s:%u could not be sent", m_pingAddress.c_str(),
                        static_cast<unsigned int>(m_pingPort));
    }
    // The window opens even when the send failed, so systems that do not answer in it are still
    // reported lost. A second Ping during an open window restarts the time and discards the
    // answers already noted.
    m_lastPingTime = Clock::now();
    m_lossCheckDone = false;
    for (std::map<std::string, RemoteClient>::value_type& entry : m_systems)
    {
        entry.second.m_answered = false;
    }
}

unsigned int DiscoveryClientImpl::GetDiscoveredCount() const
{
    return static_cast<unsigned int>(m_systems.size());
}

ref_ptr<DiscoveredSystem> DiscoveryClientImpl::GetDiscoveredSystem(unsigned int index) const
{
    if (index >= m_systems.size())
    {
        return nullptr;
    }
    // The index follows key order, not order of discovery, so a system that is added or lost can
    // shift the others. The map has no random access, hence the walk from the start.
    std::map<std::string, RemoteClient>::const_iterator entry = m_systems.begin();
    std::advance(entry, index);
    return entry->second.m_system;
}

void DiscoveryClientImpl::Update()
{
    if (!m_started)
    {
        return;
    }
    // A listener may release the application's last reference ("found it, stop looking").
    const ref_ptr<DiscoveryClientImpl> self(this);

    m_updateStream.Reset();
    (*m_peer.get())->RunUpdateCycle(m_updateStream);

    RakNet::RakPeerInterface* library = m_peer.get()->operator->();
    for (PacketWrapper packet(m_peer, library->Receive()); packet.IsValid(); packet = library->Receive())
    {
        // The length is tested first because an empty packet has no data[0] to read. Other message
        // types are skipped without adding to m_ignoredAnswers.
        if (packet->length == 0 || packet->data[0] != RakNet::ID_UNCONNECTED_PONG)
        {
            continue;
        }
        // Answers count only while the latest ping's window is open: before any ping, and
        // after its check has run, there is nothing for them to answer.
        if (packet->length != kAnswerSize || m_lossCheckDone)
        {
            ++m_ignoredAnswers;
            continue;
        }
        // The false argument leaves the port out of the text, so the system's address is the IP
        // address alone.
        HandleAnswer(packet->data, packet->length, packet->systemAddress.ToString(false));
    }

    if (m_lossCheckDone)
    {
        return;
    }
    // The time is checked after the packets are drained, so answers already queued still count in
    // an Update that comes late, say 2000 ms after the Ping. At exactly 800 ms the window is still
    // open; at 801 ms the loss check runs.
    const long long elapsedMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastPingTime).count();
    if (elapsedMS <= kAnswerWindowMS)
    {
        return;
    }

    // Ascending key order; each lost system is told, then forgotten.
    for (std::map<std::string, RemoteClient>::iterator entry = m_systems.begin(); entry != m_systems.end();)
    {
        if (entry->second.m_answered)
        {
            ++entry;
            continue;
        }
        // This reference keeps the system alive through the callback and the erase. The entry is
        // still in the map while listeners run, so GetDiscoveredCount includes it until they
        // return.
        const ref_ptr<DiscoveredSystem> lost = entry->second.m_system;
        m_listeners->NotifyListeners(&DiscoveryClientListener::OnRemoteSystemLost, lost);
        entry = m_systems.erase(entry);
    }
    m_lossCheckDone = true;
}

// Relies on Update having checked the length, since it reads at fixed offsets. The address is not
// part of the key: an answer with a known name and role from another address marks the existing
// entry as answered and leaves its first address in place.
void DiscoveryClientImpl::HandleAnswer(const unsigned char* data, unsigned int length, const std::string& address)
{
    const unsigned char* nameField = data + kDescriptionOffset;
    // A name that fills the whole field has no terminator, so the search stops at the field's end
    // and all 128 bytes are taken. "Lab" followed by a zero gives a length of 3.
    const void* zero = std::memchr(nameField, 0, kNameFieldSize);
    const size_t nameLength =
        zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - nameField) : kNameFieldSize;
    const std::string name(reinterpret_cast<const char*>(nameField), nameLength);
    const unsigned char role = data[kDescriptionOffset + kNameFieldSize];
    // The last byte of the key is the role, so "Lab" with role 0 and "Lab" with role 1 are two
    // systems.
    const std::string key = name + static_cast<char>(role);

    const std::map<std::string, RemoteClient>::iterator known = m_systems.find(key);
    if (known != m_systems.end())
    {
        known->second.m_answered = true;
        return;
    }

    // Tested after the lookup, so known systems can still answer when the list is full and only a
    // 257th is turned away. The flag is not reset, which limits the warning to one per client.
    if (m_systems.size() >= kMaxSystems)
    {
        if (!m_overflowReported)
        {
            KVX_LOG_WARNING("DiscoveryClient: ignoring systems beyond the first %u",
                            static_cast<unsigned int>(kMaxSystems));
            m_overflowReported = true;
        }
        return;
    }

    RemoteClient entry;
    entry.m_system = new DiscoveredSystem(name, address, static_cast<SystemRole>(role));
    entry.m_answered = true;
    // Stored before the listeners are told, so one that queries the client from its callback finds
    // the new system in the list.
    m_systems[key] = entry;
    const ref_ptr<DiscoveredSystem> system(entry.m_system);
    m_listeners->NotifyListeners(&DiscoveryClientListener::OnRemoteSystemDiscovered, system);
}

void DiscoveryClientImpl::AddListener(DiscoveryClientListener* listener)
{
    m_listeners->AddListener(listener);
}

void DiscoveryClientImpl::RemoveListener(DiscoveryClientListener* listener)
{
    m_listeners->RemoveListener(listener);
}

} // namespace Korvix
