// The reliable-UDP peer's lifecycle (Startup, Shutdown, Connect, CloseConnection), its
// connection records and their states, and the bounds as they stand. Any thread; see
// RakPeerImpl.h for the locks.

#include "Private/Transport/ReliableUdp/RakPeerImpl.h"
#include "Private/Transport/Platform/Sockets.h"

#include <enet/enet.h>

#include <cerrno>
#include <random>
#include <utility>

namespace RakNet
{
namespace detail
{

namespace
{

// ENet peer slots beyond the maximum of connections, so that connection requests over
// the maximum can be answered with a refusal instead of being ignored.
const size_t kRefusalHeadroom = 8;

// The function-local static runs enet_initialize once, even when several threads start peers
// together. A failure is remembered as well, so each later Startup then returns
// STARTUP_OTHER_FAILURE.
bool EnsureEnetInitialized()
{
    // Never deinitialized: hosts may live until the process ends.
    static const bool initialized = enet_initialize() == 0;
    return initialized;
}

// GUIDs: a random salt plus a process-wide counter, put through a 64-bit bijection.
// Distinct counter values give distinct GUIDs, so they are unique in the process without
// a table, and they look random.
uint64_t NextGuidValue()
{
    // Drawn once per process, on the first call; two draws of 32 bits fill the 64-bit salt.
    static const uint64_t salt = []() {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<uint64_t> counter(0);
    for (;;)
    {
        // Relaxed order is enough: only the atomic increment matters, so that no two callers get
        // the same number. Adding the constant salt modulo 2^64 keeps the numbers distinct.
        uint64_t z = counter.fetch_add(1, std::memory_order_relaxed) + salt;
        // Each step can be undone (a xor with its own right shift, a multiplication by an odd
        // number modulo 2^64), so two different inputs never meet in one GUID. Changing a
        // multiplier to an even number would break that.
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // Exactly one input gives the reserved "unassigned" value; the next counter value then
        // gives another, so one retry is enough.
        if (z != UNASSIGNED_RAKNET_GUID.g)
        {
            return z;
        }
    }
}

// The bounds on each connection (see RakPeerInterface.h).
const uint32_t kMaxReceivedMessages = 65536;
// The ull suffix makes the product 64-bit: 67,108,864 bytes.
const uint64_t kMaxReceivedBytes = 64ull * 1024 * 1024;
const uint32_t kReceivedPacketOverhead = 128;
const uint64_t kMaxWaitingBytes = 64ull * 1024 * 1024;
const uint32_t kMaxWaitingMs = 10000;

} // namespace

// The current bounds; replaced only by tests.
std::atomic<uint32_t> g_maxReceivedMessages(kMaxReceivedMessages);
std::atomic<uint64_t> g_maxReceivedBytes(kMaxReceivedBytes);
std::atomic<uint32_t> g_receivedPacketOverhead(kReceivedPacketOverhead);
std::atomic<uint64_t> g_maxWaitingBytes(kMaxWaitingBytes);
std::atomic<uint32_t> g_maxWaitingMs(kMaxWaitingMs);

// Opens no socket: a null m_host means "not started", and the methods that need the host test for
// it under m_mutex. The GUID is drawn here and not in Startup, so it survives a Shutdown followed
// by a new Startup.
RakPeer::RakPeer()
    : m_host(nullptr),
      m_maxConnections(0),
      m_maxIncoming(0),
      m_ignoreConnectionRequests(false),
      m_openConnections(0),
      m_acceptedIncoming(0),
      m_lostTimeoutMs(kDefaultLostTimeoutMs),
      m_myGuid(NextGuidValue()),
      m_unconnected(std::make_shared<Inbox>()),
      m_connectionsHolding(0),
      m_wakeAskedSinceCycle(false),
      m_holdingAcknowledgements(false),
      m_passUnderway(false),
      m_recentPass(Clock::duration::zero()),
      m_localIPsRead(false),
      m_nextReceipt(1),
      m_everKeyed(false)
{
}

// Shutdown returns early when the peer was never started or is already stopped, so the destructor
// needs no check of its own.
RakPeer::~RakPeer()
{
    Shutdown(0, 0, LOW_PRIORITY);
}

// Checks its arguments before taking a lock, creates the host under m_mutex and last adds the
// socket to the event. Members change only once the host exists, so a failed call leaves the peer
// as it was.
StartupResult RakPeer::Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                               unsigned int socketDescriptorCount, RakNetSmartPtr<SignaledEvent> wakeUpEvent,
                               int threadPriority)
{
    if (socketDescriptors == nullptr || socketDescriptorCount != 1)
    {
        return INVALID_SOCKET_DESCRIPTORS;
    }
    // ENet's largest peer ID is 4095, and a host can have no more slots than that. With 8 kept for
    // refusals, 4087 connections are the most accepted here: 4087 + 8 = 4095.
    if (maxConnections == 0 || maxConnections > ENET_PROTOCOL_MAXIMUM_PEER_ID - kRefusalHeadroom)
    {
        return INVALID_MAX_CONNECTIONS;
    }
    const SocketDescriptor& descriptor = socketDescriptors[0];
    if (descriptor.socketFamily != Korvix::Platform::IPv4AddressFamily())
    {
        return SOCKET_FAMILY_NOT_SUPPORTED;
    }
    if (!EnsureEnetInitialized())
    {
        return STARTUP_OTHER_FAILURE;
    }
    ENetAddress bindAddress;
    bindAddress.host = ENET_HOST_ANY;
    bindAddress.port = descriptor.port;
    // An empty host address keeps ENET_HOST_ANY, which listens on all interfaces. Text that does
    // not parse is reported as a failure to bind.
    if (descriptor.hostAddress[0] != '\0')
    {
        uint32_t parsed;
        if (!Korvix::Platform::ParseIPv4(descriptor.hostAddress, parsed))
        {
            return SOCKET_FAILED_TO_BIND;
        }
        bindAddress.host = parsed;
    }

    // A peer without a shared event has one of its own, which nobody else waits on.
    if (wakeUpEvent.IsNull())
    {
        wakeUpEvent = RakNetSmartPtr<SignaledEvent>(new SignaledEvent());
        wakeUpEvent->InitEvent();
    }

    std::unique_ptr<LinkSimulator> link = LinkSimulator::ForNewPeer();
    // Held to the end, so that a Shutdown on another thread cannot come between creating the host
    // and AddSocket below. Always taken before m_mutex, as in Shutdown; the opposite order could
    // deadlock.
    Korvix::ScopedLock lifecycle(m_lifecycleMutex);
    int socketDescriptor;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host != nullptr)
        {
            return RAKNET_ALREADY_STARTED;
        }
        // Cleared first, so that a value left by an earlier call cannot pass for EADDRINUSE; it is
        // copied right after the call, before anything else can overwrite it.
        errno = 0;
        // The two zeros set no bandwidth limit in either direction.
        ENetHost* host = enet_host_create(&bindAddress, maxConnections + kRefusalHeadroom,
                                          kNumberOfOrderingChannels, 0, 0);
        const int createError = errno;
        if (host == nullptr)
        {
            return createError == EADDRINUSE ? SOCKET_PORT_ALREADY_IN_USE : SOCKET_FAILED_TO_BIND;
        }
        // Set while m_mutex is still held, so no update cycle can service the host without the
        // hook.
        host->intercept = &RakPeer::Intercept;
        // Discovery pings go to the broadcast address.
        enet_socket_set_option(host->socket, ENET_SOCKOPT_BROADCAST, 1);
        m_host = host;
        m_link = std::move(link);
        // Must follow the assignment of m_host: without a host it does nothing. This also applies
        // the effect of a key set before Startup.
        ApplyPacketSizes();
        m_maxConnections = maxConnections;
        m_event = wakeUpEvent;
        m_wakeAskedSinceCycle = false;
        socketDescriptor = host->socket;
    }
    // Called after m_mutex is released, with the descriptor copied under it, since m_host may be
    // read only under that lock.
    wakeUpEvent->AddSocket(socketDescriptor);
    return RAKNET_STARTED;
}

// May come before or after Startup. Clearing the key leaves m_everKeyed true, so the size limit
// keeps its room for the seal: connections that are already secure still carry sealed messages.
void RakPeer::SetAccessKey(const Korvix::AccessKey& key)
{
    Korvix::ScopedLock lock(m_mutex);
    m_accessKey = key;
    if (key.IsSet())
    {
        m_everKeyed.store(true, std::memory_order_relaxed);
    }
    ApplyPacketSizes();
}

// Called with m_mutex held, from Startup and SetAccessKey, so the limits are right whichever of
// the two comes first.
void RakPeer::ApplyPacketSizes()
{
    if (m_host == nullptr)
    {
        return;
    }
    // A sealed message is longer than the message by the seal's overhead.
    const size_t largest =
        kMaximumMessageSize + (m_everKeyed.load(std::memory_order_relaxed) ? SecureChannel::kOverhead : 0);
    m_host->maximumPacketSize = largest;
    // ENet's bound on the data received from one peer and not yet dispatched. It must not be below
    // the largest message, or such a message could not be put together from its fragments.
    m_host->maximumWaitingData = largest;
}

void RakPeer::SetMaximumIncomingConnections(unsigned short numberAllowed)
{
    Korvix::ScopedLock lock(m_mutex);
    // Takes effect at the next incoming connection, through HasFreeIncomingSlot. Lowering it
    // closes nothing that is already connected. It starts at 0, so incoming connections are
    // refused until it is raised.
    m_maxIncoming = numberAllowed;
}

unsigned short RakPeer::GetMaximumIncomingConnections() const
{
    Korvix::ScopedLock lock(m_mutex);
    return m_maxIncoming;
}

// Only starts the attempt. How it ends is learned in HandleEvent, which queues a failure notice
// when ENet reports a disconnect before the remote has accepted.
ConnectionAttemptResult RakPeer::Connect(const char* host, unsigned short remotePort, const char* passwordData,
                                         int passwordDataLength, PublicKey* publicKey, unsigned connectionSocketIndex,
                                         unsigned sendConnectionAttemptCount,
                                         unsigned timeBetweenSendConnectionAttemptsMS, TimeMS timeoutTime)
{
    if (publicKey != nullptr)
    {
        return SECURITY_INITIALIZATION_FAILED;
    }
    if (host == nullptr || remotePort == 0 || connectionSocketIndex != 0 || sendConnectionAttemptCount == 0 ||
        timeBetweenSendConnectionAttemptsMS == 0 || (passwordData != nullptr && passwordDataLength > 0))
    {
        return INVALID_PARAMETER;
    }
    // Resolved before the lock: a name lookup may take a while.
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort))
    {
        return CANNOT_RESOLVE_DOMAIN_NAME;
    }
    // Multiplied in 64 bits so that large arguments cannot wrap: 12 attempts 500 ms apart give
    // 6000 ms, while 100,000 attempts 100,000 ms apart give 10,000,000,000 and are capped at
    // 2,147,483,647.
    const uint64_t attemptMs =
        static_cast<uint64_t>(sendConnectionAttemptCount) * timeBetweenSendConnectionAttemptsMS;
    const TimeMS attemptTimeMs = attemptMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<TimeMS>(attemptMs);

    Korvix::ScopedLock lock(m_mutex);
    if (m_host == nullptr)
    {
        return INVALID_PARAMETER;
    }
    std::unordered_map<SystemAddress, Connection*>::const_iterator existing = m_byAddress.find(target);
    if (existing != m_byAddress.end())
    {
        // Any other state counts as connected, including Closing: that record keeps its address
        // until the DISCONNECT event frees it, and a new attempt has to wait for this.
        const State state = existing->second->state;
        return state == State::Connecting || state == State::AwaitingAcceptance
                   ? CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS
                   : ALREADY_CONNECTED_TO_ENDPOINT;
    }
    if (m_openConnections >= m_maxConnections)
    {
        return INVALID_PARAMETER;
    }
    ENetAddress address;
    address.host = target.GetBinaryAddress();
    address.port = remotePort;
    // The connect data tells the remote which of its addresses we dialled: its
    // external address as we see it.
    ENetPeer* peer = enet_host_connect(m_host, &address, kNumberOfOrderingChannels, address.host);
    // ENet returns null when no peer slot is free.
    if (peer == nullptr)
    {
        return INVALID_PARAMETER;
    }
    Connection* connection = NewConnection(peer, false);
    connection->address = target;
    // Two different times: timeoutTime is kept in the record for the connection itself, while the
    // deadline and the timeouts applied below use the length of the attempt.
    connection->lostTimeoutMs = timeoutTime;
    connection->deadline = Clock::now() + std::chrono::milliseconds(attemptTimeMs);
    SetState(connection, State::Connecting);
    m_byAddress[target] = connection;
    ApplyTimeouts(connection, attemptTimeMs);
    return CONNECTION_ATTEMPT_STARTED;
}

// Closes in one of three ways: silently at once, at once with word to the remote while still
// connecting, or after the queued data has gone out. Unknown targets and connections no longer
// open are ignored.
void RakPeer::CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                              unsigned char orderingChannel, PacketPriority disconnectionNotificationPriority)
{
    Korvix::ScopedLock lock(m_mutex);
    Connection* connection = Find(target);
    if (connection == nullptr || !IsOpen(connection->state))
    {
        return;
    }
    if (!sendDisconnectionNotification)
    {
        // A reset sends nothing and raises no event, so the record has to be freed here. The
        // remote notices only when its own time-out runs out.
        enet_peer_reset(connection->peer);
        FreeConnection(connection);
        return;
    }
    if (connection->state == State::Connecting)
    {
        // Not connected yet: ENet tells the remote and frees the slot at once.
        enet_peer_disconnect(connection->peer, kCodeClosed);
        FreeConnection(connection);
        return;
    }
    // Delivers what is queued, then disconnects; the DISCONNECT event frees the record.
    // ENet takes no more packets once told, so packets still held back are handed over
    // first, as update cycles make room for them.
    if (connection->held.empty())
    {
        enet_peer_disconnect_later(connection->peer, kCodeClosed);
    }
    else
    {
        connection->disconnectWhenFed = true;
    }
    // From here on HandleReceive drops whatever the remote still sends, and the final DISCONNECT
    // event queues no notice for the owner.
    SetState(connection, State::Closing);
}

ConnectionState RakPeer::GetConnectionState(const AddressOrGUID systemIdentifier)
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(systemIdentifier);
    if (connection == nullptr)
    {
        // Gone from the layer, but the owner has not had its notice yet.
        return IsClosedUnheard(systemIdentifier) ? IS_DISCONNECTING : IS_NOT_CONNECTED;
    }
    switch (connection->state)
    {
    case State::Connecting:
    case State::AwaitingAcceptance:
    // In the key exchange ENet is already connected, but the owner sees the connection as pending
    // until the key is proved.
    case State::Exchanging:
        return IS_CONNECTING;
    case State::Connected:
        return IS_CONNECTED;
    case State::Refused:
    case State::Closing:
        return IS_DISCONNECTING;
    case State::None:
        break;
    }
    return IS_NOT_CONNECTED;
}

// Takes m_mutex twice and releases it in between to take the socket off the event. The lifecycle
// lock spans both parts, so no other Startup or Shutdown can replace the host meanwhile.
void RakPeer::Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                       PacketPriority disconnectionNotificationPriority)
{
    Korvix::ScopedLock lifecycle(m_lifecycleMutex);
    int socketDescriptor;
    RakNetSmartPtr<SignaledEvent> event;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host == nullptr)
        {
            return;
        }
        socketDescriptor = m_host->socket;
        // This reference keeps the event alive after m_event is cleared below.
        event = m_event;
    }
    // Off the wait list before the socket closes; this also wakes a wait in progress.
    event->RemoveSocket(socketDescriptor);

    std::vector<ReceivedPacket*> undelivered;
    std::unique_ptr<LinkSimulator> link; // logs what it did once the lock is released
    {
        Korvix::ScopedLock lock(m_mutex);
        link = std::move(m_link);
        for (auto& entry : m_connections)
        {
            Connection* connection = entry.second.get();
            // The records are destroyed below while ENet's peers live on until the host goes, so
            // no peer may keep pointing at one.
            connection->peer->data = nullptr;
            if (connection->state != State::Connecting)
            {
                // Sent once, unreliably, without waiting.
                enet_peer_disconnect_now(connection->peer, kCodeClosed);
            }
            else
            {
                enet_peer_reset(connection->peer);
            }
        }
        // Held packets go with their connections; what ENet holds goes with the host.
        m_connections.clear();
        m_byAddress.clear();
        m_exchangesByHost.clear();
        m_openConnections = 0;
        m_acceptedIncoming = 0;
        m_connectionsHolding = 0;
        // Closes the socket and frees the peers, so it has to follow the disconnects above, which
        // still send through it.
        enet_host_destroy(m_host);
        // Marks the peer as stopped: RunUpdateCycle returns false from now on, and Startup may be
        // called again.
        m_host = nullptr;
        m_event.SetNull();
        // Inboxes are shared and can outlive this call, so each is emptied and marked as out of
        // the rotation rather than just dropped from the list.
        for (std::shared_ptr<Inbox>& inbox : m_rotation)
        {
            undelivered.insert(undelivered.end(), inbox->queued.begin(), inbox->queued.end());
            inbox->queued.clear();
            inbox->inRotation = false;
        }
        m_rotation.clear();
        m_closedUnheard.clear();
    }
    // Freed after m_mutex is released, so that a long backlog does not hold up other threads.
    for (ReceivedPacket* packet : undelivered)
    {
        DestroyReceived(packet);
    }
}

RakNetGUID RakPeer::GetGuidFromSystemAddress(const SystemAddress input) const
{
    // The unassigned address stands for this peer itself. Its GUID is set in the constructor, so
    // it is read without the lock.
    if (input == UNASSIGNED_SYSTEM_ADDRESS)
    {
        return m_myGuid;
    }
    Korvix::ScopedLock lock(m_mutex);
    std::unordered_map<SystemAddress, Connection*>::const_iterator found = m_byAddress.find(input);
    return found == m_byAddress.end() ? UNASSIGNED_RAKNET_GUID : found->second->guid;
}

SystemAddress RakPeer::GetSystemAddressFromGuid(const RakNetGUID input) const
{
    Korvix::ScopedLock lock(m_mutex);
    std::unordered_map<RakNetGUID, std::unique_ptr<Connection>>::const_iterator found = m_connections.find(input);
    // A refused connection has a record only until its disconnect completes. It is treated as
    // unknown here; lookups by address need no such test, since HandleEvent never enters refused
    // ones in m_byAddress.
    if (found == m_connections.end() || found->second->state == State::Refused)
    {
        return UNASSIGNED_SYSTEM_ADDRESS;
    }
    return found->second->address;
}

// Gives this machine's address as that remote sees it. For an incoming connection it comes from
// the connect data, which holds the address the remote dialled.
SystemAddress RakPeer::GetExternalID(const SystemAddress target) const
{
    Korvix::ScopedLock lock(m_mutex);
    std::unordered_map<SystemAddress, Connection*>::const_iterator found = m_byAddress.find(target);
    return found == m_byAddress.end() ? UNASSIGNED_SYSTEM_ADDRESS : found->second->externalId;
}

// Counts records in every state, so it stays true while connections are still closing or being
// refused.
bool RakPeer::HasConnections() const
{
    Korvix::ScopedLock lock(m_mutex);
    return !m_connections.empty();
}

void RakPeer::IgnoreConnectionRequests()
{
    Korvix::ScopedLock lock(m_mutex);
    m_ignoreConnectionRequests = true;
}

// The caller must hold m_mutex, and the pointer is good only until the record is freed. When the
// target has both a GUID and an address, the GUID alone decides.
RakPeer::Connection* RakPeer::Find(const AddressOrGUID& target) const
{
    if (target.rakNetGuid != UNASSIGNED_RAKNET_GUID)
    {
        std::unordered_map<RakNetGUID, std::unique_ptr<Connection>>::const_iterator found =
            m_connections.find(target.rakNetGuid);
        return found == m_connections.end() ? nullptr : found->second.get();
    }
    std::unordered_map<SystemAddress, Connection*>::const_iterator found = m_byAddress.find(target.systemAddress);
    return found == m_byAddress.end() ? nullptr : found->second;
}

// m_connections owns the record; peer->data and m_byAddress hold plain pointers to it. The caller
// still has to set the address, the state and the entry in m_byAddress.
RakPeer::Connection* RakPeer::NewConnection(ENetPeer* peer, bool incoming)
{
    std::unique_ptr<Connection> connection(new Connection());
    connection->peer = peer;
    // Made up on this side, not sent by the remote: it names this one connection, and a reconnect
    // from the same address gets a new one.
    connection->guid = RakNetGUID(NextGuidValue());
    connection->incoming = incoming;
    connection->lastHeard = Clock::now();
    connection->seenReceiveTime = peer->lastReceiveTime;
    peer->data = connection.get();
    Connection* raw = connection.get();
    m_connections[raw->guid] = std::move(connection);
    return raw;
}

// Keeps the counts of open connections, accepted incoming ones and exchanges per host in step by
// comparing the old state with the new. For example, an incoming connection going from Exchanging
// to Connected leaves m_acceptedIncoming alone and lowers only its host's exchange count.
void RakPeer::SetState(Connection* connection, State state)
{
    const bool wasOpen = IsOpen(connection->state);
    const bool isOpen = IsOpen(state);
    if (wasOpen != isOpen)
    {
        if (isOpen)
        {
            ++m_openConnections;
        }
        else
        {
            --m_openConnections;
        }
    }
    // An incoming connection in the key exchange holds its slot as an accepted one.
    const bool wasAccepted =
        connection->incoming && (connection->state == State::Connected || connection->state == State::Exchanging);
    const bool isAccepted = connection->incoming && (state == State::Connected || state == State::Exchanging);
    if (wasAccepted != isAccepted)
    {
        if (isAccepted)
        {
            ++m_acceptedIncoming;
        }
        else
        {
            --m_acceptedIncoming;
        }
    }
    if ((connection->state == State::Exchanging) != (state == State::Exchanging))
    {
        // Counted by host without the port, so several connections from one machine add up. The
        // address must be set before the state becomes Exchanging and stay the same until it ends,
        // or the wrong count is lowered.
        const uint32_t host = connection->address.GetBinaryAddress();
        if (state == State::Exchanging)
        {
            ++m_exchangesByHost[host];
        }
        else
        {
            std::unordered_map<uint32_t, unsigned int>::iterator count = m_exchangesByHost.find(host);
            // An entry goes when its count reaches 0, so the map holds only hosts with an exchange
            // under way.
            if (count != m_exchangesByHost.end() && --count->second == 0)
            {
                m_exchangesByHost.erase(count);
            }
        }
    }
    connection->state = state;
}

// Frees the packets the record itself still owns and gives back their share of the inbox's counts.
// Shutdown relies on this, as it clears m_connections without going through FreeConnection.
RakPeer::Connection::~Connection()
{
    for (const HeldPacket& held : held)
    {
        enet_packet_destroy(held.packet);
    }
    for (const Overtaken& early : overtaken)
    {
        inbox->messages.fetch_sub(1, std::memory_order_relaxed);
        inbox->bytes.fetch_sub(early.cost, std::memory_order_relaxed);
        enet_packet_destroy(early.packet);
    }
    account->Release();
}

// Removes every reference to the record before destroying it; the caller must hold m_mutex and
// must not use the pointer afterwards.
void RakPeer::FreeConnection(Connection* connection)
{
    DropOvertaken(connection);
    DropHeld(connection);
    // Takes the connection out of the counts while its address and direction can still be read.
    SetState(connection, State::None);
    // The peer's data may have been cleared or may belong to another record, so it is reset only
    // if it still points here.
    if (connection->peer != nullptr && connection->peer->data == connection)
    {
        connection->peer->data = nullptr;
    }
    std::unordered_map<SystemAddress, Connection*>::iterator byAddress = m_byAddress.find(connection->address);
    // Another record may hold this address, for instance when this one was refused and never
    // entered; that entry must stay.
    if (byAddress != m_byAddress.end() && byAddress->second == connection)
    {
        m_byAddress.erase(byAddress);
    }
    m_connections.erase(connection->guid); // destroys it
}

// Both bounds must have room: with 3 of 10 incoming slots taken, a new one is still refused once
// m_openConnections has reached m_maxConnections. HandleEvent asks before it sets the new record's
// state, so that record is not yet counted.
bool RakPeer::HasFreeIncomingSlot() const
{
    return m_acceptedIncoming < m_maxIncoming && m_openConnections < m_maxConnections;
}

} // namespace detail

using detail::RakPeer;
using detail::g_maxReceivedMessages;
using detail::g_maxReceivedBytes;
using detail::g_receivedPacketOverhead;
using detail::g_maxWaitingBytes;
using detail::g_maxWaitingMs;
using detail::kMaxReceivedMessages;
using detail::kMaxReceivedBytes;
using detail::kReceivedPacketOverhead;
using detail::kMaxWaitingBytes;
using detail::kMaxWaitingMs;

// The values follow the order of the fields in Limits, so a change to one order needs the same
// change in the other.
const RakPeerInterface::Limits RakPeerInterface::kDefaultLimits = {
    kMaxReceivedMessages, kMaxReceivedBytes, kReceivedPacketOverhead, kMaxWaitingBytes, kMaxWaitingMs};

// Applies to all peers in the process, running ones included. Each value is stored on its own, so
// a concurrent reader may see some old and some new ones.
void RakPeerInterface::SetLimitsForTesting(const Limits& limits)
{
    g_maxReceivedMessages.store(limits.receivedMessages);
    g_maxReceivedBytes.store(limits.receivedBytes);
    g_receivedPacketOverhead.store(limits.receivedPacketOverhead);
    g_maxWaitingBytes.store(limits.waitingBytes);
    g_maxWaitingMs.store(limits.waitingMs);
}

// The caller owns the new peer, which is not started yet, and gives it back through
// DestroyInstance.
RakPeerInterface* RakPeerInterface::GetInstance()
{
    return new RakPeer();
}

// Takes what GetInstance returned, once; a null pointer does nothing.
void RakPeerInterface::DestroyInstance(RakPeerInterface* instance)
{
    delete instance;
}

} // namespace RakNet
