#pragma once

#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Public/HandshakeLogic.h"
#include "Public/User.h"

namespace Korvix
{

// The body of the connection handshake on a pairing socket.
//
// The receiver (the side that accepted the socket, normally the primary) sends
//   [schema version u32][user ID i32][name: u16 length + bytes][mute i32: 1 or 0]
// and, when it has a remote key, that key (i32). The connector sends
//   [schema version u32]
// and, when it has a local key, that key (i32). Each side reads the fields it knows and
// ignores bytes after them. The schema version is the session protocol's, so that two
// builds that cannot share a session do not pair either.
//
// The keys are those of a visual offer: the receiver drew both and showed them in its
// tag, so only a device that read the tag knows them. A side that has a key refuses a
// peer body that lacks it or carries another value: a stranger on the network can
// neither become the secondary nor pose as the primary. Keys are never logged.
//
// The connector refuses a receiver whose user has the ID -1 or an empty name, and when
// it takes over the receiver's user (a secondary does, a primary keeps the user it
// joined with) it writes the receiver's mute state, ID and name into the local user, in
// that order, once every check has passed.
//
// Host thread only; no state besides its members.
class PairingHandshakeLogic : public HandshakeLogic
{
public:
    static constexpr unsigned int kSchemaVersion = kSessionSchemaVersion;

    // localKey and remoteKey: the pair maker's keys (0 for none). takesOverUser matters on
    // the connecting side only.
    PairingHandshakeLogic(const ref_ptr<User>& user, bool isReceiver, int localKey = 0, int remoteKey = 0,
                          bool takesOverUser = true);
    ~PairingHandshakeLogic() override;

    void CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const override;
    bool ValidateIncomingMessage(NetworkInMessage& message) const override;

private:
    void CreateMessageFromReceiver(const ref_ptr<NetworkOutMessage>& message) const;
    void CreateMessageFromConnector(const ref_ptr<NetworkOutMessage>& message) const;
    bool ValidateMessageFromConnector(NetworkInMessage& message) const;
    bool ValidateMessageFromReceiver(NetworkInMessage& message) const;
    // Reads the peer's schema version; true when it is ours.
    static bool CheckSchemaVersion(NetworkInMessage& message);
    // Reads the peer's key when this side expects one.
    static bool CheckKey(NetworkInMessage& message, int expected);

    ref_ptr<User> m_user;
    bool m_isReceiver;
    // What the connector sends and the receiver expects.
    int m_localKey;
    // What the receiver sends and the connector expects.
    int m_remoteKey;
    bool m_takesOverUser;
};

} // namespace Korvix
