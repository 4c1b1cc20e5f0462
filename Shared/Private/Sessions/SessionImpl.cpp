#include "Private/Sessions/SessionImpl.h"

#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Private/Sessions/SessionManagerImpl.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"
#include "Public/SyncManager.h"
#include "Public/XSocketManager.h"

namespace Korvix
{

namespace
{

const char* StateName(MachineSessionState state)
{
    switch (state)
    {
    case MachineSessionState::DISCONNECTED:
        return "DISCONNECTED";
    case MachineSessionState::JOINING:
        return "JOINING";
    case MachineSessionState::JOINED:
        return "JOINED";
    }
    return "UNKNOWN";
}

} // namespace

SessionImpl::SessionImpl(SessionManagerImpl* manager, const ref_ptr<const SessionEnvironment>& context,
                         unsigned int sessionID, SessionType type, const std::string& name, const std::string& address,
                         unsigned short port)
    : m_sessionMgr(manager != nullptr ? manager->GetSessionLink() : ref_ptr<SessionManagerLink>())
    , m_clientContext(context)
    , m_curState(MachineSessionState::DISCONNECTED)
    , m_listenerList(ListenerList<SessionListener>::Create())
    , m_connection(context->GetSessionConnection())
    , m_sessionID(sessionID)
    , m_sessionType(type)
    , m_name(new XString(name))
    , m_address(address)
    , m_port(port)
    , m_userUpdatePending(false)
{
    // The join reply's "MsgType" is "NewSessionReply"; on a session's connection it can
    // only be the answer to this session's join request.
    m_messageRouter.RegisterHandler(new MessageHandlerProxyT<const JoinSessionReply&>(
        CreateCallback2(this, &SessionImpl::OnJoinSessionReply)));
}

SessionImpl::~SessionImpl()
{
    // Listeners still registered are let go with the session.
    m_listenerList->RemoveAllListeners();
}

MachineSessionState SessionImpl::GetMachineSessionState() const
{
    return m_curState;
}

void SessionImpl::AddListener(SessionListener* listener)
{
    m_listenerList->AddListener(listener);
}

void SessionImpl::RemoveListener(SessionListener* listener)
{
    m_listenerList->RemoveListener(listener);
}

bool SessionImpl::IsJoined() const
{
    return m_curState == MachineSessionState::JOINED;
}

bool SessionImpl::Join()
{
    if (m_curState != MachineSessionState::DISCONNECTED)
    {
        KVX_LOG_ERROR("Join failed because the current state is %s instead of DISCONNECTED", StateName(m_curState));
        return false;
    }

    KVX_LOG_INFO("Attempting to join session %s at %s:%i", m_name->GetString().c_str(), m_address.c_str(),
                 static_cast<int>(m_port));

    SessionManagerImpl* manager = GetManager();
    if (manager == nullptr)
    {
        KVX_LOG_ERROR("Join failed: session %s no longer has a session manager", m_name->GetString().c_str());
        return false;
    }

    // The port came from the server; a socket to port 0 cannot be opened.
    if (m_port == 0)
    {
        KVX_LOG_ERROR("Join failed we failed to create a socket to the session at %s:%u.", m_address.c_str(),
                      static_cast<unsigned int>(m_port));
        return false;
    }

    // A listener called below may drop the last other reference to this session.
    const ref_ptr<SessionImpl> self(this);

    const int count = manager->GetSessionCount();
    for (int i = 0; i < count; ++i)
    {
        const ref_ptr<Session> other = manager->GetSession(i);
        if (other && other->GetMachineSessionState() == MachineSessionState::JOINING)
        {
            KVX_LOG_ERROR("SessionImpl::Join called while another session %s was in a joining state",
                          other->GetName()->GetString().c_str());
            other->Leave();
            return false;
        }
    }

    const ref_ptr<SessionImpl> current = manager->GetCurrentSessionImpl();
    if (current)
    {
        KVX_LOG_INFO("Automatically leaving existing session %s", current->GetName()->GetString().c_str());
        current->Leave();
    }

    // A listener of the session just left may have started another join, or let the
    // manager go.
    manager = GetManager();
    if (manager == nullptr || m_curState != MachineSessionState::DISCONNECTED || manager->GetCurrentSessionImpl())
    {
        KVX_LOG_ERROR("Join of session %s abandoned: another join started while the current session was left",
                      m_name->GetString().c_str());
        return false;
    }

    SetState(MachineSessionState::JOINING);
    manager->SetCurrentSession(self);

    m_listenerList->NotifyListeners(&SessionListener::OnJoiningSession);

    // A listener may have left at once; then there is nothing to connect.
    if (m_curState != MachineSessionState::JOINING)
    {
        return true;
    }

    const ref_ptr<XSocket> socket = m_clientContext->GetXSocketManager()->OpenConnection(m_address, m_port);
    const ref_ptr<HandshakeLogic> logic(new SessionHandshakeLogic(false));
    m_handshake = new NetworkHandshake(socket, logic, CreateCallback3(this, &SessionImpl::OnHandshakeComplete));
    return true;
}

void SessionImpl::Leave()
{
    KVX_LOG_INFO("Leaving session %s at %s:%i", m_name->GetString().c_str(), m_address.c_str(),
                 static_cast<int>(m_port));

    if (!IsCurrentSession())
    {
        return;
    }

    const ref_ptr<SessionImpl> self(this);

    // Registered on the connection, the session runs its teardown (and tells its
    // listeners) from the connection's OnDisconnected, before Disconnect returns.
    if (m_connection->IsConnected())
    {
        m_connection->Disconnect();
    }
    TeardownConnection();
}

int SessionImpl::GetUserCount() const
{
    return static_cast<int>(m_users.size());
}

ref_ptr<User> SessionImpl::GetUser(int index)
{
    if (index < 0 || index >= static_cast<int>(m_users.size()))
    {
        return nullptr;
    }
    return m_users[index];
}

SessionType SessionImpl::GetSessionType() const
{
    return m_sessionType;
}

const ref_ptr<XString>& SessionImpl::GetName() const
{
    return m_name;
}

ref_ptr<NetworkConnection> SessionImpl::GetSessionNetworkConnection() const
{
    return m_connection;
}

unsigned int SessionImpl::GetSessionId() const
{
    return m_sessionID;
}

void SessionImpl::SetDescription(SessionType type, const std::string& name, const std::string& address,
                                 unsigned short port)
{
    m_sessionType = type;
    if (m_name->GetString() != name)
    {
        m_name = new XString(name);
    }
    m_address = address;
    m_port = port;
}

bool SessionImpl::AddUser(const ref_ptr<User>& user)
{
    if (!user || !m_usersByID.emplace(user->GetID(), user).second)
    {
        return false;
    }
    m_users.push_back(user);
    return true;
}

ref_ptr<User> SessionImpl::FindUser(int userID) const
{
    const std::unordered_map<int, ref_ptr<User>>::const_iterator found = m_usersByID.find(userID);
    return found != m_usersByID.end() ? found->second : nullptr;
}

ref_ptr<User> SessionImpl::RemoveUser(int userID)
{
    const std::unordered_map<int, ref_ptr<User>>::iterator found = m_usersByID.find(userID);
    if (found == m_usersByID.end())
    {
        return nullptr;
    }
    const ref_ptr<User> removed(found->second);
    m_usersByID.erase(found);
    for (std::vector<ref_ptr<User>>::iterator it = m_users.begin(); it != m_users.end(); ++it)
    {
        if (*it == removed)
        {
            m_users.erase(it);
            break;
        }
    }
    return removed;
}

void SessionImpl::UpdateUser(const ref_ptr<User>& user)
{
    if (!user)
    {
        return;
    }

    if (m_curState == MachineSessionState::JOINING)
    {
        // The join request carried the user as it was when it was sent; send the change
        // once the server has accepted the join.
        m_userUpdatePending = true;
        return;
    }
    if (m_curState != MachineSessionState::JOINED)
    {
        return;
    }

    // The stored entry speaks for the user; for the local user it is the same object.
    const ref_ptr<User> stored = FindUser(user->GetID());
    if (!stored)
    {
        KVX_LOG_WARNING("Not sending the change of user %i: session %s does not list it", user->GetID(),
                        m_name->GetString().c_str());
        return;
    }

    const UserChangedSessionMsg message(m_sessionID, stored->GetName()->GetString(), stored->GetID(),
                                        stored->GetMuteState());
    if (!SendSessionMessage(m_connection, message.ToJSONString()))
    {
        return;
    }
    SessionManagerImpl* manager = GetManager();
    if (manager != nullptr && stored == m_clientContext->GetLocalUser())
    {
        manager->OnLocalUserSent(stored->GetName()->GetString(), stored->GetMuteState());
    }
}

void SessionImpl::OnConnected(const ref_ptr<NetworkConnection>& connection)
{
    if (m_curState != MachineSessionState::JOINING)
    {
        KVX_LOG_WARNING("Session %s: ignoring a connection while %s", m_name->GetString().c_str(),
                        StateName(m_curState));
        return;
    }

    const ref_ptr<User>& localUser = m_clientContext->GetLocalUser();
    const JoinSessionRequest request(localUser->GetName()->GetString(), localUser->GetID(),
                                     localUser->GetMuteState());
    SendSessionMessage(m_connection, request.ToJSONString());
}

void SessionImpl::OnConnectFailed(const ref_ptr<NetworkConnection>& connection)
{
    TeardownConnection();
}

void SessionImpl::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    TeardownConnection();
}

void SessionImpl::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    const ref_ptr<SessionImpl> self(this);
    if (!m_messageRouter.ReceiveMessage(connection, message))
    {
        // The session gives up; the connection itself stays as it is.
        TeardownConnection();
    }
}

SessionManagerImpl* SessionImpl::GetManager() const
{
    return m_sessionMgr ? m_sessionMgr->GetManager() : nullptr;
}

bool SessionImpl::IsCurrentSession() const
{
    SessionManagerImpl* manager = GetManager();
    if (manager == nullptr)
    {
        // Without a manager only the state tells whether a join is still attached.
        return m_curState != MachineSessionState::DISCONNECTED;
    }
    return manager->GetCurrentSessionImpl().get() == this;
}

void SessionImpl::SetState(MachineSessionState state)
{
    m_curState = state;
}

void SessionImpl::OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long connectionGUID,
                                      HandshakeResult result)
{
    const ref_ptr<SessionImpl> self(this);
    m_handshake = nullptr;

    if (socket && result == HandshakeResult::Success)
    {
        // The connection raises OnConnected at once for the connected socket, and the join
        // request goes out from there.
        m_connection->AddListener(MessageID::SessionControl, this);
        m_connection->SetSocket(socket);
        return;
    }

    KVX_LOG_INFO("Session: Handshake for session %s failed with error %u", m_name->GetString().c_str(),
                 static_cast<unsigned int>(result));
    Leave();
}

void SessionImpl::OnJoinSessionReply(const JoinSessionReply& reply, const ref_ptr<NetworkConnection>& connection)
{
    // Read before anything changes: a malformed reply is refused as a whole.
    const bool accepted = reply.GetResult();

    if (m_curState != MachineSessionState::JOINING)
    {
        KVX_LOG_WARNING("Session %s: ignoring a join reply while %s", m_name->GetString().c_str(),
                        StateName(m_curState));
        return;
    }

    if (!accepted)
    {
        KVX_LOG_INFO("Session Join Failed!");
        Leave();
        return;
    }

    const ref_ptr<SessionImpl> self(this);
    KVX_LOG_INFO("Session Join Succeeded");
    SetState(MachineSessionState::JOINED);

    m_clientContext->GetSyncManager()->AddConnection(m_connection);
    m_clientContext->GetInternalSyncManager()->AddConnection(m_connection);

    m_tunnelBridge = new TunnelBridge(m_connection, m_clientContext->GetPairedConnection());

    const ref_ptr<User>& localUser = m_clientContext->GetLocalUser();
    AddUser(localUser);

    SessionManagerImpl* manager = GetManager();
    if (manager != nullptr)
    {
        manager->NotifyOnUserJoinedSessionListeners(self, localUser);
    }
    if (m_curState != MachineSessionState::JOINED)
    {
        return;
    }
    m_listenerList->NotifyListeners(&SessionListener::OnJoinSucceeded);

    if (m_userUpdatePending && m_curState == MachineSessionState::JOINED)
    {
        m_userUpdatePending = false;
        UpdateUser(localUser);
    }
}

void SessionImpl::ReleaseTunnelBridge()
{
    if (!m_tunnelBridge)
    {
        return;
    }
    m_tunnelBridge = nullptr;

    // The bridge tells both ends when it goes while both are connected. A teardown caused
    // by the session connection's loss runs before the bridge hears of that loss, so the
    // paired device would go on believing that its tunnel reaches the session.
    const ref_ptr<NetworkConnection>& paired = m_clientContext->GetPairedConnection();
    if (!m_connection->IsConnected() && paired && paired->IsConnected())
    {
        ref_ptr<NetworkOutMessage> message = paired->CreateMessage(MessageID::TunnelControl);
        message->Write(static_cast<unsigned char>(TunnelMsgType::RemoteDisconnected));
        paired->Send(message, MessagePriority::Medium, MessageReliability::ReliableOrdered, MessageChannel::Default,
                     true);
    }
}

void SessionImpl::TeardownConnection()
{
    const MachineSessionState previous = m_curState;
    SetState(MachineSessionState::DISCONNECTED);
    m_userUpdatePending = false;

    // Clearing the current session may drop the last other reference while listeners are
    // still to be told.
    const ref_ptr<SessionImpl> self(this);

    m_handshake = nullptr;
    ReleaseTunnelBridge();
    m_connection->RemoveListener(MessageID::SessionControl, this);

    // The connection is shared by every session of the client: a session that is neither
    // attached nor current must not take it away from the one that is.
    SessionManagerImpl* manager = GetManager();
    const bool current = manager != nullptr && manager->GetCurrentSessionImpl().get() == this;
    if (previous == MachineSessionState::DISCONNECTED && !current)
    {
        return;
    }

    m_clientContext->GetSyncManager()->RemoveConnection(m_connection);
    m_clientContext->GetInternalSyncManager()->RemoveConnection(m_connection);

    if (current)
    {
        manager->SetCurrentSession(nullptr);
    }

    if (previous == MachineSessionState::JOINED)
    {
        m_listenerList->NotifyListeners(&SessionListener::OnSessionDisconnected);
    }
    else if (previous == MachineSessionState::JOINING)
    {
        m_listenerList->NotifyListeners(&SessionListener::OnJoinFailed);
    }
}

} // namespace Korvix
