// Sessions, the session list and the local user's presence.

%{
#include "Public/Session.h"
#include "Public/SessionListener.h"
#include "Public/SessionManager.h"
#include "Public/SessionManagerListener.h"
#include "Public/SessionType.h"
#include "Public/UserPresenceManager.h"
#include "Public/UserPresenceManagerListener.h"
%}

%gw_enum8(Korvix::MachineSessionState)
%gw_enum8(Korvix::SessionType)

%gw_counted(Korvix::Session, Session)
%gw_counted(Korvix::SessionManager, SessionManager)
%gw_counted(Korvix::UserPresenceManager, UserPresenceManager)

%feature("director") Korvix::SessionListener;
%feature("director") Korvix::SessionManagerListener;
%feature("director") Korvix::UserPresenceManagerListener;

%gw_registered_listener(Korvix::SessionListener, SessionListener)
%gw_registered_listener(Korvix::SessionManagerListener, SessionManagerListener)
%gw_registered_listener(Korvix::UserPresenceManagerListener, UserPresenceManagerListener)

// The presence needs a local user at all times (the leader asserts it): a null user is
// refused here and the presence keeps the user it has.
%typemap(check) const Korvix::ref_ptr<Korvix::User> &presenceUser %{
  if (!*$1) {
    KVX_LOG_ERROR("UserPresenceManager::SetUser: a null user is refused; the presence keeps its user");
    return $null;
  }
%}

namespace Korvix
{

enum class MachineSessionState { DISCONNECTED = 0, JOINING = 1, JOINED = 2 };
enum class SessionType { PERSISTENT = 0, TRANSIENT = 1 };

class SessionListener : public Listener
{
public:
    virtual ~SessionListener();
    virtual void OnJoiningSession();
    virtual void OnJoinSucceeded();
    virtual void OnJoinFailed();
    virtual void OnSessionDisconnected();
};

class Session
{
public:
    virtual MachineSessionState GetMachineSessionState() const = 0;
    virtual void AddListener(SessionListener* listener) = 0;
    virtual void RemoveListener(SessionListener* listener) = 0;
    virtual bool IsJoined() const = 0;
    virtual bool Join() = 0;
    virtual void Leave() = 0;
    virtual int GetUserCount() const = 0;
    virtual ref_ptr<User> GetUser(int index) = 0;
    virtual SessionType GetSessionType() const = 0;
    virtual const ref_ptr<XString>& GetName() const = 0;
    virtual ref_ptr<NetworkConnection> GetSessionNetworkConnection() const = 0;
};

class SessionManagerListener : public Listener
{
public:
    virtual ~SessionManagerListener();
    virtual void OnCreateSucceeded(const ref_ptr<Session>& session);
    virtual void OnCreateFailed(const ref_ptr<XString>& reason);
    virtual void OnSessionAdded(const ref_ptr<Session>& session);
    virtual void OnSessionClosed(const ref_ptr<Session>& session);
    virtual void OnUserJoinedSession(const ref_ptr<Session>& session, const ref_ptr<User>& user);
    virtual void OnUserLeftSession(const ref_ptr<Session>& session, const ref_ptr<User>& user);
    virtual void OnUserChanged(const ref_ptr<Session>& session, const ref_ptr<User>& user);
    virtual void OnServerConnected();
    virtual void OnServerDisconnected();
};

class SessionManager
{
public:
    virtual void AddListener(SessionManagerListener* listener) = 0;
    virtual void RemoveListener(SessionManagerListener* listener) = 0;
    virtual bool CreateSession(const ref_ptr<XString>& name);
    virtual bool CreateSession(const ref_ptr<XString>& name, SessionType type) = 0;
    virtual int GetSessionCount() = 0;
    virtual ref_ptr<Session> GetSession(int index) = 0;
    virtual ref_ptr<Session> GetCurrentSession() = 0;
    virtual const ref_ptr<User>& GetCurrentUser() = 0;
    virtual bool IsServerConnected() = 0;
};

class UserPresenceManagerListener : public Listener
{
public:
    virtual ~UserPresenceManagerListener();
    virtual void OnUserPresenceChanged(const ref_ptr<User>& user);
};

class UserPresenceManager
{
public:
    virtual void AddListener(UserPresenceManagerListener* listener) = 0;
    virtual void RemoveListener(UserPresenceManagerListener* listener) = 0;
    virtual bool GetMuteState() const = 0;
    virtual void SetMuteState(bool muted) = 0;
    virtual void SetName(const ref_ptr<XString>& name) = 0;
    virtual ref_ptr<XString> GetName() const = 0;
    virtual void SetUser(const ref_ptr<User>& presenceUser) = 0;
};

} // namespace Korvix
