#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionEnvironment.h"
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
// The list holds one session per session ID and is bounded, whatever the server sends:
// - An entry for a known session ID replaces the earlier one; the session object stays
//   (the application may hold it, and it may be the current session) and takes the
//   entry's name, type, address, port and users. Users that both list keep their objects.
//   For a list reply, the listeners hear the users that join, then those that leave, as
//   for any session that stays listed; a session-added notice for a known ID changes the
//   users without a notice per user and raises OnSessionAdded again for the same object,
//   so that listeners read it afresh. Several entries for one new ID in a list reply make
//   one session, at the place of the first, from the last entry, with one OnSessionAdded.
// - At most kMaxSessions sessions and kMaxUsersPerSession users per session are listed.
//   A new session or user beyond that is ignored, without a notice. The first one refused
//   on a session-list connection logs one warning for sessions, and the first user one
//   for users, naming the server; both are armed again when the connection is lost and
//   the list emptied. A full list stays full for as long as the server keeps it that way,
//   so one line tells what a line per entry would, and a server that adds and closes
//   sessions at the limit cannot fill the log.
// - A join notice for a listed user ID is announced but lists no second user.
//
// Host thread only.
class SessionManagerImpl : public SessionManager, public UserPresenceManagerListener, public NetworkConnectionListener
{
public:
    // The context must be a primary client's: it must have a session-list connection.
    SessionManagerImpl(const ref_ptr<const SessionEnvironment>& context, const ref_ptr<UserPresenceManager>& presence);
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
    // Called by the current session each time it sends the local user's values.
    void OnLocalUserSent(const std::string& name, bool muted);

    // Most session names a create request may carry, in bytes.
    static constexpr int kMaxSessionNameLength = 1024;
    static constexpr int kMinSessionNameLength = 1;
    // Most sessions the list holds, and most users it lists for one session.
    static constexpr int kMaxSessions = 1024;
    static constexpr int kMaxUsersPerSession = 1024;
    // Most sends of the local user remembered while their notices are on their way back.
    static constexpr size_t kMaxUnechoedLocalSends = 64;

private:
    ref_ptr<SessionImpl> GetLocalSessionById(unsigned int id) const;
    // The user to list for a descriptor's user: the local user object for the local ID.
    ref_ptr<User> LocalUserFor(User* descriptorUser) const;
    // Appends a new session to the list; null, with the limit's warning, when the list is
    // full.
    ref_ptr<SessionImpl> ListNewSession(unsigned int sessionID, SessionType type, const std::string& name,
                                        const std::string& address, unsigned short port);
    void UnlistSession(const ref_ptr<SessionImpl>& session);
    // Lists the user in the session unless it is listed already or the session is full
    // (`listedAfter` counts the users the session will keep); true when listed.
    bool ListUser(const ref_ptr<SessionImpl>& session, const ref_ptr<User>& user, size_t listedAfter);
    // Makes the session's users those of the descriptor: the new ones are appended in the
    // descriptor's order, then the ones it no longer lists are removed, the highest
    // position first. With `notify`, each change is told to the listeners.
    void ReplaceUsers(const ref_ptr<SessionImpl>& session, const SessionDescriptorImpl& descriptor, bool notify);

    void OnNewSessionReply(const NewSessionReply& reply, const ref_ptr<NetworkConnection>& connection);
    void OnUserJoinedSession(const UserJoinedSessionMsg& message, const ref_ptr<NetworkConnection>& connection);
    void OnUserLeftSession(const UserLeftSessionMsg& message, const ref_ptr<NetworkConnection>& connection);
    void OnListSessionsReply(const ListSessionsReply& reply, const ref_ptr<NetworkConnection>& connection);
    void OnSessionAdded(const SessionAddedMsg& message, const ref_ptr<NetworkConnection>& connection);
    void OnSessionClosed(const SessionClosedMsg& message, const ref_ptr<NetworkConnection>& connection);
    void OnUserChanged(const UserChangedSessionMsg& message, const ref_ptr<NetworkConnection>& connection);
    // Whether a notice with these values for the local user is the server's echo of one of
    // its earlier sends, with a later send still on its way; such a notice is older than
    // the local user and must not take it back.
    bool IsEarlierEchoOfLocalUser(const std::string& name, bool muted);

    // Declared first so that it goes last: the sessions' link to this manager.
    ref_ptr<SessionManagerLink> m_link;
    ref_ptr<const SessionEnvironment> m_clientContext;
    ref_ptr<UserPresenceManager> m_userPresenceManager;
    SessionMessageRouter m_messageRouter;
    ref_ptr<ListenerList<SessionManagerListener>> m_listenerList;
    // The listed sessions in their order, and the same sessions by ID.
    std::vector<ref_ptr<SessionImpl>> m_sessions;
    std::unordered_map<unsigned int, ref_ptr<SessionImpl>> m_sessionsByID;
    ref_ptr<SessionImpl> m_currentSession;
    bool m_bNewSessionRequestPending;
    // Whether this connection's list has already logged a refused session, or user.
    bool m_sessionLimitLogged;
    bool m_userLimitLogged;
    // The local user's values sent on the session's connection whose notices have not
    // come back on the list's, oldest first. The notices come on another connection, so
    // an echo of an earlier value can arrive after a later change has been made.
    std::deque<std::pair<std::string, bool>> m_unechoedLocalSends;
};

} // namespace Korvix
