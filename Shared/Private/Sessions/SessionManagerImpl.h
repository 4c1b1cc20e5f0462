#pragma once

#include <vector>

#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionImpl.h"
#include "Private/Sessions/SessionMessageRouter.h"
#include "Public/ListenerList.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/SessionManager.h"
#include "Public/SessionManagerListener.h"
#include "Public/UserPresenceManager.h"
#include "Public/UserPresenceManagerListener.h"

namespace Korvix
{

class ClientContext;

// The session manager of a primary client. It listens to the context's session-list
// connection for session-control messages (and its connection events) and to the
// presence manager, keeps the list of sessions in step with the server's full list and
// its notices, creates sessions and joins them, and reports the local user's changes to
// the joined session.
//
// A session-control message that cannot be handled (not JSON, of a type without a
// handler, malformed) makes the manager drop the session-list connection; the client core
// reopens it and the full list is fetched again.
//
// Host thread only.
class SessionManagerImpl : public SessionManager, public UserPresenceManagerListener, public NetworkConnectionListener
{
public:
    // The context must be a primary client's: it must have a session-list connection.
    SessionManagerImpl(const ref_ptr<const ClientContext>& context, const ref_ptr<UserPresenceManager>& presence);
    // Sessions that outlive the manager lose their way back to it: they can still be
    // left, but not joined.
    ~SessionManagerImpl() override;

    SessionManagerImpl(const SessionManagerImpl&) = delete;
    SessionManagerImpl& operator=(const SessionManagerImpl&) = delete;

    // SessionManager
    void AddListener(SessionManagerListener* listener) override;
    void RemoveListener(SessionManagerListener* listener) override;
    using SessionManager::CreateSession;
    bool CreateSession(const ref_ptr<XString>& name, SessionType type) override;
    int GetSessionCount() override;
    ref_ptr<Session> GetSession(int index) override;
    ref_ptr<Session> GetCurrentSession() override;
    const ref_ptr<User>& GetCurrentUser() override;
    bool IsServerConnected() override;
    void UpdateCurrentUserOnServer() override;

    // UserPresenceManagerListener
    void OnUserPresenceChanged(const ref_ptr<User>& user) override;

    // NetworkConnectionListener, for the session-list connection.
    void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

    // For sessions.
    void SetCurrentSession(const ref_ptr<SessionImpl>& session);
    const ref_ptr<SessionImpl>& GetCurrentSessionImpl() const { return m_currentSession; }
    void NotifyOnUserJoinedSessionListeners(ref_ptr<Session> session, ref_ptr<User> user) const;
    const ref_ptr<SessionManagerLink>& GetSessionLink() const { return m_link; }

    // Most session names a create request may carry, in bytes.
    static constexpr int kMaxSessionNameLength = 1024;
    static constexpr int kMinSessionNameLength = 1;

private:
    ref_ptr<SessionImpl> GetLocalSessionById(unsigned int id) const;
    // The user to list for a descriptor's user: the local user object for the local ID.
    ref_ptr<User> LocalUserFor(User* descriptorUser) const;

    void OnNewSessionReply(const NewSessionReply& reply, const ref_ptr<NetworkConnection>& connection);
    void OnUserJoinedSession(const UserJoinedSessionMsg& message, const ref_ptr<NetworkConnection>& connection);
    void OnUserLeftSession(const UserLeftSessionMsg& message, const ref_ptr<NetworkConnection>& connection);
    void OnListSessionsReply(const ListSessionsReply& reply, const ref_ptr<NetworkConnection>& connection);
    void OnSessionAdded(const SessionAddedMsg& message, const ref_ptr<NetworkConnection>& connection);
    void OnSessionClosed(const SessionClosedMsg& message, const ref_ptr<NetworkConnection>& connection);
    void OnUserChanged(const UserChangedSessionMsg& message, const ref_ptr<NetworkConnection>& connection);

    // Declared first so that it goes last: the sessions' link to this manager.
    ref_ptr<SessionManagerLink> m_link;
    ref_ptr<const ClientContext> m_clientContext;
    ref_ptr<UserPresenceManager> m_userPresenceManager;
    SessionMessageRouter m_messageRouter;
    ref_ptr<ListenerList<SessionManagerListener>> m_listenerList;
    std::vector<ref_ptr<SessionImpl>> m_sessions;
    ref_ptr<SessionImpl> m_currentSession;
    bool m_bNewSessionRequestPending;
};

} // namespace Korvix
