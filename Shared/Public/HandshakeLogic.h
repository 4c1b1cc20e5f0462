#pragma once

#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// Outcome of a connection handshake.
enum class HandshakeResult : int
{
    Success = 0,          // the peer's message carried the preamble and the logic accepted it
    ConnectionFailed = 1, // the socket failed to connect, or lost its connection, first
    Rejected = 2,         // wrong preamble or a body the logic refused: retrying will not help
};

// What one side of a connection writes into its handshake message and expects to read in
// the peer's. Used on the host thread only.
class HandshakeLogic : public RefCounted
{
public:
    virtual ~HandshakeLogic() {}

    // Appends this side's body; the message already holds the preamble byte.
    virtual void CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const = 0;

    // Reads the peer's body, starting just after its preamble byte; true accepts it. A
    // logic that refuses logs its own reason. A body that was read past its end is refused
    // by the handshake even if the logic accepts the zeros it read.
    virtual bool ValidateIncomingMessage(NetworkInMessage& message) const = 0;
};

} // namespace Korvix
