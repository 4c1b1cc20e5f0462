#pragma once

#include <map>
#include <string>
#include <type_traits>

#include "Public/Callback.h"
#include "Public/JSONMessage.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkInMessage.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// A handler of one kind of session-control message, as the router sees it.
class MessageHandlerProxy : public RefCounted
{
public:
    virtual ~MessageHandlerProxy() {}

    // The "MsgType" this handler takes.
    virtual const std::string& GetMessageType() const = 0;
    // May throw web::json::json_exception (a member the handler reads is missing or of
    // another kind); the router catches it.
    virtual void HandleMessage(const ref_ptr<JSONMessage>& message, const ref_ptr<NetworkConnection>& connection) = 0;
};

// Binds one message class to a member function of the owner: the received JSON is wrapped
// in a T (which for list replies and session notices parses the descriptors) and the
// callback is called with it and the connection. T may be given as the class or as a
// constant reference to it. The T lives for that call only.
template <typename T>
class MessageHandlerProxyT : public MessageHandlerProxy
{
public:
    typedef typename std::decay<T>::type MessageType;
    typedef Callback2<const MessageType&, const ref_ptr<NetworkConnection>&> CallbackType;

    // Usually CreateCallback2(owner, &Owner::OnSomething). The callback may hold the owner
    // by plain pointer because the owner holds the router, and the router this handler.
    explicit MessageHandlerProxyT(const CallbackType& callback) : m_callback(callback) {}

    const std::string& GetMessageType() const override { return MessageType::GetMessageType(); }

    void HandleMessage(const ref_ptr<JSONMessage>& message, const ref_ptr<NetworkConnection>& connection) override
    {
        const MessageType typed(message);
        m_callback.Call(typed, connection);
    }

private:
    CallbackType m_callback;
};

// Routes the session-control messages (identifier 137) that arrive on one owner's
// connections to the handler registered for their "MsgType" (compared byte for byte). The
// owner holds the router by value and registers every handler in its constructor.
//
// Everything a peer sends enters here, and nothing in it can end the process: a message
// that is cut short, too long, not JSON, not an object, without a string "MsgType", of a
// type without a handler, or that a handler finds malformed is logged and refused. On a
// refusal the owner gives up the connection it came on.
class SessionMessageRouter
{
public:
    SessionMessageRouter();
    ~SessionMessageRouter();

    // Files the handler under its message type, replacing (and releasing) one filed
    // before. Not null.
    void RegisterHandler(const ref_ptr<MessageHandlerProxy>& handler);

    // Hands the message to the handler of its "MsgType". True when a handler took it,
    // whatever the handler did; false when it was refused (no handler, or a JSON error
    // while reading the type or inside the handler, which stops the handler where it was).
    bool CallHandler(const ref_ptr<JSONMessage>& message, const ref_ptr<NetworkConnection>& connection) const;

    // The whole receiving path of a message 137, from the owner's OnMessageReceived: reads
    // the one string that follows the identifier, parses it and routes it with
    // CallHandler. False when the message was refused at any step.
    bool ReceiveMessage(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) const;

    // The longest message 137 there can be: identifier, 16-bit length and the text.
    static constexpr unsigned int kMaxMessageSize = 1 + 2 + 65535;

private:
    SessionMessageRouter(const SessionMessageRouter&) = delete;
    SessionMessageRouter& operator=(const SessionMessageRouter&) = delete;

    std::map<std::string, ref_ptr<MessageHandlerProxy>> m_handlers;
};

} // namespace Korvix
