// Feeds arbitrary bytes from a peer, as the body of a session-control message (137),
// through the router's receiving path, with a handler for every message class that reads
// every member. Whatever the bytes, the message must be handled or refused without a
// crash; what a handler accepted must hold together (every listed position has its user,
// every port can be dialled), and lists and notices written back from what was read must
// read again the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionMessageRouter.h"
#include "Public/MessageTypes.h"
#include "Public/User.h"

using namespace Korvix;

namespace
{

using Korvix::FuzzRig::Check;

void CheckDescriptor(const SessionDescriptorImpl* descriptor)
{
    Check(descriptor != nullptr);
    Check(descriptor->GetPortID() != 0);
    Check(descriptor->GetUserCount() >= 0);
    for (int i = 0; i < descriptor->GetUserCount(); ++i)
    {
        const User* user = descriptor->GetUser(i);
        Check(user != nullptr);
        Check(user->GetName());
    }
    descriptor->GetName();
    descriptor->GetAddress();
}

// Every owner's handlers in one place. The join reply shares the create reply's type
// text, so it gets a router of its own, as a session has.
class AllHandlers
{
public:
    AllHandlers()
    {
        Register<ListSessionsRequest>(&AllHandlers::OnListRequest);
        Register<ListSessionsReply>(&AllHandlers::OnListReply);
        Register<NewSessionRequest>(&AllHandlers::OnNewRequest);
        Register<NewSessionReply>(&AllHandlers::OnNewReply);
        Register<SessionAddedMsg>(&AllHandlers::OnAdded);
        Register<SessionClosedMsg>(&AllHandlers::OnClosed);
        Register<UserJoinedSessionMsg>(&AllHandlers::OnJoined);
        Register<UserLeftSessionMsg>(&AllHandlers::OnLeft);
        Register<UserChangedSessionMsg>(&AllHandlers::OnChanged);
        Register<JoinSessionRequest>(&AllHandlers::OnJoinRequest);
        m_sessionRouter.RegisterHandler(
            new MessageHandlerProxyT<const JoinSessionReply&>(CreateCallback2(this, &AllHandlers::OnJoinReply)));
    }

    SessionMessageRouter m_listRouter;
    SessionMessageRouter m_sessionRouter;

private:
    template <typename T>
    void Register(void (AllHandlers::*method)(const T&, const ref_ptr<NetworkConnection>&))
    {
        m_listRouter.RegisterHandler(new MessageHandlerProxyT<const T&>(CreateCallback2(this, method)));
    }

    // A text written from what a handler read must read again. (A received message's own
    // text is never sent on: senders build new messages from values.)
    static ref_ptr<JSONMessage> Reread(const std::string& text)
    {
        ref_ptr<JSONMessage> message;
        try
        {
            message = JSONMessage::CreateFromMessage(text);
        }
        catch (...)
        {
            Check(false);
        }
        return message;
    }

    void OnListRequest(const ListSessionsRequest& msg, const ref_ptr<NetworkConnection>&) {}

    void OnListReply(const ListSessionsReply& msg, const ref_ptr<NetworkConnection>&)
    {
        for (int i = 0; i < msg.GetSessionCount(); ++i)
        {
            CheckDescriptor(msg.GetSessionDescriptor(i));
        }
        const ListSessionsReply again(Reread(msg.ToJSONString()));
        Check(again.GetSessionCount() == msg.GetSessionCount());
        for (int i = 0; i < msg.GetSessionCount(); ++i)
        {
            Check(again.GetSessionDescriptor(i)->GetUserCount() == msg.GetSessionDescriptor(i)->GetUserCount());
            Check(again.GetSessionDescriptor(i)->GetPortID() == msg.GetSessionDescriptor(i)->GetPortID());
        }
    }

    void OnNewRequest(const NewSessionRequest& msg, const ref_ptr<NetworkConnection>&)
    {
        msg.GetSessionType();
        msg.GetSessionName();
    }

    void OnNewReply(const NewSessionReply& msg, const ref_ptr<NetworkConnection>&)
    {
        if (msg.GetResult())
        {
            msg.GetSessionID();
            msg.GetSessionType();
            msg.GetSessionName();
            msg.GetAddress();
            Check(msg.GetPort() != 0);
        }
        else
        {
            msg.GetFailureReason();
        }
    }

    void OnAdded(const SessionAddedMsg& msg, const ref_ptr<NetworkConnection>&)
    {
        CheckDescriptor(msg.GetSessionDescriptor());
        const SessionAddedMsg again(Reread(msg.ToJSONString()));
        Check(again.GetSessionDescriptor()->GetUserCount() == msg.GetSessionDescriptor()->GetUserCount());
    }

    void OnClosed(const SessionClosedMsg& msg, const ref_ptr<NetworkConnection>&) { msg.GetSessionID(); }

    void OnJoined(const UserJoinedSessionMsg& msg, const ref_ptr<NetworkConnection>&)
    {
        msg.GetSessionID();
        msg.GetSessionUserName();
        msg.GetSessionUserID();
        msg.GetSessionUserMuteState();
    }

    void OnLeft(const UserLeftSessionMsg& msg, const ref_ptr<NetworkConnection>&)
    {
        msg.GetSessionID();
        msg.GetUserID();
    }

    void OnChanged(const UserChangedSessionMsg& msg, const ref_ptr<NetworkConnection>&)
    {
        msg.GetSessionID();
        msg.GetSessionUserName();
        msg.GetSessionUserID();
        msg.GetSessionUserMuteState();
    }

    void OnJoinRequest(const JoinSessionRequest& msg, const ref_ptr<NetworkConnection>&)
    {
        msg.GetUserName();
        msg.GetUserID();
        msg.GetMuteState();
    }

    void OnJoinReply(const JoinSessionReply& msg, const ref_ptr<NetworkConnection>&) { msg.GetResult(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static AllHandlers handlers;

    // The message as it arrives: identifier, then the peer's bytes, in a buffer of exact
    // size so that ASan catches any read past it.
    std::vector<unsigned char> bytes(size + 1);
    bytes[0] = MessageID::SessionControl;
    std::copy(data, data + size, bytes.begin() + 1);

    for (SessionMessageRouter* router : {&handlers.m_listRouter, &handlers.m_sessionRouter})
    {
        NetworkInMessageImpl message(bytes.data(), static_cast<unsigned int>(bytes.size()));
        message.ReadByte();
        router->ReceiveMessage(nullptr, message);
    }
    return 0;
}
