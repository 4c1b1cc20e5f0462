#include "Private/Sessions/SessionManagerImpl.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Private/Sessions/UserImpl.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

SessionManagerImpl::SessionManagerImpl(const ref_ptr<const SessionEnvironment>& context,
                                       const ref_ptr<UserPresenceManager>& presence)
    : m_link(new SessionManagerLink(this))
    , m_clientContext(context)
    , m_userPresenceManager(presence)
    , m_listenerList(ListenerList<SessionManagerListener>::Create())
    , m_bNewSessionRequestPending(false)
    , m_sessionLimitLogged(false)
    , m_userLimitLogged(false)
{
    KVX_ASSERT(m_clientContext);
    KVX_ASSERT(m_clientContext->GetSessionListConnection());

    m_clientContext->GetSessionListConnection()->AddListener(MessageID::SessionControl, this);
    if (m_userPresenceManager)
    {
        m_userPresenceManager->AddListener(this);
    }

    m_messageRouter.RegisterHandler(new MessageHandlerProxyT<const NewSessionReply&>(
        CreateCallback2(this, &SessionManagerImpl::OnNewSessionReply)));
    m_messageRouter.RegisterHandler(new MessageHandlerProxyT<const UserJoinedSessionMsg&>(
        CreateCallback2(this, &SessionManagerImpl::OnUserJoinedSession)));
    m_messageRouter.RegisterHandler(new MessageHandlerProxyT<const UserLeftSessionMsg&>(
        CreateCallback2(this, &SessionManagerImpl::OnUserLeftSession)));
    m_messageRouter.RegisterHandler(new MessageHandlerProxyT<const ListSessionsReply&>(
        CreateCallback2(this, &SessionManagerImpl::OnListSessionsReply)));
    m_messageRouter.RegisterHandler(new MessageHandlerProxyT<const SessionAddedMsg&>(
        CreateCallback2(this, &SessionManagerImpl::OnSessionAdded)));
    m_messageRouter.RegisterHandler(new MessageHandlerProxyT<const SessionClosedMsg&>(
        CreateCallback2(this, &SessionManagerImpl::OnSessionClosed)));
    m_messageRouter.RegisterHandler(new MessageHandlerProxyT<const UserChangedSessionMsg&>(
        CreateCallback2(this, &SessionManagerImpl::OnUserChanged)));
}

SessionManagerImpl::~SessionManagerImpl()
{
    // The members then go in reverse order of declaration: the current session, the list,
    // the listener list, the router, presence and the context. Listeners still
    // registered are let go with the manager.
    m_link->Clear();
    m_listenerList->RemoveAllListeners();
}

void SessionManagerImpl::AddListener(SessionManagerListener* listener)
{
    m_listenerList->AddListener(listener);
}

void SessionManagerImpl::RemoveListener(SessionManagerListener* listener)
{
    m_listenerList->RemoveListener(listener);
}

bool SessionManagerImpl::CreateSession(const ref_ptr<XString>& name, SessionType type)
{
    if (!name)
    {
        KVX_LOG_WARNING("Null session name passed to CreateSettion");
        return false;
    }
    const ref_ptr<NetworkConnection>& connection = m_clientContext->GetSessionListConnection();
    if (!connection->IsConnected())
    {
        KVX_LOG_WARNING("Cannot create a new session: not connected to session list server");
        return false;
    }
    if (m_bNewSessionRequestPending)
    {
        KVX_LOG_WARNING("Cannot create a new session: a new session request is already pending");
        return false;
    }
    if (name->GetLength() < static_cast<std::string::size_type>(kMinSessionNameLength))
    {
        KVX_LOG_WARNING("Cannot create a new session: name must have at least %i letters", kMinSessionNameLength);
        return false;
    }
    if (name->GetLength() > static_cast<std::string::size_type>(kMaxSessionNameLength))
    {
        KVX_LOG_WARNING("Cannot create a new session: name cannot be more than %i letters", kMaxSessionNameLength);
        return false;
    }

    m_bNewSessionRequestPending = true;

    const ref_ptr<SessionManager> self(this);
    const size_t count = m_sessions.size();
    for (size_t i = 0; i < count && i < m_sessions.size(); ++i)
    {
        const ref_ptr<SessionImpl> session(m_sessions[i]);
        if (session->GetMachineSessionState() != MachineSessionState::DISCONNECTED)
        {
            KVX_LOG_INFO("Leaving session %s before creating a new session.", session->GetName()->GetString().c_str());
            session->Leave();
        }
    }

    NewSessionRequest request;
    request.SetSessionName(name->GetString());
    request.SetSessionType(type);
    if (!SendSessionMessage(connection, request.ToJSONString()))
    {
        // Nothing went out, so no reply will come.
        m_bNewSessionRequestPending = false;
        return false;
    }
    return true;
}

int SessionManagerImpl::GetSessionCount()
{
    return static_cast<int>(m_sessions.size());
}

ref_ptr<Session> SessionManagerImpl::GetSession(int index)
{
    if (index < 0 || index >= static_cast<int>(m_sessions.size()))
    {
        return nullptr;
    }
    return m_sessions[index];
}

ref_ptr<Session> SessionManagerImpl::GetCurrentSession()
{
    return m_currentSession;
}

const ref_ptr<User>& SessionManagerImpl::GetCurrentUser()
{
    return m_clientContext->GetLocalUser();
}

bool SessionManagerImpl::IsServerConnected()
{
    return m_clientContext && m_clientContext->GetSessionListConnection() &&
           m_clientContext->GetSessionListConnection()->IsConnected();
}

void SessionManagerImpl::UpdateCurrentUserOnServer()
{
    const ref_ptr<User> user = GetCurrentUser();
    if (m_currentSession && user)
    {
        // Held: sending may not, but a caller's listener could, release the session.
        const ref_ptr<SessionImpl> session(m_currentSession);
        session->UpdateUser(user);
    }
}

void SessionManagerImpl::OnUserPresenceChanged(const ref_ptr<User>& user)
{
    UpdateCurrentUserOnServer();
}

void SessionManagerImpl::OnConnected(const ref_ptr<NetworkConnection>& connection)
{
    const ListSessionsRequest request;
    SendSessionMessage(connection, request.ToJSONString());
    m_listenerList->NotifyListeners(&SessionManagerListener::OnServerConnected);
}

void SessionManagerImpl::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    // The sessions go without OnSessionClosed; the current session keeps its own connection
    // and stays current.
    std::vector<ref_ptr<SessionImpl>> dropped;
    dropped.swap(m_sessions);
    m_sessionsByID.clear();
    // The next connection's list is a new one: its limits are reported anew.
    m_sessionLimitLogged = false;
    m_userLimitLogged = false;

    m_listenerList->NotifyListeners(&SessionManagerListener::OnServerDisconnected);

    // A pending request is forgotten without OnCreateFailed: a session the server made for
    // it comes back in the full list after the reconnection.
    m_bNewSessionRequestPending = false;
}

void SessionManagerImpl::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    const ref_ptr<SessionManager> self(this);
    const ref_ptr<NetworkConnection> keep(connection);
    if (!m_messageRouter.ReceiveMessage(keep, message))
    {
        // The list can no longer be trusted: drop the connection. Its loss empties the list
        // at once, and the client core reconnects and fetches the full list again.
        keep->Disconnect();
    }
}

void SessionManagerImpl::SetCurrentSession(const ref_ptr<SessionImpl>& session)
{
    m_currentSession = session;
}

void SessionManagerImpl::NotifyOnUserJoinedSessionListeners(ref_ptr<Session> session, ref_ptr<User> user) const
{
    m_listenerList->NotifyListeners(&SessionManagerListener::OnUserJoinedSession, session, user);
}

ref_ptr<SessionImpl> SessionManagerImpl::GetLocalSessionById(unsigned int id) const
{
    const std::unordered_map<unsigned int, ref_ptr<SessionImpl>>::const_iterator found = m_sessionsByID.find(id);
    return found != m_sessionsByID.end() ? found->second : nullptr;
}

ref_ptr<User> SessionManagerImpl::LocalUserFor(User* descriptorUser) const
{
    const ref_ptr<User>& localUser = m_clientContext->GetLocalUser();
    if (localUser && descriptorUser->GetID() == localUser->GetID())
    {
        return localUser;
    }
    return descriptorUser;
}

namespace
{

std::string ServerName(const ref_ptr<const SessionEnvironment>& context)
{
    const ref_ptr<XString> address = context->GetSessionListConnection()->GetRemoteAddress();
    return address ? address->GetString() : std::string("the session list server");
}

// A descriptor user without an ID cannot be told apart from the other members; a
// conforming server never lists one.
bool IsListableUser(const User* user, unsigned int sessionID)
{
    if (user == nullptr)
    {
        return false;
    }
    if (user->GetID() == User::kInvalidUserID)
    {
        KVX_LOG_WARNING("Skipping a user without an ID listed in session %u", sessionID);
        return false;
    }
    return true;
}

} // namespace

ref_ptr<SessionImpl> SessionManagerImpl::ListNewSession(unsigned int sessionID, SessionType type,
                                                       const std::string& name, const std::string& address,
                                                       unsigned short port)
{
    if (m_sessions.size() >= static_cast<size_t>(kMaxSessions))
    {
        if (!m_sessionLimitLogged)
        {
            m_sessionLimitLogged = true;
            KVX_LOG_WARNING("The session list from %s is full (%i sessions): ignoring session %u and every further "
                            "new session while it is full",
                            ServerName(m_clientContext).c_str(), kMaxSessions, sessionID);
        }
        return nullptr;
    }
    const ref_ptr<SessionImpl> session(new SessionImpl(this, m_clientContext, sessionID, type, name, address, port));
    m_sessions.push_back(session);
    m_sessionsByID[sessionID] = session;
    return session;
}

void SessionManagerImpl::UnlistSession(const ref_ptr<SessionImpl>& session)
{
    for (std::vector<ref_ptr<SessionImpl>>::iterator it = m_sessions.begin(); it != m_sessions.end(); ++it)
    {
        if (*it == session)
        {
            m_sessions.erase(it);
            m_sessionsByID.erase(session->GetSessionId());
            return;
        }
    }
}

bool SessionManagerImpl::ListUser(const ref_ptr<SessionImpl>& session, const ref_ptr<User>& user, size_t listedAfter)
{
    if (session->FindUser(user->GetID()))
    {
        return false;
    }
    if (listedAfter >= static_cast<size_t>(kMaxUsersPerSession))
    {
        if (!m_userLimitLogged)
        {
            m_userLimitLogged = true;
            KVX_LOG_WARNING("Session %u from %s is full (%i users): ignoring user %i and every further new user of a "
                            "full session",
                            session->GetSessionId(), ServerName(m_clientContext).c_str(), kMaxUsersPerSession,
                            user->GetID());
        }
        return false;
    }
    return session->AddUser(user);
}

void SessionManagerImpl::ReplaceUsers(const ref_ptr<SessionImpl>& session, const SessionDescriptorImpl& descriptor,
                                      bool notify)
{
    // The users listed before, and which of them the descriptor lists again.
    std::unordered_set<int> listedIDs;
    for (int k = 0; k < descriptor.GetUserCount(); ++k)
    {
        const User* user = descriptor.GetUser(k);
        if (user != nullptr)
        {
            listedIDs.insert(user->GetID());
        }
    }
    std::vector<ref_ptr<User>> leaving;
    const int knownUserCount = session->GetUserCount();
    for (int m = 0; m < knownUserCount; ++m)
    {
        const ref_ptr<User> user = session->GetUser(m);
        if (user && listedIDs.count(user->GetID()) == 0)
        {
            leaving.push_back(user);
        }
    }

    // The limit counts the users that stay: those about to leave make room.
    size_t listedAfter = static_cast<size_t>(knownUserCount) - leaving.size();
    for (int k = 0; k < descriptor.GetUserCount(); ++k)
    {
        User* user = descriptor.GetUser(k);
        if (!IsListableUser(user, descriptor.GetID()))
        {
            continue;
        }
        if (!ListUser(session, LocalUserFor(user), listedAfter))
        {
            continue;
        }
        ++listedAfter;
        if (notify)
        {
            // The notice carries the descriptor's user, also where the local user object
            // was listed in its place.
            m_listenerList->NotifyListeners(&SessionManagerListener::OnUserJoinedSession, ref_ptr<Session>(session),
                                            ref_ptr<User>(user));
        }
    }

    for (size_t m = leaving.size(); m-- > 0;)
    {
        const ref_ptr<User> removed = session->RemoveUser(leaving[m]->GetID());
        if (removed && notify)
        {
            m_listenerList->NotifyListeners(&SessionManagerListener::OnUserLeftSession, ref_ptr<Session>(session),
                                            removed);
        }
    }
}

void SessionManagerImpl::OnNewSessionReply(const NewSessionReply& reply, const ref_ptr<NetworkConnection>& connection)
{
    if (!m_bNewSessionRequestPending)
    {
        // Only ever an answer to this client's own request: an unasked one must not make
        // the client join anything.
        KVX_LOG_WARNING("Ignoring a NewSessionReply: no new session request is pending");
        return;
    }

    const bool created = reply.GetResult();
    if (!created)
    {
        const std::string reason = reply.GetFailureReason();
        m_bNewSessionRequestPending = false;
        KVX_LOG_ERROR("Session Creation Failed!");
        m_listenerList->NotifyListeners(&SessionManagerListener::OnCreateFailed, ref_ptr<XString>(new XString(reason)));
        return;
    }

    // Every member is read before anything changes, so a malformed reply is refused whole.
    const unsigned int sessionID = reply.GetSessionID();
    const SessionType type = reply.GetSessionType();
    const std::string name = reply.GetSessionName();
    const std::string address = reply.GetAddress();
    const unsigned short port = reply.GetPort();

    m_bNewSessionRequestPending = false;
    KVX_LOG_INFO("New Session created at %s|%u", address.c_str(), static_cast<unsigned int>(port));

    const ref_ptr<SessionManager> self(this);

    // The server also announces the new session with SessionAddedMsg; whichever of the two
    // arrives first makes the listed object.
    ref_ptr<SessionImpl> session = GetLocalSessionById(sessionID);
    if (!session)
    {
        session = ListNewSession(sessionID, type, name, address, port);
    }
    if (!session)
    {
        KVX_LOG_ERROR("Cannot join the new session %u: the session list is full", sessionID);
        m_listenerList->NotifyListeners(&SessionManagerListener::OnCreateFailed,
                                        ref_ptr<XString>(new XString("The session list is full")));
        return;
    }

    if (!session->Join())
    {
        // The session exists on the server, but this client is not in it: not a success.
        const std::string sessionName = session->GetName()->GetString();
        KVX_LOG_ERROR("Failed to join newly created session %s", sessionName.c_str());
        m_listenerList->NotifyListeners(&SessionManagerListener::OnCreateFailed,
                                        ref_ptr<XString>(new XString("Failed to join newly created session " +
                                                                     sessionName)));
        return;
    }

    m_listenerList->NotifyListeners(&SessionManagerListener::OnCreateSucceeded, ref_ptr<Session>(session));
}

void SessionManagerImpl::OnUserJoinedSession(const UserJoinedSessionMsg& message,
                                             const ref_ptr<NetworkConnection>& connection)
{
    const unsigned int sessionID = message.GetSessionID();
    const int userID = message.GetSessionUserID();
    const std::string userName = message.GetSessionUserName();
    const bool muted = message.GetSessionUserMuteState();

    // A session adds the local user itself, and announces it, when its join succeeds.
    const ref_ptr<User>& localUser = m_clientContext->GetLocalUser();
    if (localUser && userID == localUser->GetID())
    {
        return;
    }

    const ref_ptr<SessionImpl> session = GetLocalSessionById(sessionID);
    if (!session)
    {
        KVX_LOG_ERROR("OnUserJoinedSession: failed to find session %u for user %i", sessionID, userID);
        return;
    }

    const ref_ptr<User> user(new UserImpl(userName, userID, muted));
    const bool known = session->FindUser(userID) != nullptr;
    if (!known && !ListUser(session, user, static_cast<size_t>(session->GetUserCount())))
    {
        return;
    }
    NotifyOnUserJoinedSessionListeners(session, user);
}

void SessionManagerImpl::OnUserLeftSession(const UserLeftSessionMsg& message,
                                           const ref_ptr<NetworkConnection>& connection)
{
    const unsigned int sessionID = message.GetSessionID();
    const int userID = message.GetUserID();

    const ref_ptr<SessionImpl> session = GetLocalSessionById(sessionID);
    if (!session)
    {
        KVX_LOG_ERROR("OnUserLeftSession: failed to find session %u for user %u", sessionID,
                      static_cast<unsigned int>(userID));
        return;
    }

    const ref_ptr<User> removed = session->RemoveUser(userID);
    if (!removed)
    {
        KVX_LOG_ERROR("OnUserLeftSession: failed to find user %u for session %i", static_cast<unsigned int>(userID),
                      static_cast<int>(sessionID));
        return;
    }

    m_listenerList->NotifyListeners(&SessionManagerListener::OnUserLeftSession, ref_ptr<Session>(session), removed);
}

void SessionManagerImpl::OnListSessionsReply(const ListSessionsReply& reply,
                                             const ref_ptr<NetworkConnection>& connection)
{
    const ref_ptr<SessionManager> self(this);

    // One entry per session ID: a later entry replaces an earlier one, in the earlier
    // one's place.
    const int descriptorCount = reply.GetSessionCount();
    std::unordered_map<unsigned int, SessionDescriptorImpl*> entries;
    std::vector<unsigned int> entryOrder;
    int repeated = 0;
    for (int i = 0; i < descriptorCount; ++i)
    {
        SessionDescriptorImpl* descriptor = reply.GetSessionDescriptor(i);
        if (descriptor == nullptr)
        {
            continue;
        }
        const std::pair<std::unordered_map<unsigned int, SessionDescriptorImpl*>::iterator, bool> entry =
            entries.emplace(descriptor->GetID(), descriptor);
        if (entry.second)
        {
            entryOrder.push_back(descriptor->GetID());
        }
        else
        {
            entry.first->second = descriptor;
            ++repeated;
        }
    }
    if (repeated != 0)
    {
        // A server that lists a session twice is broken; one line per reply says so.
        KVX_LOG_WARNING("The session list from %s repeats session IDs %d times: the last entry of each is kept",
                        ServerName(m_clientContext).c_str(), repeated);
    }

    // The known sessions, held for the whole reconciliation: listeners may read and change
    // the list between the steps.
    const std::vector<ref_ptr<SessionImpl>> known(m_sessions);
    std::vector<SessionDescriptorImpl*> matched(known.size(), nullptr);
    std::unordered_set<unsigned int> knownIDs;
    for (size_t j = 0; j < known.size(); ++j)
    {
        knownIDs.insert(known[j]->GetSessionId());
        const std::unordered_map<unsigned int, SessionDescriptorImpl*>::const_iterator entry =
            entries.find(known[j]->GetSessionId());
        if (entry != entries.end())
        {
            matched[j] = entry->second;
        }
    }

    // Known sessions that stay take their entries: new users join first, then the users
    // that are gone leave, the highest position first.
    for (size_t j = 0; j < known.size(); ++j)
    {
        const SessionDescriptorImpl* descriptor = matched[j];
        if (descriptor == nullptr)
        {
            continue;
        }
        const ref_ptr<SessionImpl>& session = known[j];
        session->SetDescription(descriptor->GetSessionType(), descriptor->GetName(), descriptor->GetAddress(),
                                descriptor->GetPortID());
        ReplaceUsers(session, *descriptor, true);
    }

    // Known sessions that the server no longer lists, the highest position first. They are
    // not left: a current session keeps its own connection.
    for (size_t j = known.size(); j-- > 0;)
    {
        if (matched[j] != nullptr)
        {
            continue;
        }
        const ref_ptr<SessionImpl>& session = known[j];
        UnlistSession(session);
        m_listenerList->NotifyListeners(&SessionManagerListener::OnSessionClosed, ref_ptr<Session>(session));
    }

    // New sessions, in the reply's order, with the descriptor's users as they are.
    for (const unsigned int id : entryOrder)
    {
        if (knownIDs.count(id) != 0 || GetLocalSessionById(id))
        {
            continue;
        }
        const SessionDescriptorImpl* descriptor = entries[id];
        const ref_ptr<SessionImpl> session = ListNewSession(id, descriptor->GetSessionType(), descriptor->GetName(),
                                                            descriptor->GetAddress(), descriptor->GetPortID());
        if (!session)
        {
            continue;
        }
        for (int k = 0; k < descriptor->GetUserCount(); ++k)
        {
            User* user = descriptor->GetUser(k);
            if (IsListableUser(user, descriptor->GetID()))
            {
                ListUser(session, user, static_cast<size_t>(session->GetUserCount()));
            }
        }
        m_listenerList->NotifyListeners(&SessionManagerListener::OnSessionAdded, ref_ptr<Session>(session));
    }
}

void SessionManagerImpl::OnSessionAdded(const SessionAddedMsg& message, const ref_ptr<NetworkConnection>& connection)
{
    SessionDescriptorImpl* descriptor = message.GetSessionDescriptor();
    if (descriptor == nullptr)
    {
        return;
    }

    ref_ptr<SessionImpl> session = GetLocalSessionById(descriptor->GetID());
    if (session)
    {
        // The notice replaces the listed entry; OnSessionAdded below tells listeners to
        // read it afresh.
        session->SetDescription(descriptor->GetSessionType(), descriptor->GetName(), descriptor->GetAddress(),
                                descriptor->GetPortID());
        ReplaceUsers(session, *descriptor, false);
    }
    else
    {
        session = ListNewSession(descriptor->GetID(), descriptor->GetSessionType(), descriptor->GetName(),
                                 descriptor->GetAddress(), descriptor->GetPortID());
        if (!session)
        {
            return;
        }
        for (int k = 0; k < descriptor->GetUserCount(); ++k)
        {
            User* user = descriptor->GetUser(k);
            if (IsListableUser(user, descriptor->GetID()))
            {
                ListUser(session, LocalUserFor(user), static_cast<size_t>(session->GetUserCount()));
            }
        }
    }

    m_listenerList->NotifyListeners(&SessionManagerListener::OnSessionAdded, ref_ptr<Session>(session));
}

void SessionManagerImpl::OnSessionClosed(const SessionClosedMsg& message, const ref_ptr<NetworkConnection>& connection)
{
    const ref_ptr<SessionImpl> session = GetLocalSessionById(message.GetSessionID());
    if (!session)
    {
        return;
    }

    const ref_ptr<SessionManager> self(this);

    // A joining or joined session is the current one: leaving it tears its connection down
    // and tells its own listeners before the manager's hear of the close.
    session->Leave();

    UnlistSession(session);
    m_listenerList->NotifyListeners(&SessionManagerListener::OnSessionClosed, ref_ptr<Session>(session));
}

void SessionManagerImpl::OnUserChanged(const UserChangedSessionMsg& message,
                                       const ref_ptr<NetworkConnection>& connection)
{
    const unsigned int sessionID = message.GetSessionID();
    const int userID = message.GetSessionUserID();
    const std::string userName = message.GetSessionUserName();
    const bool muted = message.GetSessionUserMuteState();

    ref_ptr<User> user;
    const ref_ptr<SessionImpl> session = GetLocalSessionById(sessionID);
    if (session)
    {
        user = session->FindUser(userID);
    }
    else
    {
        KVX_LOG_ERROR("OnUserChanged: failed to find session %d for user %d", static_cast<int>(sessionID), userID);
    }

    if (!user)
    {
        KVX_LOG_ERROR("OnUserChanged: failed to find user %d for session %d", userID, static_cast<int>(sessionID));
        return;
    }

    // For the local user this changes the local user object itself; presence is not told.
    // The echo of an earlier send of ours is older than the local user: applying it would
    // undo a later change, and the next change would send the undone value on.
    if (user != m_clientContext->GetLocalUser() || !IsEarlierEchoOfLocalUser(userName, muted))
    {
        user->SetName(new XString(userName));
        user->SetMuteState(muted);
    }
    m_listenerList->NotifyListeners(&SessionManagerListener::OnUserChanged, ref_ptr<Session>(session), user);
}

void SessionManagerImpl::OnLocalUserSent(const std::string& name, bool muted)
{
    // Echoes that never come (a list connection lost meanwhile) are forgotten from the
    // front: a later echo clears every send before its own.
    if (m_unechoedLocalSends.size() >= kMaxUnechoedLocalSends)
    {
        m_unechoedLocalSends.pop_front();
    }
    m_unechoedLocalSends.emplace_back(name, muted);
}

bool SessionManagerImpl::IsEarlierEchoOfLocalUser(const std::string& name, bool muted)
{
    const auto sent = std::find(m_unechoedLocalSends.begin(), m_unechoedLocalSends.end(), std::make_pair(name, muted));
    if (sent == m_unechoedLocalSends.end())
    {
        // Not one of ours: the server's word holds.
        return false;
    }
    m_unechoedLocalSends.erase(m_unechoedLocalSends.begin(), sent + 1);
    return !m_unechoedLocalSends.empty();
}

} // namespace Korvix
