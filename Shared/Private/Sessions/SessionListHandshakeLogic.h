#pragma once

#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Public/HandshakeLogic.h"

namespace Korvix
{

// The handshake of the session-list connection: the client core's connection to the
// session-list server, and the server for every socket arriving on the session-list port.
// Same body and check as a session connection's.
class SessionListHandshakeLogic : public HandshakeLogic
{
public:
    // isServer: true on the server side of the connection, false on the client side.
    explicit SessionListHandshakeLogic(bool isServer);

    void CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const override;
    bool ValidateIncomingMessage(NetworkInMessage& message) const override;

private:
    void CreateMessageFromServer(const ref_ptr<NetworkOutMessage>& message) const;
    void CreateMessageFromDesktop(const ref_ptr<NetworkOutMessage>& message) const;
    bool ValidateMessageFromDesktop(NetworkInMessage& message) const;
    bool ValidateMessageFromServer(NetworkInMessage& message) const;

    const bool m_isServer;
};

} // namespace Korvix
