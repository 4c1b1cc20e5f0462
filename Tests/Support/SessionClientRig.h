#pragma once

// A primary client's session side (client context and session manager) wired to a
// ScriptedSessionServer over loopback, with every listener event recorded as text in the
// order it was raised. For the tests of the session manager and of sessions.
//
// Event texts:
//   manager:  "serverConnected", "serverDisconnected", "added:<session>", "closed:<session>",
//             "userJoined:<session>:<user ID>", "userLeft:<session>:<user ID>",
//             "userChanged:<session>:<user ID>:<name>:<0|1>", "createSucceeded:<session>",
//             "createFailed:<reason>"
//   session:  "<session>:joining", "<session>:joinSucceeded", "<session>:joinFailed",
//             "<session>:disconnected"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Private/ClientContext/ClientContext.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionDescriptorImpl.h"
#include "Private/Sessions/SessionManagerImpl.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/ClientConfig.h"
#include "Public/Session.h"
#include "Public/SessionListener.h"
#include "Public/SessionManagerListener.h"
#include "Public/User.h"
#include "Support/PumpUntil.h"
#include "Support/ScriptedSessionServer.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace Test
{

typedef std::vector<std::string> EventTexts;

class SessionEventRecorder : public SessionListener
{
public:
    SessionEventRecorder(const ref_ptr<Session>& session, EventTexts& events) : m_session(session), m_events(events)
    {
        m_session->AddListener(this);
    }

    void OnJoiningSession() override { Record("joining"); }
    void OnJoinSucceeded() override { Record("joinSucceeded"); }
    void OnJoinFailed() override { Record("joinFailed"); }
    void OnSessionDisconnected() override { Record("disconnected"); }

    // Called after each event is recorded, with its text.
    std::function<void(const std::string&)> m_hook;

private:
    void Record(const std::string& what)
    {
        const std::string text = m_session->GetName()->GetString() + ":" + what;
        m_events.push_back(text);
        if (m_hook)
        {
            m_hook(text);
        }
    }

    ref_ptr<Session> m_session;
    EventTexts& m_events;
};

class SessionManagerEventRecorder : public SessionManagerListener
{
public:
    explicit SessionManagerEventRecorder(EventTexts& events) : m_events(events) {}

    void OnCreateSucceeded(const ref_ptr<Session>& session) override { Record("createSucceeded:" + Name(session)); }
    void OnCreateFailed(const ref_ptr<XString>& reason) override { Record("createFailed:" + reason->GetString()); }
    void OnSessionAdded(const ref_ptr<Session>& session) override { Record("added:" + Name(session)); }
    void OnSessionClosed(const ref_ptr<Session>& session) override { Record("closed:" + Name(session)); }
    void OnUserJoinedSession(const ref_ptr<Session>& session, const ref_ptr<User>& user) override
    {
        m_lastUser = user;
        Record("userJoined:" + Name(session) + ":" + std::to_string(user->GetID()));
    }
    void OnUserLeftSession(const ref_ptr<Session>& session, const ref_ptr<User>& user) override
    {
        m_lastUser = user;
        Record("userLeft:" + Name(session) + ":" + std::to_string(user->GetID()));
    }
    void OnUserChanged(const ref_ptr<Session>& session, const ref_ptr<User>& user) override
    {
        m_lastUser = user;
        Record("userChanged:" + Name(session) + ":" + std::to_string(user->GetID()) + ":" +
               user->GetName()->GetString() + ":" + (user->GetMuteState() ? "1" : "0"));
    }
    void OnServerConnected() override { Record("serverConnected"); }
    void OnServerDisconnected() override { Record("serverDisconnected"); }

    // The user object of the last user notice.
    ref_ptr<User> m_lastUser;
    std::function<void(const std::string&)> m_hook;

private:
    static std::string Name(const ref_ptr<Session>& session)
    {
        return session ? session->GetName()->GetString() : std::string("<null>");
    }

    void Record(const std::string& text)
    {
        m_events.push_back(text);
        if (m_hook)
        {
            m_hook(text);
        }
    }

    EventTexts& m_events;
};

// A member of a listed session, as the server describes it.
struct ListedUser
{
    int id;
    std::string name;
    bool muted;
};

inline ref_ptr<SessionDescriptorImpl> MakeDescriptor(unsigned int id, const std::string& name, unsigned short port,
                                                     const std::vector<ListedUser>& users = {},
                                                     SessionType type = SessionType::TRANSIENT)
{
    ref_ptr<SessionDescriptorImpl> descriptor(new SessionDescriptorImpl());
    descriptor->SetID(id);
    descriptor->SetName(name);
    descriptor->SetSessionType(type);
    descriptor->SetAddress("127.0.0.1");
    descriptor->SetPortID(port);
    descriptor->SetUserCount(static_cast<int>(users.size()));
    for (size_t i = 0; i < users.size(); ++i)
    {
        descriptor->SetUser(static_cast<int>(i), new UserImpl(users[i].name, users[i].id, users[i].muted));
    }
    return descriptor;
}

inline std::string ListReplyText(const std::vector<ref_ptr<SessionDescriptorImpl>>& descriptors)
{
    ListSessionsReply reply;
    reply.SetSessionCount(static_cast<int>(descriptors.size()));
    for (size_t i = 0; i < descriptors.size(); ++i)
    {
        reply.SetSessionDescriptor(static_cast<int>(i), descriptors[i]);
    }
    return reply.ToJSONString();
}

inline std::string SessionAddedText(const ref_ptr<SessionDescriptorImpl>& descriptor)
{
    SessionAddedMsg message;
    message.SetSessionDescriptor(descriptor);
    return message.ToJSONString();
}

class SessionClientRig
{
public:
    SessionClientRig()
        : m_context(new ClientContext(ref_ptr<ClientConfig>(new ClientConfig(ClientRole::Primary))))
        , m_manager(new SessionManagerImpl(m_context, m_context->GetUserPresenceManager()))
        , m_managerEvents(m_events)
        , m_dialer(m_context->GetXSocketManager(), m_context->GetSessionListConnection())
        , m_sentinel(0xFFFFFF00u)
    {
        // A fixed local user ID lets the tests name it in the server's texts.
        m_context->GetLocalUser()->SetID(kLocalUserID);
        m_manager->AddListener(&m_managerEvents);
    }

    static constexpr int kLocalUserID = 7000;

    ~SessionClientRig()
    {
        m_sessionRecorders.clear();
        m_manager = nullptr;
        m_context = nullptr;
    }

    bool Start() { return m_server.Start(); }

    template <typename Predicate>
    bool Pump(Predicate done, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        return PumpUntil({m_context->GetXSocketManager().get(), &m_server}, done, timeout);
    }

    // Dials the session-list port and waits until the list request has reached the server.
    bool ConnectList()
    {
        const size_t requests = m_server.List().TextsOfType(ListSessionsRequest::GetMessageType()).size();
        m_dialer.Dial(m_server.GetSessionListPort());
        return Pump([&] {
            return m_manager->IsServerConnected() &&
                   m_server.List().TextsOfType(ListSessionsRequest::GetMessageType()).size() > requests;
        });
    }

    // Sends texts on the session-list connection and waits until the client has handled
    // them: a notice for an unknown session follows them, and its error line marks the end.
    bool SendListTexts(const std::vector<std::string>& texts)
    {
        for (const std::string& text : texts)
        {
            m_server.List().SendText(text);
        }
        return Settle();
    }

    bool Settle()
    {
        const unsigned int marker = m_sentinel++;
        m_server.List().SendText(UserLeftSessionMsg(marker, 1).ToJSONString());
        const std::string line = "OnUserLeftSession: failed to find session " + std::to_string(marker);
        return Pump([&] { return m_log.Writer().Contains(line); });
    }

    // Records the session's events from now on.
    void Watch(const ref_ptr<Session>& session)
    {
        m_sessionRecorders.emplace_back(new SessionEventRecorder(session, m_events));
    }

    ref_ptr<Session> FindSession(const std::string& name)
    {
        for (int i = 0; i < m_manager->GetSessionCount(); ++i)
        {
            const ref_ptr<Session> session = m_manager->GetSession(i);
            if (session->GetName()->GetString() == name)
            {
                return session;
            }
        }
        return nullptr;
    }

    // The user IDs of the session's list, in order.
    static std::vector<int> UserIDs(const ref_ptr<Session>& session)
    {
        std::vector<int> ids;
        for (int i = 0; i < session->GetUserCount(); ++i)
        {
            ids.push_back(session->GetUser(i)->GetID());
        }
        return ids;
    }

    // Declared first: the logger outlives everything that logs.
    ScopedTestLogger m_log;
    ScriptedSessionServer m_server;
    ref_ptr<ClientContext> m_context;
    ref_ptr<SessionManagerImpl> m_manager;
    EventTexts m_events;
    SessionManagerEventRecorder m_managerEvents;
    SessionListDialer m_dialer;
    std::vector<std::unique_ptr<SessionEventRecorder>> m_sessionRecorders;

private:
    unsigned int m_sentinel;
};

} // namespace Test
} // namespace Korvix
