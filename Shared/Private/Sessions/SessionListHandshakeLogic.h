#pragma once

#include "Private/Sessions/SessionHandshakeLogic.h"

namespace Korvix
{

// The handshake of the session-list connection: the client core's connection to the
// session-list server, and the server for every socket arriving on the session-list port.
// Same body and check as a session connection's; a type of its own so that each kind of
// connection names the handshake it speaks.
class SessionListHandshakeLogic : public SessionHandshakeLogic
{
public:
    using SessionHandshakeLogic::SessionHandshakeLogic;
};

} // namespace Korvix
