#pragma once

#include "Public/HandshakeLogic.h"

namespace Korvix
{

// Schema version of the session protocol. Both sides of a session or session-list
// connection send it and refuse any other, so that a client and a server built from
// different protocol versions part before any session traffic flows.
constexpr unsigned int kSessionSchemaVersion = 18;

// Writes the body both sides of a session or session-list handshake send: the unsigned
// 32-bit schema version.
void WriteSessionSchemaVersion(const ref_ptr<NetworkOutMessage>& message);

// Reads the peer's schema version; true when it is ours. A different version is logged
// as a framed warning naming both versions; a body too short to hold one is refused with
// a warning of its own.
bool ValidateSessionSchemaVersion(NetworkInMessage& message);

// The handshake of a session connection: the client's join, and the server for every
// socket arriving on a session's port. Both sides send the schema version and check the
// peer's, so the side does not change the body; it is kept so that a caller states which
// end of the connection it is.
class SessionHandshakeLogic : public HandshakeLogic
{
public:
    // isServer: true on the server side of the connection, false on the client side.
    explicit SessionHandshakeLogic(bool isServer);

    void CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const override;
    bool ValidateIncomingMessage(NetworkInMessage& message) const override;
};

} // namespace Korvix
