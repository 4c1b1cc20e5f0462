// A hosted session's own handling of what its clients send, in-process: an unattended
// session (no port, no thread) with up to three clients on fake sockets, fed fuzzed
// messages (joins and user changes on 137, sync on 140 and 149, envelopes on 135 and 136,
// voice on 143, rooms and anchors on 150), lost connections and passes of the session's
// loop. Nothing a client sends may crash the session or leave it in a state that a later
// pass or its destruction trips over.
//
// Input: [client count - 1][records...], a record being [op] and its operands:
//   op % 8 < 5: a message to client (op / 8) % count: [length: 2 bytes][bytes];
//   op % 8 == 5: one pass of the session's loop;
//   op % 8 == 6: client (op / 8) % count loses its connection;
//   op % 8 == 7: client (op / 8) % count sends a well-formed join as user (op / 8) % count + 1.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Fuzz/HandshakeRig.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Public/MessageTypes.h"
#include "Server/Core/XSessionImpl.h"

using namespace Korvix;
using Korvix::FuzzRig::Bytes;
using Korvix::FuzzRig::Check;
using Korvix::FuzzRig::HandshakeSocket;

namespace
{

Bytes JoinMessage(int userID)
{
    const std::string text = JoinSessionRequest("user" + std::to_string(userID), userID, false).ToJSONString();
    Bytes message;
    message.push_back(MessageID::SessionControl);
    message.push_back(static_cast<unsigned char>(text.size() >> 8));
    message.push_back(static_cast<unsigned char>(text.size()));
    message.insert(message.end(), text.begin(), text.end());
    return message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
    {
        return 0;
    }
    const size_t clientCount = data[0] % 3 + 1;
    size_t at = 1;

    ref_ptr<XSessionImpl> session(new XSessionImpl("Fuzz", SessionType::PERSISTENT, 0, XSessionImpl::Unattended()));
    std::vector<ref_ptr<HandshakeSocket>> sockets;
    for (size_t i = 0; i < clientCount; ++i)
    {
        sockets.push_back(new HandshakeSocket(true));
        session->AdoptClient(sockets.back());
    }

    while (at < size)
    {
        const unsigned char op = data[at++];
        HandshakeSocket& socket = *sockets[(op / 8) % clientCount];
        switch (op % 8)
        {
        case 5:
            session->RunPass();
            break;
        case 6:
            socket.Lose();
            break;
        case 7:
            socket.Receive(JoinMessage(static_cast<int>((op / 8) % clientCount) + 1));
            break;
        default:
        {
            if (size - at < 2)
            {
                at = size;
                break;
            }
            size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
            at += 2;
            if (length > size - at)
            {
                length = size - at;
            }
            const Bytes message(data + at, data + at + length);
            at += length;
            // The transport delivers no empty packet and none below the system's identifiers.
            if (!message.empty() && message[0] >= MessageID::ConnectionEvents)
            {
                socket.Receive(message);
            }
            break;
        }
        }
    }

    session->RunPass();
    session->RunPass();
    Check(session->GetUserCount() <= static_cast<int>(clientCount));
    session = nullptr;
    return 0;
}
