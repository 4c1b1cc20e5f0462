#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Transport/PendingHandshakes.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionMessageRouter.h"
#include "Public/Utils/Mutex.h"
#include "Public/HandshakeLogic.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/NetworkHandshake.h"
#include "Private/Profiling/ProfileManagerImpl.h"
#include "Public/Receipt.h"
#include "Public/SessionType.h"
#include "Public/Utils/MemberFuncThread.h"
#include "Public/XSocket.h"
#include "Public/XSocketListener.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Server/Core/PortPool.h"
#include "Server/Core/ServerLog.h"
#include "Server/Core/ServiceEventLog.h"
#include "Server/Core/SessionChangeCallback.h"
#include "Server/Core/XSession.h"

namespace Korvix
{

class XSessionImpl;

// The host object of the server program: the session-list server on port 20602, the owner
// of every hosted session and of the pool of session ports. The program runs it as its
// system service, which it reports its event-log entries to.
//
// A client connects to port 20602, completes the session-list handshake and then lists
// sessions or asks for a new one; every client of the list is told about sessions being
// added and closed and about users joining, leaving and changing in any session.
//
// Threads: OnStart and OnStop run on the console or service thread; the session-list
// work, the network work of port 20602 included (its socket manager has no network
// thread), runs on the server thread under the server lock; each session reports from its
// own thread through SessionChangeCallback, under the same lock.
//
// OnStart throws std::system_error when the server cannot start (EADDRINUSE when port
// 20602, or every session port tried for "Default", is held by another program); the
// server can then only be destroyed.
class SessionServer : public IncomingXSocketListener,
                      public SessionChangeCallback,
                      public NetworkConnectionListener
{
public:
    static const unsigned short kSessionListPort = 20602;
    static const unsigned short kMaxListConnections = 500;
    static const unsigned int kMessagePoolSize = 50;
    // Further ports tried when a new session cannot listen on the first one.
    static const int kCreateRetries = 10;
    // Session names are measured in bytes.
    static const size_t kMinSessionNameLength = 1;
    static const size_t kMaxSessionNameLength = 1024;
    static const char* const kBuildVersion;

    // The socket manager (and its network thread) and the profiler, which answers
    // discovery pings for this server; nothing listens on 20602 yet. With a key set,
    // every port of the server (the list, each session, the profiler) takes only
    // connections that prove the same key; discovery pings are answered all the same.
    // The event log must outlive the server.
    SessionServer(const AccessKey& key, ServiceEventLog& eventLog);
    ~SessionServer() override;

    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;

    // Opens the log, listens on 20602, creates the "Default" session and starts the server
    // thread; the arguments are not used.
    void OnStart(uint32_t argc, char** argv);
    // Stops the server thread and closes the log; the sessions stay until destruction.
    void OnStop();

    // Creates a session on a port from the pool and announces it to every list client;
    // null when no port is free or no port tried could be listened on. Called with the
    // server lock held.
    virtual ref_ptr<XSession> CreateNewSession(const std::string& name, SessionType type);
    // The next session ID: 0 first, never reused.
    virtual unsigned int GetNewSessionID();

    // IncomingXSocketListener: a new connection on 20602.
    void OnNewConnection(const ref_ptr<XSocket>& socket) override;

    // SessionChangeCallback (session threads).
    void OnUserJoined(unsigned int sessionID, const std::string& userName, int userID, bool muteState) override;
    void OnUserLeft(unsigned int sessionID, int userID) override;
    void OnSessionEmpty(const ref_ptr<XSession>& session) override;
    void OnUserChanged(unsigned int sessionID, const std::string& userName, int userID, bool muteState) override;
    bool ResizeListEntry(unsigned int sessionID, size_t bytes) override;

    // NetworkConnectionListener: the list connections.
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

private:
    void ThreadFunc();
    void StopServerThread();

    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result);
    void OnListSessionsRequest(const ListSessionsRequest& request, const ref_ptr<NetworkConnection>& connection);
    void OnNewSessionRequest(const NewSessionRequest& request, const ref_ptr<NetworkConnection>& connection);

    // Sends one session-control text to every list connection, from one pooled message.
    // Called with the server lock held.
    void SendToListConnections(const std::string& jsonText);

    // The longest session-list reply text that any client could get now. Server lock.
    size_t GetListReplySize() const;

    ref_ptr_ts<NetworkMessagePool> m_messagePool;
    // Driven by the server thread: no network thread of its own.
    ref_ptr<XSocketManagerImpl> m_socketManager;
    SessionMessageRouter m_router;
    ref_ptr<ProfileManagerImpl> m_profiler;
    ref_ptr<Receipt> m_listenReceipt;
    std::vector<ref_ptr<XSessionImpl>> m_sessions;
    std::map<const XSession*, ref_ptr<Receipt>> m_sessionRegistrations;
    std::vector<ref_ptr<NetworkConnection>> m_listConnections;
    ref_ptr<MemberFuncThread> m_serverThread;
    std::atomic<int32_t> m_stopFlag;
    AccessKey m_accessKey; // of every port of the server
    ref_ptr<PortPool> m_portPool;
    unsigned int m_nextSessionID;
    Mutex m_serverLock;
    std::vector<ref_ptr<XSessionImpl>> m_deletionQueue;
    PendingHandshakes m_pendingConnections;
    // What each listed session's entry takes in the list reply, by session ID; the reply
    // must fit one message, so sessions and users that would overflow it are refused.
    std::map<unsigned int, size_t> m_listEntryBytes;
    const size_t m_emptyListBytes;
    ServerLog m_log;
    ServiceEventLog& m_eventLog;
};

} // namespace Korvix
