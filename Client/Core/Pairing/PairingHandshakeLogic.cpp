/*
 * Writes and checks the handshake body for both ends of a pairing, with m_isReceiver choosing the
 * direction. Fields are read in sequence, so each Validate method must follow the exact order in
 * which the opposite Create method writes: the version first, the key last. A failed check logs
 * its reason and returns false, which ends the validation.
 */
#include "Client/Core/Pairing/PairingHandshakeLogic.h"

#include "Public/Log.h"

namespace Korvix
{

// Before C++17 a static constexpr member needs this definition as soon as it is bound to a
// reference, as an argument can be.
constexpr unsigned int PairingHandshakeLogic::kSchemaVersion;

PairingHandshakeLogic::PairingHandshakeLogic(const ref_ptr<User>& user, bool isReceiver, int localKey, int remoteKey,
                                             bool takesOverUser)
    : m_user(user), m_isReceiver(isReceiver), m_localKey(localKey), m_remoteKey(remoteKey),
      m_takesOverUser(takesOverUser)
{
}

PairingHandshakeLogic::~PairingHandshakeLogic() {}

void PairingHandshakeLogic::CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const
{
    if (m_isReceiver)
    {
        CreateMessageFromReceiver(message);
    }
    else
    {
        CreateMessageFromConnector(message);
    }
}

bool PairingHandshakeLogic::ValidateIncomingMessage(NetworkInMessage& message) const
{
    return m_isReceiver ? ValidateMessageFromConnector(message) : ValidateMessageFromReceiver(message);
}

void PairingHandshakeLogic::CreateMessageFromReceiver(const ref_ptr<NetworkOutMessage>& message) const
{
    message->Write(kSchemaVersion);
    message->Write(static_cast<int>(m_user->GetID()));
    message->Write(m_user->GetName());
    message->Write(static_cast<int>(m_user->GetMuteState() ? 1 : 0));
    // Both ends must hold the same pair of keys, not a swapped one. With local 7 and remote 9 on
    // each side, the receiver sends 9 and the connector checks for 9, while the connector sends 7
    // and the receiver checks for 7.
    if (m_remoteKey != 0)
    {
        message->Write(static_cast<int>(m_remoteKey));
    }
}

void PairingHandshakeLogic::CreateMessageFromConnector(const ref_ptr<NetworkOutMessage>& message) const
{
    message->Write(kSchemaVersion);
    if (m_localKey != 0)
    {
        message->Write(static_cast<int>(m_localKey));
    }
}

bool PairingHandshakeLogic::CheckSchemaVersion(NetworkInMessage& message)
{
    const unsigned int version = message.ReadUInt32();
    if (message.HasFailed() || version != kSchemaVersion)
    {
        KVX_LOG_WARNING("Handshake Failed: Invalid schema version");
        return false;
    }
    return true;
}

// An expected key of 0 means none is required: nothing is read, and a key the peer sent anyway
// stays unread. Otherwise the unread bits are counted before the read, so a body without a key
// never reaches ReadInt32.
bool PairingHandshakeLogic::CheckKey(NetworkInMessage& message, int expected)
{
    if (expected == 0)
    {
        return true;
    }
    // A missing key is refused like a wrong one; neither value is logged.
    if (message.GetUnreadBitsCount() < 32 || message.ReadInt32() != expected)
    {
        KVX_LOG_WARNING("Handshake Failed: Invalid pairing key");
        return false;
    }
    return true;
}

bool PairingHandshakeLogic::ValidateMessageFromConnector(NetworkInMessage& message) const
{
    // The order matters: the version check consumes the first field, which leaves the reader at
    // the key.
    return CheckSchemaVersion(message) && CheckKey(message, m_localKey);
}

bool PairingHandshakeLogic::ValidateMessageFromReceiver(NetworkInMessage& message) const
{
    if (!CheckSchemaVersion(message))
    {
        return false;
    }

    // The failure flag is tested before the value, so a cut body is reported as cut and not as an
    // invalid ID.
    const int userID = message.ReadInt32();
    if (message.HasFailed())
    {
        KVX_LOG_WARNING("Handshake Failed: the message ends before its user");
        return false;
    }
    if (userID == User::kInvalidUserID)
    {
        KVX_LOG_WARNING("Handshake Failed: Invalid User ID");
        return false;
    }

    const ref_ptr<XString> name = message.ReadString();
    if (message.HasFailed())
    {
        KVX_LOG_WARNING("Handshake Failed: the message ends before its user");
        return false;
    }
    if (name->GetLength() == 0)
    {
        KVX_LOG_WARNING("Handshake Failed: Invalid User Name");
        return false;
    }

    const int muteValue = message.ReadInt32();
    if (message.HasFailed())
    {
        // A cut body must leave the local user as it was.
        KVX_LOG_WARNING("Handshake Failed: the message ends before its user");
        return false;
    }

    if (!CheckKey(message, m_remoteKey))
    {
        return false;
    }

    // Until here the fields sit in locals, so no refusal above leaves m_user half changed. Any
    // positive mute value counts as muted; 0 and negative values do not.
    if (m_takesOverUser)
    {
        m_user->SetMuteState(muteValue > 0);
        m_user->SetID(userID);
        m_user->SetName(name);
    }
    return true;
}

} // namespace Korvix
