#include "Server/Core/XSessionImpl.h"

#include <algorithm>
#include <chrono>

#include "Private/Voice/ServerMixer/AudioSessionProcessorServer.h"
#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Private/Transport/TunnelConnection.h"
#include "Private/Transport/SendBatch.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"
#include "Public/Reflection.h"
#include "Public/User.h"
#include "Server/Core/PortProbe.h"
#include "Server/Core/ServerRoomManager.h"
#include "Server/Core/SessionChangeCallback.h"

namespace Korvix
{

namespace
{

int64_t SteadyNowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The user of the server's side of both trees.
ref_ptr<User> CreateServerUser()
{
    return new UserImpl("SessionServer", User::kInvalidUserID, false);
}

} // namespace

constexpr std::chrono::milliseconds XSessionImpl::kJoinDeadline;

XSessionImpl::XSessionImpl(const std::string& name, SessionType type, unsigned int id, Unattended unattended)
    : XSessionImpl(name, 0, type, id, unattended)
{
}

XSessionImpl::XSessionImpl(const std::string& name, unsigned short port, SessionType type, unsigned int id,
                           Unattended)
    : m_messagePool(new NetworkMessagePool(kMessagePoolSize)),
      m_broadcastForwarder(new BroadcastForwarder()),
      m_sendToForwarder(new SendToForwarder()),
      m_audioProcessor(new AudioSessionProcessorServer()),
      m_pendingConnections("Session " + name),
      m_name(name),
      m_id(id),
      m_type(type),
      m_socketManager(XSocketManagerImpl::CreateDrivenByOwner()),
      m_callback(nullptr),
      m_port(port),
      m_appSyncManager(
          Sync::SyncManager::Create(MessageID::SyncData, Sync::AuthorityLevel::Server, CreateServerUser())),
      m_internalSyncManager(
          Sync::SyncManager::Create(MessageID::InternalSyncData, Sync::AuthorityLevel::Server, CreateServerUser())),
      m_roomManager(new ServerRoomManager(m_internalSyncManager)),
      m_ready(false),
      m_lastCheckTime(0),
      m_emptyTime(0),
      m_emptyHandled(false),
      m_lastUserLeft(false),
      m_closed(false),
      m_stopFlag(0)
{
    RegisterRouterHandlers();
    m_lastCheckTime = SteadyNowNanoseconds();
}

XSessionImpl::XSessionImpl(const std::string& name, unsigned short port, SessionType type, unsigned int id,
                           const AccessKey& key)
    : XSessionImpl(name, port, type, id, Unattended())
{
    XSocketManagerImpl* manager = reflection_cast<XSocketManagerImpl>(m_socketManager);
    if (manager != nullptr)
    {
        manager->SetAccessKey(key);
    }
    // The socket manager only logs a port it cannot bind, so a session on a port that
    // another program holds would look ready and serve nobody.
    if (!IsUdpPortFree(port))
    {
        KVX_LOG_WARNING("Session %s: port %u is in use", m_name.c_str(), static_cast<unsigned int>(port));
        return;
    }

    m_listenReceipt = m_socketManager->AcceptConnections(port, kMaxConnections, this);
    if (!m_listenReceipt)
    {
        return;
    }

    // Last: the thread may run at once.
    m_thread = new MemberFuncThread(&XSessionImpl::ThreadFunc, this);
    m_ready = true;
}

XSessionImpl::~XSessionImpl()
{
    // The session thread drives the socket manager; it ends before anything it drives is
    // released here.
    StopThread();
    m_thread = nullptr;
    m_listenReceipt = nullptr;

    KVX_LOG_INFO("Session %s closed", m_name.c_str());

    // The rooms go with the session: nobody is left to hear of its users leaving them.
    for (const ref_ptr<RemoteClient>& client : m_joinedClients)
    {
        DetachJoinedClient(client, false);
    }
    m_joinedClients.clear();
    for (const ref_ptr<RemoteClient>& client : m_pendingClients)
    {
        DropClient(client);
    }
    m_pendingClients.clear();
    m_pendingConnections.Clear();
}

bool XSessionImpl::IsOK() const
{
    return m_ready;
}

void XSessionImpl::RegisterRouterHandlers()
{
    m_router.RegisterHandler(new MessageHandlerProxyT<JoinSessionRequest>(
        CreateCallback2(this, &XSessionImpl::OnJoinSessionRequest)));
    m_router.RegisterHandler(new MessageHandlerProxyT<UserChangedSessionMsg>(
        CreateCallback2(this, &XSessionImpl::OnUserChangedSessionMsg)));
}

void XSessionImpl::AdoptClient(const ref_ptr<XSocket>& socket)
{
    KVX_ASSERT(!m_thread);
    AddPendingClient(socket);
}

void XSessionImpl::StopThread()
{
    m_stopFlag.store(1, std::memory_order_release);
    if (m_thread)
    {
        m_socketManager->Wake();
        m_thread->WaitForThreadExit();
    }
}

ref_ptr<SessionDescriptorImpl> XSessionImpl::GetSessionDescriptor(const ref_ptr<XSocket>& remote) const
{
    ref_ptr<SessionDescriptorImpl> descriptor(new SessionDescriptorImpl());
    descriptor->SetName(m_name);
    descriptor->SetID(m_id);
    descriptor->SetSessionType(m_type);
    descriptor->SetAddress(m_socketManager->GetLocalAddressForRemoteClient(remote));
    descriptor->SetPortID(m_port);

    ScopedLock lock(m_lock);
    descriptor->SetUserCount(static_cast<int>(m_users.size()));
    for (size_t i = 0; i < m_users.size(); ++i)
    {
        descriptor->SetUser(static_cast<int>(i),
                            new UserImpl(m_users[i].m_name, m_users[i].m_id, m_users[i].m_muteState));
    }
    return descriptor;
}

size_t XSessionImpl::MeasureListEntry(const std::string& name, unsigned int id, SessionType type,
                                      unsigned short port, const std::vector<UserEntry>& users)
{
    SessionDescriptorImpl descriptor;
    descriptor.SetName(name);
    descriptor.SetID(id);
    descriptor.SetSessionType(type);
    descriptor.SetAddress("255.255.255.255");
    descriptor.SetPortID(port);
    descriptor.SetUserCount(static_cast<int>(users.size()));
    for (size_t i = 0; i < users.size(); ++i)
    {
        descriptor.SetUser(static_cast<int>(i), new UserImpl(users[i].m_name, users[i].m_id, users[i].m_muteState));
    }
    return ListSessionsReply::MeasureEntry(descriptor);
}

bool XSessionImpl::ListEntryFits(const std::vector<UserEntry>& users, const char* what)
{
    SessionChangeCallback* callback = GetCallback();
    if (callback == nullptr || callback->ResizeListEntry(m_id, MeasureListEntry(m_name, m_id, m_type, m_port, users)))
    {
        return true;
    }
    KVX_LOG_ERROR("Session %s: %s refused: the session list would no longer fit one message", m_name.c_str(), what);
    return false;
}

ref_ptr<Receipt> XSessionImpl::RegisterCallback(SessionChangeCallback* callback)
{
    m_callback.store(callback, std::memory_order_release);
    return CreateRegistrationReceipt(ref_ptr<XSessionImpl>(this), &XSessionImpl::UnregisterCallback, callback);
}

void XSessionImpl::UnregisterCallback(SessionChangeCallback* callback)
{
    // Only the registration this receipt made: a later one stays.
    SessionChangeCallback* expected = callback;
    m_callback.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

int XSessionImpl::GetUserCount() const
{
    ScopedLock lock(m_lock);
    return static_cast<int>(m_users.size());
}

std::string XSessionImpl::GetUserName(int index) const
{
    ScopedLock lock(m_lock);
    return index >= 0 && index < static_cast<int>(m_users.size()) ? m_users[index].m_name : std::string();
}

int XSessionImpl::GetUserID(int index) const
{
    ScopedLock lock(m_lock);
    return index >= 0 && index < static_cast<int>(m_users.size()) ? m_users[index].m_id : User::kInvalidUserID;
}

bool XSessionImpl::GetUserMuteState(int index) const
{
    ScopedLock lock(m_lock);
    return index >= 0 && index < static_cast<int>(m_users.size()) ? m_users[index].m_muteState : false;
}

std::vector<XSessionImpl::UserEntry> XSessionImpl::CollectUsers() const
{
    std::vector<UserEntry> users;
    users.reserve(m_joinedClients.size() + 1);
    for (const ref_ptr<RemoteClient>& client : m_joinedClients)
    {
        users.push_back(UserEntry{client->m_userName, client->m_userID, client->m_muteState});
    }
    return users;
}

void XSessionImpl::PublishUsers()
{
    std::vector<UserEntry> users = CollectUsers();
    ScopedLock lock(m_lock);
    m_users.swap(users);
}

void XSessionImpl::ThreadFunc()
{
    m_lastCheckTime = SteadyNowNanoseconds();
    while (m_stopFlag.load(std::memory_order_acquire) == 0)
    {
        RunPass();
        WaitForWork();
    }
}

void XSessionImpl::RunPass()
{
    // The socket manager's Update reads what has arrived on the session's port and
    // delivers it; what the pass sends leaves at its end, for each client in one datagram
    // where it fits, with one flush of the port.
    const SendBatch batch;
    m_socketManager->Update();
    m_internalSyncManager->Update();
    m_appSyncManager->Update();
    // Here, outside every callback: emptying replaces the application sync manager and
    // may stop listening, and none of them may still be running.
    const bool lastUserLeft = m_lastUserLeft;
    m_lastUserLeft = false;
    CheckIfEmpty(lastUserLeft);
    CloseOverdueConnections();
}

void XSessionImpl::WaitForWork()
{
    typedef PendingHandshakes::Clock Clock;
    bool timed = false;
    Clock::time_point deadline;
    const auto consider = [&](Clock::time_point at) {
        if (!timed || at < deadline)
        {
            deadline = at;
            timed = true;
        }
    };

    for (const ref_ptr<Sync::SyncManager>& manager : {m_internalSyncManager, m_appSyncManager})
    {
        const Sync::SyncManagerImpl* impl = reflection_cast<const Sync::SyncManagerImpl>(manager);
        if (impl == nullptr)
        {
            continue;
        }
        // Changes to send, or received operations that the last slice left: the next pass
        // goes on at once, after serving the other connections.
        if (impl->HasPendingWork())
        {
            return;
        }
        Sync::SyncManagerImpl::Clock::time_point due;
        if (impl->GetNextDeadline(due))
        {
            consider(due);
        }
    }

    const Clock::time_point now = Clock::now();
    if (m_joinedClients.empty() && !m_emptyHandled)
    {
        // CheckIfEmpty has counted m_emptyTime up to m_lastCheckTime, and acts once the
        // count is past the threshold.
        const uint64_t left = m_emptyTime < kEmptyThresholdMS ? kEmptyThresholdMS - m_emptyTime : 0;
        consider(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                     std::chrono::nanoseconds(m_lastCheckTime))) +
                 std::chrono::milliseconds(left + 1));
    }
    Clock::time_point handshake;
    if (m_pendingConnections.GetNextDeadline(handshake))
    {
        consider(handshake);
    }
    for (const ref_ptr<RemoteClient>& client : m_pendingClients)
    {
        consider(client->m_joinDeadline);
    }

    // The socket manager adds its own deadlines (the transport's timers) and wakes on a
    // datagram or on StopThread.
    if (!timed)
    {
        m_socketManager->WaitForWork(-1);
        return;
    }
    if (deadline > now)
    {
        // Rounded up: waking a little early would only find nothing due yet.
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        m_socketManager->WaitForWork(static_cast<int>(std::min<long long>(ms, 0x7FFFFFFF)));
    }
}

void XSessionImpl::OnNewConnection(const ref_ptr<XSocket>& socket)
{
    if (m_closed)
    {
        // Accepted before listening stopped; dropping the socket closes it.
        return;
    }
    m_pendingConnections.Start(socket, new SessionHandshakeLogic(true),
                               CreateCallback3(this, &XSessionImpl::OnHandshakeComplete));
}

void XSessionImpl::OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID,
                                       HandshakeResult result)
{
    // Keep the handshake alive for the rest of its own callback.
    const ref_ptr<NetworkHandshake> handshake = m_pendingConnections.Take(socketID);

    if (result == HandshakeResult::Success && socket)
    {
        AddPendingClient(socket);
    }
    else
    {
        KVX_LOG_INFO("Session %s: Handshake from %s failed with error %u", m_name.c_str(),
                     socket ? socket->GetRemoteSystemName().c_str() : "unknown machine",
                     static_cast<unsigned int>(result));
    }
}

void XSessionImpl::AddPendingClient(const ref_ptr<XSocket>& socket)
{
    ref_ptr<NetworkConnection> primary(new NetworkConnectionImpl(m_messagePool));
    primary->SetSocket(socket);

    ref_ptr<RemoteClient> client(new RemoteClient());
    client->m_joinDeadline = PendingHandshakes::Clock::now() + kJoinDeadline;
    client->m_primaryConnection = primary;
    client->m_secondaryConnection = new TunnelConnection(primary);
    primary->AddListener(MessageID::SessionControl, this);
    m_pendingClients.push_back(client);
}

void XSessionImpl::CloseOverdueConnections()
{
    const PendingHandshakes::Clock::time_point now = PendingHandshakes::Clock::now();
    m_pendingConnections.CloseOverdue(now);

    ClientList overdue;
    for (ClientList::iterator it = m_pendingClients.begin(); it != m_pendingClients.end();)
    {
        if ((*it)->m_joinDeadline > now)
        {
            ++it;
            continue;
        }
        overdue.push_back(*it);
        it = m_pendingClients.erase(it);
    }
    for (const ref_ptr<RemoteClient>& client : overdue)
    {
        const ref_ptr<XString> address = client->m_primaryConnection->GetRemoteAddress();
        KVX_LOG_WARNING("Session %s: closing a connection from %s that did not ask to join within %lld s",
                        m_name.c_str(), address ? address->GetString().c_str() : "unknown machine",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kJoinDeadline).count()));
        DropClient(client);
        client->m_primaryConnection->Disconnect();
    }
}

void XSessionImpl::DropClient(const ref_ptr<RemoteClient>& client)
{
    client->m_primaryConnection->RemoveListener(MessageID::SessionControl, this);
}

XSessionImpl::ClientList::iterator XSessionImpl::FindClient(ClientList& clients,
                                                            const ref_ptr<NetworkConnection>& connection)
{
    return std::find_if(clients.begin(), clients.end(),
                        [&](const ref_ptr<RemoteClient>& c) { return c->m_primaryConnection == connection; });
}

void XSessionImpl::DetachJoinedClient(const ref_ptr<RemoteClient>& client, bool userLeft)
{
    const ref_ptr<NetworkConnection>& primary = client->m_primaryConnection;
    const ref_ptr<NetworkConnection>& secondary = client->m_secondaryConnection;
    m_broadcastForwarder->RemoveConnection(primary);
    m_broadcastForwarder->RemoveConnection(secondary);
    m_sendToForwarder->RemoveUser(client->m_userID);
    m_audioProcessor->RemoveConnection(primary);
    m_audioProcessor->RemoveConnection(secondary);
    m_roomManager->RemoveConnection(primary);
    m_roomManager->RemoveConnection(secondary);
    if (userLeft)
    {
        // As the room manager expects it: after its connections go, before the sync
        // managers drop the client.
        m_roomManager->OnUserLeft(client->m_userID);
    }
    m_appSyncManager->RemoveConnection(primary);
    m_internalSyncManager->RemoveConnection(primary);
    DropClient(client);
}

void XSessionImpl::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    if (!m_router.ReceiveMessage(connection, message))
    {
        connection->Disconnect();
    }
}

void XSessionImpl::OnJoinSessionRequest(const JoinSessionRequest& request, const ref_ptr<NetworkConnection>& connection)
{
    const ClientList::iterator pending = FindClient(m_pendingClients, connection);
    if (pending == m_pendingClients.end())
    {
        // Joined already, or never through the handshake.
        return;
    }

    // Read all of the request before anything changes: a malformed one is refused as a
    // whole, and the client stays pending until its connection goes.
    const std::string userName = request.GetUserName();
    const int userID = request.GetUserID();
    const bool muteState = request.GetMuteState();

    const ref_ptr<RemoteClient> client = *pending;
    m_pendingClients.erase(pending);
    client->m_userName = userName;
    client->m_userID = userID;
    client->m_muteState = muteState;

    bool refused = false;
    for (const ref_ptr<RemoteClient>& joined : m_joinedClients)
    {
        if (joined->m_userID == userID)
        {
            KVX_LOG_ERROR("UserID %i in session join request is a duplicate of a user already in this session.  ",
                          userID);
            refused = true;
            break;
        }
    }
    if (userID == User::kInvalidUserID)
    {
        KVX_LOG_ERROR("Received invalid userID");
        refused = true;
    }
    if (!refused)
    {
        // Every list client must still get the whole list with this user in it.
        std::vector<UserEntry> users = CollectUsers();
        users.push_back(UserEntry{userName, userID, muteState});
        refused = !ListEntryFits(users, "join");
    }

    if (refused)
    {
        SendSessionMessage(connection, JoinSessionReply(false).ToJSONString());
        DropClient(client);
        connection->Disconnect();
        return;
    }

    const ref_ptr<XString> address = connection->GetRemoteAddress();
    KVX_LOG_INFO("User %s at address %s joined session %s", userName.c_str(),
                 address ? address->GetString().c_str() : "", m_name.c_str());
    m_joinedClients.push_back(client);
    PublishUsers();

    SendSessionMessage(connection, JoinSessionReply(true).ToJSONString());

    const ref_ptr<NetworkConnection>& primary = client->m_primaryConnection;
    const ref_ptr<NetworkConnection>& secondary = client->m_secondaryConnection;
    m_broadcastForwarder->AddConnection(primary);
    m_broadcastForwarder->AddConnection(secondary);
    m_sendToForwarder->AddUser(userID, primary, secondary);
    m_audioProcessor->AddConnection(primary);
    m_audioProcessor->AddConnection(secondary);
    m_roomManager->AddConnection(primary);
    m_roomManager->AddConnection(secondary);
    AddSyncPeer(m_appSyncManager, primary, userID);
    AddSyncPeer(m_internalSyncManager, primary, userID);

    if (SessionChangeCallback* callback = GetCallback())
    {
        callback->OnUserJoined(m_id, userName, userID, muteState);
    }
}

void XSessionImpl::AddSyncPeer(const ref_ptr<Sync::SyncManager>& syncManager,
                               const ref_ptr<NetworkConnection>& connection, int userID)
{
    syncManager->AddConnection(connection);
    Sync::SyncManagerImpl* impl = reflection_cast<Sync::SyncManagerImpl>(syncManager);
    if (impl != nullptr)
    {
        impl->SetPeerUserID(connection, userID);
        // A session's client is a primary at most; its secondary's changes come relayed
        // through it, with its rank.
        impl->SetPeerHighestRank(connection, Sync::AuthorityLevel::PrimaryClient);
    }
}

void XSessionImpl::OnUserChangedSessionMsg(const UserChangedSessionMsg& message,
                                           const ref_ptr<NetworkConnection>& connection)
{
    const ClientList::iterator joined = FindClient(m_joinedClients, connection);
    if (joined == m_joinedClients.end())
    {
        return;
    }

    const std::string userName = message.GetSessionUserName();
    const int userID = message.GetSessionUserID();
    const bool muteState = message.GetSessionUserMuteState();

    const ref_ptr<RemoteClient>& client = *joined;
    if (userID != client->m_userID)
    {
        // The ID was checked at join and owns the client's objects and messages.
        KVX_LOG_WARNING("Session %s: user %i asked to change its ID to %i; the ID stays", m_name.c_str(),
                        client->m_userID, userID);
    }
    std::vector<UserEntry> users = CollectUsers();
    UserEntry& changed = users[static_cast<size_t>(joined - m_joinedClients.begin())];
    changed.m_name = userName;
    changed.m_muteState = muteState;
    if (!ListEntryFits(users, "user change"))
    {
        return;
    }
    client->m_userName = userName;
    client->m_muteState = muteState;
    PublishUsers();

    if (SessionChangeCallback* callback = GetCallback())
    {
        callback->OnUserChanged(m_id, client->m_userName, client->m_userID, client->m_muteState);
    }
}

void XSessionImpl::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    const ClientList::iterator joined = FindClient(m_joinedClients, connection);
    if (joined != m_joinedClients.end())
    {
        const ref_ptr<RemoteClient> client = *joined;
        KVX_LOG_INFO("User %s left session %s", client->m_userName.c_str(), m_name.c_str());
        m_joinedClients.erase(joined);
        PublishUsers();
        ListEntryFits(CollectUsers(), "leave");

        DetachJoinedClient(client, true);

        if (SessionChangeCallback* callback = GetCallback())
        {
            callback->OnUserLeft(m_id, client->m_userID);
        }

        // The last user leaving empties the session at the end of this pass. Not here:
        // the loss may be reported from inside a sync manager, a delivery or the socket
        // manager's update, and emptying replaces the sync manager and stops listening.
        m_lastUserLeft = true;
        return;
    }

    const ClientList::iterator pending = FindClient(m_pendingClients, connection);
    if (pending != m_pendingClients.end())
    {
        const ref_ptr<RemoteClient> client = *pending;
        m_pendingClients.erase(pending);
        DropClient(client);
    }
    // A client that never joined leaves the empty check to its timer: otherwise anyone
    // could close a new ad-hoc session by connecting and leaving before its creator joins.
}

void XSessionImpl::CheckIfEmpty(bool force)
{
    // Count whole milliseconds and carry the rest: a thread woken more often than once a
    // millisecond must still see time pass.
    const int64_t now = SteadyNowNanoseconds();
    const int64_t elapsedMS = (now - m_lastCheckTime) / 1000000;
    m_lastCheckTime += elapsedMS * 1000000;

    if (!m_joinedClients.empty())
    {
        m_emptyHandled = false;
        m_emptyTime = 0;
        return;
    }

    m_emptyTime += static_cast<uint64_t>(elapsedMS);
    if (m_emptyHandled || !(force || m_emptyTime > kEmptyThresholdMS))
    {
        return;
    }

    // The application tree goes; the internal one (rooms and their anchors) stays.
    m_appSyncManager =
        Sync::SyncManager::Create(MessageID::SyncData, Sync::AuthorityLevel::Server, m_appSyncManager->GetLocalUser());

    if (SessionChangeCallback* callback = GetCallback())
    {
        callback->OnSessionEmpty(ref_ptr<XSession>(this));
    }

    if (m_type == SessionType::TRANSIENT)
    {
        m_closed = true;
        m_listenReceipt = nullptr;
        for (const ref_ptr<RemoteClient>& client : m_pendingClients)
        {
            DropClient(client);
        }
        m_pendingClients.clear();
        m_pendingConnections.Clear();
    }
    m_emptyHandled = true;
}

} // namespace Korvix
