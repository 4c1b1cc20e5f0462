#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Private/Sessions/SessionEnvironment.h"
#include "Private/Sessions/SessionMessageRouter.h"
#include "Private/Transport/TunnelBridge.h"
#include "Public/HandshakeLogic.h"
#include "Public/ListenerList.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/NetworkHandshake.h"
#include "Public/Session.h"
#include "Public/SessionListener.h"
#include "Public/User.h"
#include "Public/XSocket.h"

namespace Korvix
{

class JoinSessionReply;
class SessionManagerImpl;

// A session's way back to the manager that made it. Sessions are counted objects that the
// application may hold longer than the manager lives; the manager clears the link when it
// goes, so that such a session finds no manager instead of a dangling one.
class SessionManagerLink : public AtomicRefCounted
{
public:
    explicit SessionManagerLink(SessionManagerImpl* manager) : m_manager(manager) {}

    SessionManagerImpl* GetManager() const { return m_manager; }
    void Clear() { m_manager = nullptr; }

private:
    SessionManagerImpl* m_manager;
};

// One session of the server list on a primary client, and this client's membership in it.
//
// Joining opens a socket to the session's port, runs the session handshake, hands the
// socket to the client's session connection and sends a join request with the local user.
// When the server accepts, the connection becomes a peer of both sync managers and a
// tunnel bridge joins it to the paired device. Leaving, a refused join, a failed handshake,
// a lost connection and a session message that cannot be handled all end in one teardown
// that undoes all of that. A lost session is not joined again by itself.
//
// The session listens on the shared session connection from the handshake's success until
// the teardown, and at no other time, so at most one session of a client listens there.
//
// Host thread only.
class SessionImpl : public Session, public NetworkConnectionListener
{
public:
    // Only the session manager makes sessions.
    SessionImpl(SessionManagerImpl* manager, const ref_ptr<const SessionEnvironment>& context, unsigned int sessionID,
                SessionType type, const std::string& name, const std::string& address, unsigned short port);
    // Neither leaves nor tells listeners.
    ~SessionImpl() override;

    SessionImpl(const SessionImpl&) = delete;
    SessionImpl& operator=(const SessionImpl&) = delete;

    // Session
    MachineSessionState GetMachineSessionState() const override;
    void AddListener(SessionListener* listener) override;
    void RemoveListener(SessionListener* listener) override;
    bool IsJoined() const override;
    bool Join() override;
    void Leave() override;
    int GetUserCount() const override;
    ref_ptr<User> GetUser(int index) override;
    SessionType GetSessionType() const override;
    const ref_ptr<XString>& GetName() const override;
    ref_ptr<NetworkConnection> GetSessionNetworkConnection() const override;

    // NetworkConnectionListener, for the session connection while it is registered there.
    void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnConnectFailed(const ref_ptr<NetworkConnection>& connection) override;
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

    // For the session manager.
    unsigned int GetSessionId() const;
    const std::string& GetAddress() const { return m_address; }
    unsigned short GetPort() const { return m_port; }
    // Takes the name, type, address and port of a later entry for this session's ID. The
    // address and port are used by the next join; a join under way goes on as it is.
    void SetDescription(SessionType type, const std::string& name, const std::string& address,
                        unsigned short port);
    // Appends the user unless a user with its ID is listed already; true when appended.
    // The manager limits how many users a session lists; the session itself adds the
    // local user when its join succeeds.
    bool AddUser(const ref_ptr<User>& user);
    // The listed user with the ID, or null.
    ref_ptr<User> FindUser(int userID) const;
    // Removes the listed user with the ID and returns it; null when there is none.
    ref_ptr<User> RemoveUser(int userID);
    // Sends the listed user with the ID of `user` to the server. Only a joined session
    // that lists the user sends; a change made while the join is under way is sent once
    // the join succeeds.
    void UpdateUser(const ref_ptr<User>& user);

private:
    SessionManagerImpl* GetManager() const;
    bool IsCurrentSession() const;
    void SetState(MachineSessionState state);
    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long connectionGUID,
                             HandshakeResult result);
    void OnJoinSessionReply(const JoinSessionReply& reply, const ref_ptr<NetworkConnection>& connection);
    void TeardownConnection();
    // Releases the tunnel bridge and makes sure the paired device hears that the session is
    // out of its reach.
    void ReleaseTunnelBridge();

    ref_ptr<SessionManagerLink> m_sessionMgr;
    ref_ptr<const SessionEnvironment> m_clientContext;
    MachineSessionState m_curState;
    SessionMessageRouter m_messageRouter;
    ref_ptr<ListenerList<SessionListener>> m_listenerList;
    // The listed users in their order, and the same users by ID. A user is known by the
    // ID it had when it was listed: lists and notices name users by that ID.
    std::vector<ref_ptr<User>> m_users;
    std::unordered_map<int, ref_ptr<User>> m_usersByID;
    ref_ptr<NetworkConnection> m_connection;
    ref_ptr<TunnelBridge> m_tunnelBridge;
    ref_ptr<NetworkHandshake> m_handshake;
    unsigned int m_sessionID;
    SessionType m_sessionType;
    ref_ptr<XString> m_name;
    std::string m_address;
    unsigned short m_port;
    // A change of the local user reported while the join was under way.
    bool m_userUpdatePending;
};

} // namespace Korvix
