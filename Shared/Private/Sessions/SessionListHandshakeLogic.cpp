/*
 * Both ends of a session-list connection send and check the same body, the schema version, so the
 * stored side selects a helper without changing the bytes or the test.
 */
#include "Private/Sessions/SessionListHandshakeLogic.h"

namespace Korvix
{

SessionListHandshakeLogic::SessionListHandshakeLogic(bool isServer) : m_isServer(isServer)
{
}

void SessionListHandshakeLogic::CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const
{
    if (m_isServer)
    {
        CreateMessageFromServer(message);
    }
    else
    {
        CreateMessageFromDesktop(message);
    }
}

bool SessionListHandshakeLogic::ValidateIncomingMessage(NetworkInMessage& message) const
{
    // The message comes from the opposite end, so a server checks what the desktop wrote.
    return m_isServer ? ValidateMessageFromDesktop(message) : ValidateMessageFromServer(message);
}

void SessionListHandshakeLogic::CreateMessageFromServer(const ref_ptr<NetworkOutMessage>& message) const
{
    WriteSessionSchemaVersion(message);
}

void SessionListHandshakeLogic::CreateMessageFromDesktop(const ref_ptr<NetworkOutMessage>& message) const
{
    WriteSessionSchemaVersion(message);
}

bool SessionListHandshakeLogic::ValidateMessageFromDesktop(NetworkInMessage& message) const
{
    return ValidateSessionSchemaVersion(message);
}

bool SessionListHandshakeLogic::ValidateMessageFromServer(NetworkInMessage& message) const
{
    // False for a body too short to hold a version, or a different one: 17 against our 18 is
    // refused.
    return ValidateSessionSchemaVersion(message);
}

} // namespace Korvix
