#include "Private/Sessions/SessionHandshakeLogic.h"

#include "Public/Log.h"

// The framed warning shown when the peer speaks another schema version. A block between
// blank lines so that it stands out in a busy log; the session-list wording serves both
// kinds of connection.
#define KVX_SCHEMA_STARS "***************************************************************"
#define KVX_SCHEMA_MISMATCH_BANNER                                                                                     \
    "\n\n" KVX_SCHEMA_STARS "\n"                                                                                       \
    "List Server Handshake Failed: Invalid schema version. \n"                                                         \
    "Expected: %i, got %i \n"                                                                                          \
    "Please sync to latest Korvix\n" KVX_SCHEMA_STARS "\n\n"

namespace Korvix
{

void WriteSessionSchemaVersion(const ref_ptr<NetworkOutMessage>& message)
{
    message->Write(kSessionSchemaVersion);
}

bool ValidateSessionSchemaVersion(NetworkInMessage& message)
{
    const unsigned int version = message.ReadUInt32();
    if (message.HasFailed())
    {
        KVX_LOG_WARNING("Session handshake refused: the message ends before its schema version");
        return false;
    }
    if (version == kSessionSchemaVersion)
    {
        return true;
    }
    KVX_LOG_WARNING(KVX_SCHEMA_MISMATCH_BANNER, static_cast<int>(kSessionSchemaVersion), static_cast<int>(version));
    return false;
}

SessionHandshakeLogic::SessionHandshakeLogic(bool /*isServer*/)
{
}

void SessionHandshakeLogic::CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const
{
    WriteSessionSchemaVersion(message);
}

bool SessionHandshakeLogic::ValidateIncomingMessage(NetworkInMessage& message) const
{
    return ValidateSessionSchemaVersion(message);
}

} // namespace Korvix
