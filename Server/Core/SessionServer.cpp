/*
 * Runs the server's session list: it accepts list clients, answers their JSON requests, creates
 * sessions on ports of their own and retires transient ones that become empty. A socket passes a
 * handshake, joins m_listConnections, and its messages then reach the request handlers through
 * m_router. The server thread drives the sockets under m_serverLock, and session threads report
 * through callbacks that take the same lock; the request handlers take none themselves. A closed
 * session moves from m_sessions to m_deletionQueue, and the server thread stops and releases it
 * with the lock free.
 */
#include "Server/Core/SessionServer.h"

#include <cerrno>
#include <system_error>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/SendBatch.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Private/Sessions/SessionListHandshakeLogic.h"
#include "Public/IPAddressV4.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"
#include "Public/SystemRole.h"
#include "Server/Core/PortProbe.h"
#include "Server/Core/XSessionImpl.h"

namespace Korvix
{

const char* const SessionServer::kBuildVersion = "1.1.0.1";

SessionServer::SessionServer(const AccessKey& key, ServiceEventLog& eventLog)
    : m_messagePool(new NetworkMessagePool(kMessagePoolSize)),
      m_socketManager(XSocketManagerImpl::CreateDrivenByOwner()),
      m_stopFlag(0),
      m_nextSessionID(0),
      m_pendingConnections("Session list"),
      m_emptyListBytes(ListSessionsReply::MeasureEmpty()),
      m_eventLog(eventLog)
{
    m_router.RegisterHandler(new MessageHandlerProxyT<NewSessionRequest>(
        CreateCallback2(this, &SessionServer::OnNewSessionRequest)));
    m_router.RegisterHandler(new MessageHandlerProxyT<ListSessionsRequest>(
        CreateCallback2(this, &SessionServer::OnListSessionsRequest)));

    // Every port of the server, the profiler's among them, takes the key.
    m_accessKey = key;
    // The key is set before the profiler is built on this socket manager and before OnStart
    // listens. The copy in m_accessKey is for the sessions, which get it when they are
    // constructed.
    XSocketManagerImpl* manager = reflection_cast<XSocketManagerImpl>(m_socketManager);
    if (manager != nullptr)
    {
        manager->SetAccessKey(key);
    }

    // Role 0 also answers discovery pings: this is how clients find the server.
    m_profiler = new ProfileManagerImpl(m_socketManager, SystemRole::Server);
}

SessionServer::~SessionServer()
{
    // This comes first because the server thread also uses the lists and connections taken apart
    // below. After OnStop it has nothing left to join.
    StopServerThread();

    // Every session thread ends before the lists and the lock it reports to go. The
    // sessions are released without the server lock: a session thread may be waiting
    // for it to make a last report, which the server still answers.
    std::vector<ref_ptr<XSessionImpl>> sessions;
    std::map<const XSession*, ref_ptr<Receipt>> registrations;
    {
        ScopedLock lock(m_serverLock);
        sessions.swap(m_sessions);
        // Sessions closed but not yet released by the server thread are still in the queue, and
        // their threads have to be stopped as well.
        sessions.insert(sessions.end(), m_deletionQueue.begin(), m_deletionQueue.end());
        m_deletionQueue.clear();
        registrations.swap(m_sessionRegistrations);
    }
    registrations.clear();
    // All the threads are stopped before the vector's references are dropped, so no session is
    // still running while another one is being released.
    for (const ref_ptr<XSessionImpl>& session : sessions)
    {
        session->StopThread();
    }
    sessions.clear();

    for (const ref_ptr<NetworkConnection>& connection : m_listConnections)
    {
        connection->RemoveListener(MessageID::SessionControl, this);
    }
    m_listConnections.clear();
    m_pendingConnections.Clear();
    m_listenReceipt = nullptr;
    m_profiler = nullptr;
    m_portPool = nullptr;
}

// The order matters: the log opens before the first line is written, the list port is tested
// before it is listened on, and the server thread starts last, when the port pool and the default
// session exist. Both failures throw before that thread is created.
void SessionServer::OnStart(uint32_t argc, char** argv)
{
    m_log.Open();

    KVX_LOG_INFO("***********************************");
    KVX_LOG_INFO("****** Gatherwell Service OnStart ******");
    KVX_LOG_INFO("***********************************");
    KVX_LOG_INFO("Server Info: \n\tBuild Version: %s \n\tSchema Version: %i", kBuildVersion,
                 static_cast<int>(kSessionSchemaVersion));
    if (m_accessKey.IsSet())
    {
        KVX_LOG_INFO("Connections need the access key: they are refused without it, and sealed with it");
    }

    m_eventLog.WriteInformation("Gatherwell Server starting");

    // The socket manager binds on its own thread and would only log a failure: ask first,
    // so that a server that cannot serve the list says so and ends.
    if (!IsUdpPortFree(kSessionListPort))
    {
        KVX_LOG_ERROR("Cannot listen for session list connections: port %i is in use",
                      static_cast<int>(kSessionListPort));
        throw std::system_error(EADDRINUSE, std::generic_category(), "session list port 20602");
    }
    m_listenReceipt = m_socketManager->AcceptConnections(kSessionListPort, kMaxListConnections, this);

    KVX_LOG_INFO("Listening for session list connections on port %i of all network devices of the local machine.",
                 static_cast<int>(kSessionListPort));
    KVX_LOG_INFO("Local IP addresses are:");
    for (const IPAddressV4& address : XSocketManager::GetLocalMachineAddresses())
    {
        KVX_LOG_INFO("\t%i.%i.%i.%i", address[0], address[1], address[2], address[3]);
    }

    ref_ptr<XSession> defaultSession;
    {
        // CreateNewSession needs the port pool and expects the lock. The server thread is not
        // running yet, but a session reports from its own thread and may do so as soon as it
        // exists. Being persistent, this session is not closed by OnSessionEmpty.
        ScopedLock lock(m_serverLock);
        m_portPool = new PortPool();
        defaultSession = CreateNewSession("Default", SessionType::PERSISTENT);
    }
    if (!defaultSession)
    {
        KVX_LOG_ERROR("Cannot create the session \"Default\": no session port could be listened on");
        throw std::system_error(EADDRINUSE, std::generic_category(), "session ports");
    }

    m_serverThread = new MemberFuncThread(&SessionServer::ThreadFunc, this);
}

void SessionServer::OnStop()
{
    KVX_LOG_INFO("**********************************");
    KVX_LOG_INFO("****** Gatherwell Service OnStop ******");
    KVX_LOG_INFO("**********************************");
    m_eventLog.WriteInformation("Gatherwell Server stopping");

    // The thread is joined before the log closes, so what it logs in its last pass still has an
    // open log. Sessions and list connections are left to the destructor.
    StopServerThread();
    m_log.Close();
}

void SessionServer::StopServerThread()
{
    // The flag is set before the wake-up. The other way round, the thread could wake, still read 0
    // and go back to a wait that may have no time limit. Clearing m_serverThread afterwards lets
    // both OnStop and the destructor call this.
    m_stopFlag.store(1, std::memory_order_release);
    if (m_serverThread)
    {
        m_socketManager->Wake();
        m_serverThread->WaitForThreadExit();
        m_serverThread = nullptr;
    }
}

void SessionServer::ThreadFunc()
{
    while (m_stopFlag.load(std::memory_order_acquire) == 0)
    {
        // Closed ad-hoc sessions are released first, without the lock: their threads are
        // stopped (one may still be finishing the report that closed it), then the
        // sessions go, and their ports go back to the end of the pool.
        std::vector<ref_ptr<XSessionImpl>> closed;
        {
            ScopedLock lock(m_serverLock);
            closed.swap(m_deletionQueue);
        }
        if (!closed.empty())
        {
            // The port numbers are copied while the sessions still exist, and returned only after
            // the references are dropped, so that a new session is not handed a port its
            // predecessor still holds.
            std::vector<unsigned short> ports;
            for (const ref_ptr<XSessionImpl>& session : closed)
            {
                session->StopThread();
                ports.push_back(session->GetPort());
            }
            closed.clear();
            ScopedLock lock(m_serverLock);
            for (unsigned short port : ports)
            {
                m_portPool->ReleasePort(port);
            }
        }

        {
            // The batch ends with this block, before the thread waits. The lock ends sooner, so
            // the profiler update does not hold up session threads that want to report.
            const SendBatch batch;
            {
                ScopedLock lock(m_serverLock);
                m_socketManager->Update();
                // Overdue handshakes are closed after the update, so one that completes in this
                // very pass has already been taken out of the pending set.
                m_pendingConnections.CloseOverdue(PendingHandshakes::Clock::now());
            }

            // A connected profiler viewer is sent what was recorded since the last pass.
            m_profiler->Update();
        }

        // Woken by a datagram, a session to release (OnSessionEmpty) or the stop; timed
        // by the transport's timers, the handshake deadlines and, while a viewer watches,
        // its frames.
        PendingHandshakes::Clock::time_point deadline;
        bool timed = false;
        {
            ScopedLock lock(m_serverLock);
            timed = m_pendingConnections.GetNextDeadline(deadline);
        }
        // A negative wait means no time limit; it stays so when no handshake is pending and no
        // viewer is connected.
        int waitMS = -1;
        if (timed)
        {
            // The cast drops fractions, so 1 is added to avoid waking just before the deadline:
            // 2.7 ms left gives 2, then 3. A deadline 5 ms past gives -4, which is raised to 0,
            // and the upper bound keeps the value within an int.
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - PendingHandshakes::Clock::now())
                                     .count() +
                                 1;
            waitMS = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 0x7FFFFFFF)));
        }
        // The frame interval only shortens the wait: an unlimited or longer one is cut to it,
        // while a nearer handshake deadline is kept.
        if (m_profiler->IsViewerConnected() &&
            (waitMS < 0 || waitMS > static_cast<int>(ProfileManagerImpl::kFrameIntervalMS)))
        {
            waitMS = static_cast<int>(ProfileManagerImpl::kFrameIntervalMS);
        }
        m_socketManager->WaitForWork(waitMS);
    }
}

void SessionServer::OnNewConnection(const ref_ptr<XSocket>& socket)
{
    // The socket is not a list connection yet. It gets no session notices until
    // OnHandshakeComplete accepts it, and the thread loop closes it if the handshake takes too
    // long.
    m_pendingConnections.Start(socket, new SessionListHandshakeLogic(true),
                               CreateCallback3(this, &SessionServer::OnHandshakeComplete));
}

void SessionServer::OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID,
                                        HandshakeResult result)
{
    // Keep the handshake alive for the rest of its own callback.
    const ref_ptr<NetworkHandshake> handshake = m_pendingConnections.Take(socketID);

    if (result == HandshakeResult::Success && socket)
    {
        ref_ptr<NetworkConnection> connection(new NetworkConnectionImpl(m_messagePool));
        connection->SetSocket(socket);
        connection->AddListener(MessageID::SessionControl, this);
        // Nothing is sent: the client asks for the list itself.
        m_listConnections.push_back(connection);
    }
    else
    {
        KVX_LOG_INFO("ListServer: Handshake failed with error %u", static_cast<unsigned int>(result));
    }
}

void SessionServer::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    // When the router returns false, the client is disconnected, not just ignored.
    if (!m_router.ReceiveMessage(connection, message))
    {
        connection->Disconnect();
    }
}

void SessionServer::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    for (std::vector<ref_ptr<NetworkConnection>>::iterator it = m_listConnections.begin();
         it != m_listConnections.end(); ++it)
    {
        if (*it == connection)
        {
            connection->RemoveListener(MessageID::SessionControl, this);
            m_listConnections.erase(it);
            return;
        }
    }
}

void SessionServer::OnListSessionsRequest(const ListSessionsRequest& request,
                                          const ref_ptr<NetworkConnection>& connection)
{
    ListSessionsReply reply;
    reply.SetSessionCount(static_cast<int>(m_sessions.size()));
    for (size_t i = 0; i < m_sessions.size(); ++i)
    {
        // Descriptors are made for the requester's socket, so they are built anew for each
        // request. The reply fits one message because OnNewSessionRequest and ResizeListEntry
        // check the total before it grows.
        reply.SetSessionDescriptor(static_cast<int>(i), m_sessions[i]->GetSessionDescriptor(connection->GetSocket()));
    }
    SendSessionMessage(connection, reply.ToJSONString());
}

void SessionServer::OnNewSessionRequest(const NewSessionRequest& request, const ref_ptr<NetworkConnection>& connection)
{
    const std::string name = request.GetSessionName();
    const SessionType type = request.GetSessionType();

    std::string failureReason;
    // Only a name of accepted length clears this. The length branches merely set a reason, and a
    // duplicate name sets it again. Both length limits are themselves allowed.
    bool refused = true;
    if (name.size() < kMinSessionNameLength)
    {
        failureReason = "Session name must have at least " + std::to_string(kMinSessionNameLength) + " letters";
    }
    else if (name.size() > kMaxSessionNameLength)
    {
        failureReason = "Session name cannot be more than " + std::to_string(kMaxSessionNameLength) + " letters";
    }
    else
    {
        refused = false;
        for (const ref_ptr<XSessionImpl>& session : m_sessions)
        {
            // The comparison is exact, including case. A closed session is no longer in
            // m_sessions, so its name is free again even while its thread is still being stopped.
            if (session->GetName() == name)
            {
                failureReason = "A session with that name already exists";
                refused = true;
                break;
            }
        }
    }
    // The entry is measured before the session exists: m_nextSessionID is the ID it would get,
    // kFirstPort stands in for the port not yet chosen, and the user list is empty. With a limit
    // of 1000 and a list of 900, an entry of 100 is accepted and one of 101 refused.
    if (!refused && GetListReplySize() + XSessionImpl::MeasureListEntry(name, m_nextSessionID, type,
                                                                        PortPool::kFirstPort, {}) >
                        kMaxSessionMessageText)
    {
        // Every list client must still get the whole list.
        KVX_LOG_ERROR("The session list would no longer fit one message: session %s is not created", name.c_str());
        failureReason = "The session list is full";
        refused = true;
    }

    if (!refused)
    {
        // Announces the session to every list client, the requester included, before
        // the reply below: the requester knows the session when it learns it got it.
        const ref_ptr<XSession> session = CreateNewSession(name, type);
        if (session)
        {
            const XSessionImpl* impl = static_cast<const XSessionImpl*>(session.get());
            const NewSessionReply reply(session->GetID(), session->GetSessionType(), name,
                                        m_socketManager->GetLocalAddressForRemoteClient(connection->GetSocket()),
                                        impl->GetPort());
            SendSessionMessage(connection, reply.ToJSONString());
            return;
        }
        // No port: a failure without a reason.
    }

    SendSessionMessage(connection, NewSessionReply(failureReason).ToJSONString());
}

// The caller holds m_serverLock. On success the session is registered, listed and announced; on
// failure the result is null, no list has changed and the port is back in the pool.
ref_ptr<XSession> SessionServer::CreateNewSession(const std::string& name, SessionType type)
{
    unsigned short port = 0;
    if (!m_portPool->GetPort(port))
    {
        return nullptr;
    }
    // The ID is taken once and kept through the retries. If they all fail, it is skipped and not
    // given to a later session.
    const unsigned int id = GetNewSessionID();

    ref_ptr<XSessionImpl> session(new XSessionImpl(name, port, type, id, m_accessKey));
    for (int retry = 0; !session->IsOK() && retry < kCreateRetries; ++retry)
    {
        // A released port goes to the end of the pool, so the next GetPort offers a different one
        // if there is any. At most kCreateRetries further attempts follow the first.
        m_portPool->ReleasePort(port);
        session = nullptr;
        if (!m_portPool->GetPort(port))
        {
            break;
        }
        session = new XSessionImpl(name, port, type, id, m_accessKey);
    }

    if (!session || !session->IsOK())
    {
        // A null session means the retry loop ran out of ports after already returning the last
        // one; releasing it here again would put it in the pool twice.
        if (session)
        {
            m_portPool->ReleasePort(port);
        }
        KVX_LOG_ERROR("Failed to create new session %s", name.c_str());
        return nullptr;
    }

    m_sessionRegistrations[session.get()] = session->RegisterCallback(this);
    m_sessions.push_back(session);
    // The entry starts at its size without users. ResizeListEntry replaces it as users change, and
    // OnSessionEmpty removes it when the session closes.
    m_listEntryBytes[id] = XSessionImpl::MeasureListEntry(name, id, type, port, {});
    KVX_LOG_INFO("Created Session \"%s\" with ID %u on port %i", name.c_str(), id, static_cast<int>(port));

    for (const ref_ptr<NetworkConnection>& connection : m_listConnections)
    {
        // This message is built for each connection because the descriptor depends on the client's
        // socket, so SendToListConnections, which sends one text to all, cannot be used.
        SessionAddedMsg added;
        added.SetSessionDescriptor(session->GetSessionDescriptor(connection->GetSocket()));
        SendSessionMessage(connection, added.ToJSONString());
    }
    return session;
}

unsigned int SessionServer::GetNewSessionID()
{
    return m_nextSessionID++;
}

void SessionServer::SendToListConnections(const std::string& jsonText)
{
    if (m_listConnections.empty())
    {
        return;
    }
    // The check is made once for all receivers: a text that is too long reaches no client, and no
    // message is taken from the pool for it.
    if (jsonText.size() > kMaxSessionMessageText)
    {
        KVX_LOG_ERROR("A session notice of %u bytes does not fit a message; not sent",
                      static_cast<unsigned int>(jsonText.size()));
        return;
    }

    // One pooled message is shared by all the sends, hence false as the last argument and a single
    // return after the loop. The caller holds m_serverLock, which guards the connection list.
    ref_ptr<NetworkOutMessage> message = m_messagePool->AcquireMessage();
    message->Write(static_cast<unsigned char>(MessageID::SessionControl));
    message->Write(jsonText);
    for (const ref_ptr<NetworkConnection>& connection : m_listConnections)
    {
        connection->Send(message, MessagePriority::Medium, MessageReliability::ReliableOrdered,
                         MessageChannel::Default, false);
    }
    m_messagePool->ReturnMessage(message);
}

void SessionServer::OnUserJoined(unsigned int sessionID, const std::string& userName, int userID, bool muteState)
{
    ScopedLock lock(m_serverLock);
    SendToListConnections(UserJoinedSessionMsg(sessionID, userName, userID, muteState).ToJSONString());
}

void SessionServer::OnUserLeft(unsigned int sessionID, int userID)
{
    ScopedLock lock(m_serverLock);
    SendToListConnections(UserLeftSessionMsg(sessionID, userID).ToJSONString());
}

void SessionServer::OnUserChanged(unsigned int sessionID, const std::string& userName, int userID, bool muteState)
{
    ScopedLock lock(m_serverLock);
    SendToListConnections(UserChangedSessionMsg(sessionID, userName, userID, muteState).ToJSONString());
}

bool SessionServer::ResizeListEntry(unsigned int sessionID, size_t bytes)
{
    ScopedLock lock(m_serverLock);
    std::map<unsigned int, size_t>::iterator entry = m_listEntryBytes.find(sessionID);
    if (entry == m_listEntryBytes.end())
    {
        // Closed and no longer listed.
        return true;
    }
    // Growth is tested against the total with the old size taken out. With a limit of 1000, a
    // total of 950 and an entry of 200, growing to 250 gives exactly 1000 and passes, while 251 is
    // refused and the entry stays 200. The subtraction cannot go below zero, as the total includes
    // the entry.
    if (bytes > entry->second && GetListReplySize() - entry->second + bytes > kMaxSessionMessageText)
    {
        return false;
    }
    // Accepting also records the new size, so the space counts as taken for the next session that
    // asks, before this one's change is announced.
    entry->second = bytes;
    return true;
}

size_t SessionServer::GetListReplySize() const
{
    // The total is summed afresh on each call, so there is no running figure to keep in step. An
    // empty list of 20 bytes with entries of 100 and 130 gives 250. The caller holds m_serverLock.
    size_t size = m_emptyListBytes;
    for (const std::pair<const unsigned int, size_t>& entry : m_listEntryBytes)
    {
        size += entry.second;
    }
    return size;
}

void SessionServer::OnSessionEmpty(const ref_ptr<XSession>& session)
{
    ScopedLock lock(m_serverLock);
    m_eventLog.WriteInformation("Gatherwell Service session empty");

    // Persistent sessions stop here: they are noted in the event log but stay listed and running.
    if (session->GetSessionType() != SessionType::TRANSIENT)
    {
        return;
    }

    for (std::vector<ref_ptr<XSessionImpl>>::iterator it = m_sessions.begin(); it != m_sessions.end(); ++it)
    {
        if (static_cast<const XSession*>(it->get()) != session.get())
        {
            continue;
        }
        // This runs on the session's own thread, which cannot wait for its own end, so the session
        // is only queued. The queue takes its reference before m_sessions drops one.
        m_deletionQueue.push_back(*it);
        // Its receipt's release unregisters this callback: the session reports nothing more.
        m_sessionRegistrations.erase(session.get());
        m_sessions.erase(it);
        m_listEntryBytes.erase(session->GetID());
        // The server thread releases it on its next pass.
        m_socketManager->Wake();
        SendToListConnections(SessionClosedMsg(session->GetID()).ToJSONString());
        // The erase has invalidated the iterator, so the loop must not continue. A session that is
        // no longer listed matches nothing and is not queued twice.
        return;
    }
}

} // namespace Korvix
