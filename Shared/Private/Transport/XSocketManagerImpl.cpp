#include "Private/Transport/XSocketManagerImpl.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/Profile.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/Platform/Sockets.h"
#include "Private/Transport/ReliableUdp/PacketPriority.h"
#include "Private/Transport/SendBatch.h"
#include "Private/Utils/Platform.h"

namespace Korvix
{

KVX_REFLECTION_DEFINE(XSocketManager, Reflection::KvxObject, IUpdateable);
KVX_REFLECTION_DEFINE(XSocketManagerImpl, XSocketManager);

namespace
{

// 1,024 bytes hold 85 commands (12 bytes per entry).
const unsigned int kCommandQueueBytes = 1024;
// 12 bytes a message: 1,365 messages, room for the hand-over's bound and the notices the
// manager makes itself.
const unsigned int kMessageQueueBytes = 0x4000;
const unsigned int kUpdateBitStreamBytes = 1492;
const int kThreadPriority = -99999;
// What a start-up that threw counts as.
const unsigned int kStartupThrew = RakNet::STARTUP_OTHER_FAILURE;

// Starts a library peer on one IPv4 socket; an exception from the layer counts as a
// failed start-up rather than escaping the network thread.
unsigned int StartPeer(Peer& peer, unsigned int maxConnections, unsigned short port,
                       const RakNet::RakNetSmartPtr<RakNet::SignaledEvent>& wakeUpEvent)
{
    RakNet::SocketDescriptor descriptor;
    descriptor.port = port;
    descriptor.hostAddress[0] = '\0';
    descriptor.socketFamily = Platform::IPv4AddressFamily();
    try
    {
        return peer->Startup(maxConnections, &descriptor, 1, wakeUpEvent, kThreadPriority);
    }
    catch (...)
    {
        return kStartupThrew;
    }
}

} // namespace

// --- Command ---------------------------------------------------------------------------

Command::Command(Type type, uint32_t peerID, const std::string& address, unsigned short port)
    : m_address(address), m_peerID(peerID), m_port(port), m_maxConnections(0), m_type(type),
      m_role(SystemRole::PrimaryClient)
{
}

Command::Command(Type type, uint32_t peerID, unsigned short port, unsigned short maxConnections, SystemRole role)
    : m_peerID(peerID), m_port(port), m_maxConnections(maxConnections), m_type(type), m_role(role)
{
}

Command::Command(Type type, uint32_t peerID)
    : m_peerID(peerID), m_port(0), m_maxConnections(0), m_type(type), m_role(SystemRole::PrimaryClient)
{
}

ref_ptr<Command> Command::CreateOpenCommand(const XSocketImpl* socket, const AccessKey& key)
{
    ref_ptr<Command> command(
        new Command(Open, socket->GetPeerID(), socket->GetRemoteSystemName(), socket->GetRemoteSystemPort()));
    command->m_accessKey = key;
    return command;
}

ref_ptr<Command> Command::CreateAcceptCommand(uint32_t peerID, unsigned short port, unsigned short maxConnections,
                                              const AccessKey& key)
{
    ref_ptr<Command> command(new Command(Accept, peerID, port, maxConnections, SystemRole::PrimaryClient));
    command->m_accessKey = key;
    return command;
}

ref_ptr<Command> Command::CreateDiscoveryResponseCommand(uint32_t peerID, unsigned short port, SystemRole role)
{
    // A discovery port takes up to 2 connections; they are refused for want of a listener.
    return new Command(DiscoveryResponse, peerID, port, 2, role);
}

ref_ptr<Command> Command::CreateRemovePeerReferenceCommand(uint32_t peerID)
{
    return new Command(RemovePeerReference, peerID);
}

// --- Public entry points ----------------------------------------------------------------

ref_ptr<XSocketManager> XSocketManager::Create()
{
    return ref_ptr<XSocketManager>(new XSocketManagerImpl());
}

std::vector<IPAddressV4> XSocketManager::GetLocalMachineAddresses()
{
    // A throw-away peer, never started: it only answers the address questions.
    ref_ptr_proxy<Peer> peer(new Peer());
    Peer& library = *peer.get();
    std::vector<IPAddressV4> addresses;
    const unsigned int count = library->GetNumberOfAddresses();
    for (unsigned int i = 0; i < count; ++i)
    {
        const char* text = library->GetLocalIP(i);
        addresses.push_back(IPAddressV4(std::string(text != nullptr ? text : "")));
    }
    return addresses;
}

// --- Manager ----------------------------------------------------------------------------

XSocketManagerImpl::PeerConnection::PeerConnection(uint32_t peerID)
    : m_peer(new Peer(peerID)), m_updateBitStream(kUpdateBitStreamBytes), m_userCount(0), m_listenPort(0)
{
}

XSocketManagerImpl::XSocketManagerImpl(Driver driver)
    : m_commandQueue(kCommandQueueBytes), m_messageQueue(kMessageQueueBytes),
      m_wakeUpEvent(new RakNet::SignaledEvent()), m_ownerDriven(driver == Driver::Owner), m_moreToDeliver(false),
      m_stopFlag(0), m_handedOver(0), m_waitingForRoom(false), m_lastFirstPeer(0),
      m_messageArrivedEvent(false, false)
{
    m_wakeUpEvent->InitEvent();
    if (!m_ownerDriven)
    {
        // Last: the loop runs at once and uses every member above.
        m_networkThread = new MemberFuncThread(&XSocketManagerImpl::ThreadFunc, this);
    }
}

XSocketManagerImpl::~XSocketManagerImpl()
{
    if (m_networkThread)
    {
        m_stopFlag.store(1);
        m_wakeUpEvent->SetEvent();
        m_networkThread->WaitForThreadExit();
        m_networkThread = nullptr;
    }
    else
    {
        FinishNetworkWork();
    }

    {
        ScopedLock lock(m_mutex);
        KVX_ASSERT(m_peers.empty());
        KVX_ASSERT(m_closingPeers.empty());
    }
    m_wakeUpEvent->CloseEvent();
}

ref_ptr<XSocketManagerImpl> XSocketManagerImpl::CreateDrivenByOwner()
{
    return ref_ptr<XSocketManagerImpl>(new XSocketManagerImpl(Driver::Owner));
}

ref_ptr<XSocket> XSocketManagerImpl::OpenConnection(const std::string& remoteName, unsigned short remotePort)
{
    return OpenConnection(remoteName, remotePort, m_accessKey);
}

ref_ptr<Receipt> XSocketManagerImpl::AcceptConnections(unsigned short port, unsigned short maxConnections,
                                                       IncomingXSocketListener* listener)
{
    return AcceptConnections(port, maxConnections, listener, m_accessKey);
}

ref_ptr<XSocket> XSocketManagerImpl::OpenConnection(const std::string& remoteName, unsigned short remotePort,
                                                    const AccessKey& key)
{
    KVX_PROFILE_SCOPE("XSocketManager::OpenConnection");
    KVX_ASSERT(remotePort != 0);

    const uint32_t peerID = Peer::CreatePeerID();
    ref_ptr<XSocketImpl> socket(new XSocketImpl(peerID, remoteName, remotePort));
    socket->SetRegistrationReceipt(
        CreateRegistrationReceipt(ref_ptr<XSocketManagerImpl>(this), &XSocketManagerImpl::CloseConnection, socket.get()));
    m_pendingSockets.push_back(socket.get());
    SendCommandToNetworkThread(Command::CreateOpenCommand(socket.get(), key));
    return socket;
}

ref_ptr<Receipt> XSocketManagerImpl::AcceptConnections(unsigned short port, unsigned short maxConnections,
                                                       IncomingXSocketListener* listener, const AccessKey& key)
{
    KVX_PROFILE_SCOPE("XSocketManager::AcceptConnections");

    const uint32_t peerID = Peer::CreatePeerID();
    if (listener != nullptr)
    {
        m_listeners[peerID] = listener;
    }
    SendCommandToNetworkThread(Command::CreateAcceptCommand(peerID, port, maxConnections, key));
    return CreateRegistrationReceipt(ref_ptr<XSocketManagerImpl>(this),
                                     &XSocketManagerImpl::UnregisterConnectionListener, peerID);
}

ref_ptr<Receipt> XSocketManagerImpl::AcceptDiscoveryPings(unsigned short port, SystemRole role)
{
    KVX_PROFILE_SCOPE("XSocketManager::AcceptDiscoveryPings");

    const uint32_t peerID = Peer::CreatePeerID();
    SendCommandToNetworkThread(Command::CreateDiscoveryResponseCommand(peerID, port, role));
    return CreateRegistrationReceipt(ref_ptr<XSocketManagerImpl>(this),
                                     &XSocketManagerImpl::UnregisterConnectionListener, peerID);
}

std::string XSocketManagerImpl::GetLocalAddressForRemoteClient(const ref_ptr<XSocket>& socket) const
{
    if (!socket)
    {
        return std::string();
    }
    const XSocketImpl* socketImpl = reflection_cast<const XSocketImpl>(socket);
    if (socketImpl == nullptr)
    {
        return std::string();
    }
    ref_ptr_proxy<const Peer> peer = socketImpl->GetPeer();
    if (!peer)
    {
        return std::string();
    }
    const Peer& library = *peer.get();
    char text[32];
    library->GetExternalID(socketImpl->GetAddress()).ToString(false, text);
    return std::string(text);
}

void XSocketManagerImpl::Update()
{
    KVX_PROFILE_SCOPE("Update");

    // A listener may drop the owner's last reference together with its sockets.
    ref_ptr<XSocketManagerImpl> keepAlive(this);

    if (m_ownerDriven)
    {
        // The network work, on this thread: what the peers read now is delivered below,
        // up to this update's share; the rest waits in the peers, where connections take
        // turns and each one's backlog counts against its bounds.
        UpdatePeers();
        ProcessMessages(kMaxMessagesPerUpdate);
    }

    int handled = 0;
    int taken = 0;
    while (handled < kMaxMessagesPerUpdate)
    {
        ref_ptr<Message> message;
        if (!m_messageQueue.TryPop(message))
        {
            break;
        }
        m_handedOver.fetch_sub(1);
        ++taken;
        KVX_ASSERT(message->IsValid());
        if (message->IsDiscarded())
        {
            // Its connection was closed for its backlog after the message was handed
            // over; the notice of the close follows.
            continue;
        }
        ++handled;

        if (message->GetMessageID() == RakNet::ID_NEW_INCOMING_CONNECTION)
        {
            HandleNewConnection(message);
            continue;
        }
        if (message->GetMessageID() == RakNet::ID_CONNECTION_ATTEMPT_FAILED && HandleListenFailed(message))
        {
            continue;
        }

        XSocketImpl* socket = FindSocket(message);
        if (socket != nullptr)
        {
            socket->OnReceiveMessage(message);
        }
        // Otherwise the socket is gone: the message is dropped.
    }

    if (m_ownerDriven)
    {
        // Messages left beyond this update's share: the owner does not wait before the next.
        m_moreToDeliver = m_waitingForRoom.exchange(false) || m_messageQueue.GetSize() != 0;
        return;
    }
    // The owner waits for the arrival event between updates: messages left beyond this
    // update's share must wake it again.
    if (m_messageQueue.GetSize() != 0)
    {
        m_messageArrivedEvent.Set();
    }
    // Room was made for what the network thread left behind.
    if (taken != 0 && m_waitingForRoom.exchange(false))
    {
        m_wakeUpEvent->SetEvent();
    }
}

void XSocketManagerImpl::WaitForWork(int timeoutMs)
{
    KVX_ASSERT(m_ownerDriven);
    if (m_moreToDeliver)
    {
        m_moreToDeliver = false;
        return;
    }
    int wait = GetWaitMilliseconds();
    if (timeoutMs >= 0 && (wait < 0 || timeoutMs < wait))
    {
        wait = timeoutMs;
    }
    // Wakes on a datagram at any peer's socket, on Wake, or when the peers ask for their
    // next cycle (what they received was not all taken).
    m_wakeUpEvent->WaitOnEvent(wait);
}

void XSocketManagerImpl::Wake()
{
    m_wakeUpEvent->SetEvent();
}

void XSocketManagerImpl::HandleNewConnection(const ref_ptr<Message>& message)
{
    const uint32_t peerID = message->GetPeerID();
    const RakNet::RakNetGUID guid = message->GetRakNetGUID();

    ref_ptr<XSocketImpl> socket(new XSocketImpl(peerID, std::string(), 0));
    socket->SetAddress(message->GetSystemAddress());
    socket->SetRakNetGUID(guid);
    socket->SetRegistrationReceipt(
        CreateRegistrationReceipt(ref_ptr<XSocketManagerImpl>(this), &XSocketManagerImpl::CloseConnection, socket.get()));

    BindSocketToPeer(socket.get(), peerID, true);
    m_sockets[guid] = socket.get();

    std::map<uint32_t, IncomingXSocketListener*>::iterator listener = m_listeners.find(peerID);
    if (listener != m_listeners.end() && listener->second != nullptr)
    {
        listener->second->OnNewConnection(socket);
    }
    else
    {
        KVX_LOG_ERROR("Accepted connection request, but have no listener");
    }
    // A listener that kept no reference closes the connection here.
    socket = nullptr;
}

bool XSocketManagerImpl::HandleListenFailed(const ref_ptr<Message>& message)
{
    // Peer IDs are never shared between an accepting peer and an outgoing socket, so a
    // failure under a listener's peer ID is that listener's port.
    std::map<uint32_t, IncomingXSocketListener*>::iterator listener = m_listeners.find(message->GetPeerID());
    if (listener == m_listeners.end())
    {
        return false;
    }
    // The listener may release its receipt (and so its entry) from inside the call.
    IncomingXSocketListener* const target = listener->second;
    if (target != nullptr)
    {
        target->OnListenFailed(message->GetSystemAddress().GetPort());
    }
    return true;
}

XSocketImpl* XSocketManagerImpl::FindSocket(const ref_ptr<Message>& message)
{
    const RakNet::RakNetGUID& guid = message->GetRakNetGUID();
    std::map<RakNet::RakNetGUID, XSocketImpl*>::iterator known = m_sockets.find(guid);
    if (known != m_sockets.end())
    {
        return known->second;
    }

    // The first message for an outgoing socket's peer tells the socket who answered.
    for (std::list<XSocketImpl*>::iterator pending = m_pendingSockets.begin(); pending != m_pendingSockets.end();
         ++pending)
    {
        XSocketImpl* socket = *pending;
        if (socket->GetPeerID() != message->GetPeerID())
        {
            continue;
        }
        socket->SetAddress(message->GetSystemAddress());
        socket->SetRakNetGUID(guid);
        // The Open already counted this socket as the peer's owner.
        BindSocketToPeer(socket, socket->GetPeerID(), false);
        if (guid != RakNet::UNASSIGNED_RAKNET_GUID)
        {
            m_sockets[guid] = socket;
        }
        m_pendingSockets.erase(pending);
        return socket;
    }
    return nullptr;
}

void XSocketManagerImpl::BindSocketToPeer(XSocketImpl* socket, uint32_t peerID, bool countUser)
{
    ScopedLock lock(m_mutex);
    std::map<uint32_t, ref_ptr<PeerConnection>>::iterator connection = m_peers.find(peerID);
    if (connection == m_peers.end())
    {
        return;
    }
    socket->SetPeer(connection->second->m_peer);
    connection->second->m_asyncCallbacks[socket->GetRakNetGUID()] =
        CreateCallback(socket, &XSocketImpl::OnReceiveMessageAsync);
    if (countUser)
    {
        ++connection->second->m_userCount;
    }
}

void XSocketManagerImpl::CloseConnection(XSocketImpl* closingSocket)
{
    KVX_ASSERT(closingSocket);

    const RakNet::RakNetGUID guid = closingSocket->GetRakNetGUID();
    const uint32_t peerID = closingSocket->GetPeerID();
    if (guid != RakNet::UNASSIGNED_RAKNET_GUID)
    {
        std::map<RakNet::RakNetGUID, XSocketImpl*>::iterator socketItr = m_sockets.find(guid);
        KVX_ASSERT(socketItr != m_sockets.end());
        m_sockets.erase(socketItr);
    }
    else
    {
        m_pendingSockets.remove(closingSocket);
    }

    {
        // Once the route is gone under the lock, the network thread cannot be inside this
        // socket and will not enter it again.
        ScopedLock lock(m_mutex);
        std::map<uint32_t, ref_ptr<PeerConnection>>::iterator connection = m_peers.find(peerID);
        if (connection != m_peers.end() && connection->second->m_peer)
        {
            Peer& peer = connection->second->GetPeer();
            const RakNet::ConnectionState state = peer->GetConnectionState(RakNet::AddressOrGUID(guid));
            if (state == RakNet::IS_PENDING || state == RakNet::IS_CONNECTING || state == RakNet::IS_CONNECTED)
            {
                peer->CloseConnection(RakNet::AddressOrGUID(guid), true, 0, RakNet::LOW_PRIORITY);
            }
            connection->second->m_asyncCallbacks.erase(guid);
        }
    }

    SendCommandToNetworkThread(Command::CreateRemovePeerReferenceCommand(peerID));
}

void XSocketManagerImpl::UnregisterConnectionListener(uint32_t peerID)
{
    {
        ScopedLock lock(m_mutex);
        std::map<uint32_t, ref_ptr<PeerConnection>>::iterator connection = m_peers.find(peerID);
        if (connection != m_peers.end())
        {
            connection->second->GetPeer()->SetMaximumIncomingConnections(0);
        }
    }
    // Also when the peer failed to start or has not started yet: the caller may destroy
    // the listener as soon as the receipt is gone.
    m_listeners.erase(peerID);
    SendCommandToNetworkThread(Command::CreateRemovePeerReferenceCommand(peerID));
}

void XSocketManagerImpl::SendCommandToNetworkThread(const ref_ptr<Command>& command)
{
    if (m_ownerDriven)
    {
        // The host thread does the network work itself.
        RunCommand(command);
        return;
    }
    while (!m_commandQueue.TryPush(command))
    {
        // The network thread empties the ring on every pass; it is woken to do so.
        m_wakeUpEvent->SetEvent();
        std::this_thread::yield();
    }
    m_wakeUpEvent->SetEvent();
}

// --- Network work: the network thread, or the owner's Update -----------------------------

void XSocketManagerImpl::ThreadFunc()
{
    while (m_stopFlag.load() == 0)
    {
        ProcessCommands();
        UpdatePeers();
        ProcessMessages(kMaxMessagesHandedOver);
        // Woken by a datagram on any peer's socket, a command, a send that needs the
        // library's cycle, the host thread making room, or shutdown.
        m_wakeUpEvent->WaitOnEvent(GetWaitMilliseconds());
    }
    FinishNetworkWork();
}

void XSocketManagerImpl::FinishNetworkWork()
{
    // One last cycle sends what is still queued, above all the disconnection notices of
    // the sockets whose release ended the manager: destroying a library peer does not
    // send them, and the remotes would otherwise wait for their time-out.
    UpdatePeers();

    ScopedLock lock(m_mutex);
    m_peers.clear();
    m_closingPeers.clear();
}

void XSocketManagerImpl::ProcessCommands()
{
    ref_ptr<Command> command;
    while (m_commandQueue.TryPop(command))
    {
        RunCommand(command);
        command = nullptr;
    }
}

void XSocketManagerImpl::RunCommand(const ref_ptr<Command>& command)
{
    switch (command->GetType())
    {
        case Command::Open:
            ProcessOpenCommand(command);
            break;
        case Command::Accept:
            ProcessAcceptCommand(command);
            break;
        case Command::DiscoveryResponse:
            ProcessDiscoveryResponseCommand(command);
            break;
        case Command::RemovePeerReference:
            ProcessRemovePeerReferenceCommand(command);
            break;
        default:
            break;
    }
}

void XSocketManagerImpl::AddPeerConnection(const ref_ptr<PeerConnection>& connection)
{
    connection->m_userCount = 1;
    ScopedLock lock(m_mutex);
    m_peers[connection->GetPeerID()] = connection;
}

void XSocketManagerImpl::ProcessOpenCommand(const ref_ptr<Command>& command)
{
    KVX_PROFILE_SCOPE("ProcessOpenCommand");

    ref_ptr<PeerConnection> connection;
    {
        KVX_PROFILE_SCOPE("new PeerConnection");
        connection = new PeerConnection(command->GetPeerID());
    }
    Peer& peer = connection->GetPeer();
    peer->SetAccessKey(command->GetAccessKey());

    const unsigned int startup = StartPeer(peer, 1, 0, m_wakeUpEvent);
    if (startup != RakNet::RAKNET_STARTED)
    {
        KVX_LOG_ERROR("Failed to create connection object for %s.  Error code: %u", command->GetAddress().c_str(),
                      startup);
        SendConnectionFailedMessage(command->GetAddress(), command->GetPort(), command->GetPeerID());
        return;
    }

    peer->SetTimeoutTime(kConnectionTimeoutMS, RakNet::UNASSIGNED_SYSTEM_ADDRESS);

    RakNet::ConnectionAttemptResult result;
    {
        KVX_PROFILE_SCOPE("RakNet Connect");
        result = peer->Connect(command->GetAddress().c_str(), command->GetPort(), nullptr, 0, nullptr, 0, 12, 500, 0);
    }
    if (result != RakNet::CONNECTION_ATTEMPT_STARTED)
    {
        KVX_LOG_ERROR("Failed to begin connection attempt for %s.  Error code: %u", command->GetAddress().c_str(),
                      static_cast<unsigned int>(result));
        SendConnectionFailedMessage(command->GetAddress(), command->GetPort(), command->GetPeerID());
        return;
    }

    AddPeerConnection(connection);
}

void XSocketManagerImpl::ProcessAcceptCommand(const ref_ptr<Command>& command)
{
    KVX_PROFILE_SCOPE("ProcessAcceptCommand");

    ref_ptr<PeerConnection> connection(new PeerConnection(command->GetPeerID()));
    connection->m_listenPort = command->GetPort();
    Peer& peer = connection->GetPeer();
    peer->SetAccessKey(command->GetAccessKey());

    ReleaseClosingPeersOnPort(command->GetPort());
    const unsigned int startup = StartPeer(peer, command->GetMaxConnections(), command->GetPort(), m_wakeUpEvent);
    if (startup != RakNet::RAKNET_STARTED)
    {
        KVX_LOG_ERROR("Failed to create incoming connection on port %u.  Error code: %u",
                      static_cast<unsigned int>(command->GetPort()), startup);
        // Otherwise the owner would wait for connections that can never come.
        SendConnectionFailedMessage("0.0.0.0", command->GetPort(), command->GetPeerID());
        return;
    }

    peer->SetTimeoutTime(kConnectionTimeoutMS, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    peer->SetMaximumIncomingConnections(command->GetMaxConnections());
    AddPeerConnection(connection);
}

void XSocketManagerImpl::ProcessDiscoveryResponseCommand(const ref_ptr<Command>& command)
{
    KVX_PROFILE_SCOPE("ProcessDiscoveryResponseCommand");

    ref_ptr<PeerConnection> connection(new PeerConnection(command->GetPeerID()));
    connection->m_listenPort = command->GetPort();
    Peer& peer = connection->GetPeer();

    // The host name in a zero-filled 128-byte field (cut, without a terminator, when it is
    // longer), then the role byte.
    char description[kSystemDescriptionSize];
    std::memset(description, 0, sizeof(description));
    const std::string name = Platform::GetLocalMachineNetworkName();
    std::memcpy(description, name.data(), std::min<size_t>(name.size(), kSystemDescriptionNameSize));
    description[kSystemDescriptionNameSize] = static_cast<char>(command->GetRole());
    peer->SetOfflinePingResponse(description, kSystemDescriptionSize);

    // On the shared wake-up event like every peer: a ping is answered as it arrives.
    ReleaseClosingPeersOnPort(command->GetPort());
    const unsigned int startup =
        StartPeer(peer, command->GetMaxConnections(), command->GetPort(), m_wakeUpEvent);
    if (startup != RakNet::RAKNET_STARTED)
    {
        KVX_LOG_ERROR("Failed to create incoming connection on port %u.  Error code: %u",
                      static_cast<unsigned int>(command->GetPort()), startup);
        return;
    }

    peer->SetMaximumIncomingConnections(command->GetMaxConnections());
    AddPeerConnection(connection);
}

void XSocketManagerImpl::ProcessRemovePeerReferenceCommand(const ref_ptr<Command>& command)
{
    ScopedLock lock(m_mutex);
    std::map<uint32_t, ref_ptr<PeerConnection>>::iterator connection = m_peers.find(command->GetPeerID());
    if (connection == m_peers.end())
    {
        return;
    }
    --connection->second->m_userCount;
    if (connection->second->m_userCount < 1)
    {
        // No owner will take a new connection from it: a request to its port waits for
        // the next listener there instead.
        if (connection->second->m_peer)
        {
            connection->second->GetPeer()->IgnoreConnectionRequests();
        }
        m_closingPeers.emplace_back(std::chrono::steady_clock::now(), connection->second);
        m_peers.erase(connection);
        m_wakeUpEvent->SetEvent();
    }
}

long long XSocketManagerImpl::ClosingPeer::MillisecondsLeft(std::chrono::steady_clock::time_point now) const
{
    const long long age = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_time).count();
    const bool closing = m_connection->m_peer && m_connection->GetPeer()->HasConnections();
    return (closing ? kClosingPeerLingerMS : kClosingPeerDelayMS) - age;
}

void XSocketManagerImpl::ReleaseClosingPeersOnPort(unsigned short port)
{
    // A closing peer still holds its port for the closing delay, and listening on the
    // port again would fail until then: a primary that listens for a new secondary as
    // soon as its last one has left would not be listening at all. The peer's last update
    // cycle sends its queued disconnection notices, as at the end of the network thread;
    // with the last reference to its peer connection the library peer closes its socket.
    if (port == 0)
    {
        return;
    }
    ScopedLock lock(m_mutex);
    for (std::list<ClosingPeer>::iterator closing = m_closingPeers.begin(); closing != m_closingPeers.end();)
    {
        PeerConnection& connection = *closing->m_connection;
        if (connection.m_listenPort != port)
        {
            ++closing;
            continue;
        }
        connection.GetPeer()->RunUpdateCycle(connection.m_updateBitStream);
        closing = m_closingPeers.erase(closing);
    }
}

void XSocketManagerImpl::UpdatePeers()
{
    ScopedLock lock(m_mutex);
    for (std::map<uint32_t, ref_ptr<PeerConnection>>::iterator connection = m_peers.begin();
         connection != m_peers.end(); ++connection)
    {
        // On an owner's thread, inside the owner's send batch: the batch flushes the peer
        // when the pass ends, so what the cycle reads is acknowledged together with the
        // pass's answers (RakPeerInterface::FlushDeferral).
        const RakNet::RakPeerInterface::FlushDeferral deferral(m_ownerDriven &&
                                                               SendBatch::Add(connection->second->m_peer));
        connection->second->GetPeer()->RunUpdateCycle(connection->second->m_updateBitStream);
    }
    for (std::list<ClosingPeer>::iterator closing = m_closingPeers.begin(); closing != m_closingPeers.end();
         ++closing)
    {
        closing->m_connection->GetPeer()->RunUpdateCycle(closing->m_connection->m_updateBitStream);
    }
}

int XSocketManagerImpl::GetWaitMilliseconds()
{
    long long wait = -1;
    const auto due = [&wait](long long ms) {
        if (ms >= 0 && (wait < 0 || ms < wait))
        {
            wait = ms;
        }
    };
    ScopedLock lock(m_mutex);
    for (std::map<uint32_t, ref_ptr<PeerConnection>>::iterator connection = m_peers.begin();
         connection != m_peers.end(); ++connection)
    {
        due(connection->second->GetPeer()->GetMillisecondsUntilNextCycle());
    }
    if (!m_closingPeers.empty())
    {
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        for (std::list<ClosingPeer>::iterator closing = m_closingPeers.begin(); closing != m_closingPeers.end();
             ++closing)
        {
            due(closing->m_connection->GetPeer()->GetMillisecondsUntilNextCycle());
        }
        for (std::list<ClosingPeer>::iterator closing = m_closingPeers.begin(); closing != m_closingPeers.end();
             ++closing)
        {
            const long long left = closing->MillisecondsLeft(now);
            due(left > 0 ? left + 1 : 0);
        }
    }
    return static_cast<int>(wait);
}

void XSocketManagerImpl::ProcessMessages(int bound)
{
    // Older messages first: while the host thread is behind, leave new packets in the
    // layer rather than reorder.
    while (!m_overflowQueue.empty())
    {
        if (!m_messageQueue.TryPush(m_overflowQueue.front()))
        {
            m_waitingForRoom.store(true);
            return;
        }
        m_overflowQueue.pop_front();
    }

    ScopedLock lock(m_mutex);
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    for (std::list<ClosingPeer>::iterator closing = m_closingPeers.begin(); closing != m_closingPeers.end();)
    {
        closing = closing->MillisecondsLeft(now) <= 0 ? m_closingPeers.erase(closing) : std::next(closing);
    }
    if (m_peers.empty())
    {
        return;
    }

    // Each peer takes at most its share per round, and the peers take turns in going
    // first, so that while the hand-over is short of room no peer always goes last. The
    // network thread runs one round per pass (a peer that has more asks for the next pass
    // at once); the owner's Update runs rounds until the bound or the peers run out.
    std::map<uint32_t, ref_ptr<PeerConnection>>::iterator entry = m_peers.upper_bound(m_lastFirstPeer);
    if (entry == m_peers.end())
    {
        entry = m_peers.begin();
    }
    m_lastFirstPeer = entry->first;
    bool tookAny;
    do
    {
        tookAny = false;
        for (size_t visited = 0; visited < m_peers.size(); ++visited)
        {
            int room = bound - m_handedOver.load();
            if (room <= 0)
            {
                // Ask for a wake-up, then look again: a host thread that makes room after
                // this sees the request and wakes this thread.
                m_waitingForRoom.store(true);
                room = bound - m_handedOver.load();
                if (room <= 0)
                {
                    return;
                }
            }
            const int share = room < kMaxMessagesPerPeerPerPass ? room : kMaxMessagesPerPeerPerPass;
            tookAny = TakeMessages(*entry->second, share) != 0 || tookAny;
            if (++entry == m_peers.end())
            {
                entry = m_peers.begin();
            }
        }
    } while (m_ownerDriven && tookAny);
}

int XSocketManagerImpl::TakeMessages(PeerConnection& connection, int budget)
{
    Peer& peer = connection.GetPeer();
    int made = 0;
    while (made < budget)
    {
        RakNet::Packet* packet = peer->Receive();
        if (packet == nullptr)
        {
            // What is left waits in the layer, which asks for the next pass itself.
            break;
        }
        if (packet->length == 0)
        {
            peer->DeallocatePacket(packet);
            continue;
        }
        ref_ptr<Message> message(new Message());
        message->TakePacket(packet);
        message->SetPeerID(connection.GetPeerID());
        if (!message->HasMessageID())
        {
            // Not a packet our peers send; the layer should have dropped it.
            KVX_LOG_WARNING("Dropped a time-stamped packet of %u bytes from %s", message->GetSize(),
                            message->GetSystemAddress().ToString(true));
            continue;
        }
        std::map<RakNet::RakNetGUID, Callback<const ref_ptr<const Message>&>>::iterator callback =
            connection.m_asyncCallbacks.find(message->GetRakNetGUID());
        if (callback != connection.m_asyncCallbacks.end() && callback->second.IsBound())
        {
            callback->second.Call(ref_ptr<const Message>(message));
        }
        SendMessageToMainThread(message);
        if (!m_ownerDriven)
        {
            m_messageArrivedEvent.Set();
        }
        ++made;
    }
    return made;
}

bool XSocketManagerImpl::SendMessageToMainThread(const ref_ptr<Message>& message)
{
    m_handedOver.fetch_add(1);
    if (m_overflowQueue.empty() && m_messageQueue.TryPush(message))
    {
        return true;
    }
    m_overflowQueue.push_back(message);
    return false;
}

void XSocketManagerImpl::SendConnectionFailedMessage(const std::string& address, unsigned short port, uint32_t peerID)
{
    ref_ptr<Message> message(new Message());
    message->SetSystemAddress(RakNet::SystemAddress(address.c_str(), port));
    message->SetPeerID(peerID);
    const unsigned char failed = RakNet::ID_CONNECTION_ATTEMPT_FAILED;
    message->SetData(&failed, 1);
    SendMessageToMainThread(message);
}

} // namespace Korvix
