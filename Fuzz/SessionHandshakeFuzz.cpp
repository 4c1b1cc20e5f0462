// Feeds an arbitrary first message from a peer to the handshake of a session or
// session-list connection, on the server's side or the client's, over a connected
// socket. Whatever the bytes:
// - the handshake completes once, at that message: a Success exactly when the message
//   is the preamble followed by our schema version (what follows the version is not
//   looked at), Rejected otherwise, with the socket handed over only on Success and no
//   listener left on it afterwards;
// - what this side sent is the preamble and a body that the other side's logic of the
//   same kind accepts.
//
// Input: byte 0 chooses the logic (bit 0: session, else session list; bit 1: the
// server's side, else the client's); the rest is the peer's message, preamble included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Fuzz/HandshakeRig.h"
#include "Fuzz/QuietLog.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Private/Sessions/SessionListHandshakeLogic.h"
#include "Public/MessageTypes.h"

using namespace Korvix;
using namespace Korvix::FuzzRig;

namespace
{

ref_ptr<HandshakeLogic> MakeLogic(bool session, bool server)
{
    if (session)
    {
        return new SessionHandshakeLogic(server);
    }
    return new SessionListHandshakeLogic(server);
}

// Runs one handshake with `logic` on a connected socket that receives `message`.
Completion RunHandshake(const ref_ptr<HandshakeLogic>& logic, const Bytes& message, Bytes* sent)
{
    ref_ptr<HandshakeSocket> socket = new HandshakeSocket(true);
    HandshakeOwner owner;
    owner.Start(socket, logic);
    Check(socket->Sent().size() == 1);
    socket->Receive(message);
    Check(owner.Completions().size() == 1);
    Check(!socket->HasListener());
    const Completion done = owner.Completions()[0];
    Check(done.socketID == socket->GetID());
    Check(done.result == HandshakeResult::Success ? done.socket.get() == socket.get() : !done.socket);
    if (sent != nullptr)
    {
        *sent = socket->Sent()[0];
    }
    return done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzRig::SilenceLog();
    static const Bytes s_versionPrefix = [] {
        ref_ptr<NetworkOutMessage> prefix = new NetworkOutMessageImpl();
        prefix->Write(static_cast<unsigned char>(MessageID::HandshakePreamble));
        prefix->Write(kSessionSchemaVersion);
        return Bytes(prefix->GetData(), prefix->GetData() + prefix->GetSize());
    }();

    if (size == 0)
    {
        return 0;
    }
    const bool session = (data[0] & 1) != 0;
    const bool server = (data[0] & 2) != 0;
    const Bytes message(data + 1, data + size);

    Bytes sent;
    const Completion done = RunHandshake(MakeLogic(session, server), message, &sent);
    const bool versionMatches =
        message.size() >= s_versionPrefix.size() && Bytes(message.begin(), message.begin() + s_versionPrefix.size()) == s_versionPrefix;
    Check((done.result == HandshakeResult::Success) == versionMatches);
    if (!versionMatches)
    {
        Check(done.result == HandshakeResult::Rejected);
    }

    // What this side sent opens the other side's handshake of the same kind.
    Check(!sent.empty() && sent[0] == MessageID::HandshakePreamble);
    Check(RunHandshake(MakeLogic(session, !server), sent, nullptr).result == HandshakeResult::Success);
    return 0;
}
