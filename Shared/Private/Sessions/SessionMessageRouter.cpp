#include "Private/Sessions/SessionMessageRouter.h"

#include <exception>

#include <cpprest/json.h>

#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

SessionMessageRouter::SessionMessageRouter()
{
}

SessionMessageRouter::~SessionMessageRouter()
{
}

void SessionMessageRouter::RegisterHandler(const ref_ptr<MessageHandlerProxy>& handler)
{
    KVX_ASSERT(handler);
    m_handlers[handler->GetMessageType()] = handler;
}

bool SessionMessageRouter::CallHandler(const ref_ptr<JSONMessage>& message,
                                       const ref_ptr<NetworkConnection>& connection) const
{
    KVX_ASSERT(message);
    try
    {
        const std::string messageType = message->GetStringValue(kSessionMessageTypeKey);
        const auto found = m_handlers.find(messageType);
        if (found == m_handlers.end())
        {
            KVX_LOG_WARNING("Received a session message for which there is no handler registered");
            return false;
        }
        // Hold the handler for the call: nothing may release it meanwhile, but the call
        // must not depend on that.
        const ref_ptr<MessageHandlerProxy> handler = found->second;
        handler->HandleMessage(message, connection);
        return true;
    }
    catch (const web::json::json_exception& error)
    {
        KVX_LOG_ERROR("Bad JSON message received: %s", error.what());
    }
    catch (const std::exception& error)
    {
        // A conversion inside a handler that fails on the peer's data (a number out of
        // range, an allocation the data asked for) is the peer's fault as much as a
        // missing member is.
        KVX_LOG_ERROR("Bad JSON message received: %s", error.what());
    }
    return false;
}

bool SessionMessageRouter::ReceiveMessage(const ref_ptr<NetworkConnection>& connection,
                                          NetworkInMessage& message) const
{
    if (message.GetSize() > kMaxMessageSize)
    {
        KVX_LOG_ERROR("Bad JSON message received: a session message of %u bytes is longer than %u bytes",
                      message.GetSize(), kMaxMessageSize);
        return false;
    }

    const std::string text = message.ReadStdString();
    if (message.HasFailed())
    {
        KVX_LOG_ERROR("Bad JSON message received: the message ends inside its text");
        return false;
    }

    ref_ptr<JSONMessage> json;
    try
    {
        json = JSONMessage::CreateFromMessage(text);
    }
    catch (const std::exception& error)
    {
        KVX_LOG_ERROR("Bad JSON message received: %s", error.what());
        return false;
    }
    return CallHandler(json, connection);
}

} // namespace Korvix
