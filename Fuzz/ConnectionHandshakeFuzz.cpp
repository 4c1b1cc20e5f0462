// Drives the first exchange on a new socket (the preamble byte 144 and a body) through
// arbitrary socket events and peer messages: connects, failures, losses, an owner that
// lets go early, and messages of any bytes, before, during and after completion. The
// body is read by a logic whose fields come from the input. Whatever happens:
// - the outcome is reported at most once, never after the owner let go, and it is the
//   one the first event that decides it calls for: a failure or loss before the peer's
//   message is ConnectionFailed; the peer's message is a Success exactly when it starts
//   with the preamble and the logic accepts its body without reading past the end;
// - Success hands over the socket, every other outcome none, and the socket's ID always;
// - once the handshake is over, or dropped, the socket has no listener left;
// - this side sends its message exactly once, when the socket is connected: the
//   preamble and the logic's body.
//
// Input: byte 0 holds flags (bit 0: the socket is connected from the start; bit 1: the
// logic accepts whatever it reads, else only the values it writes itself); byte 1 the
// number of fields (up to 8), then one byte per field kind; then events, each one byte
// (by its value modulo 5: connect, fail, lose, drop, message), a message being followed
// by its length byte and that many bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Fuzz/HandshakeRig.h"
#include "Fuzz/QuietLog.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Public/HandshakeLogic.h"
#include "Public/MessageTypes.h"

using namespace Korvix;
using namespace Korvix::FuzzRig;

namespace
{

// Writes one value per field and reads the peer's fields back in the same kinds. It
// does not look at the read's failure itself: the handshake must catch a short body.
class FieldLogic : public HandshakeLogic
{
public:
    FieldLogic(const std::vector<unsigned char>& kinds, bool acceptAnything)
        : m_kinds(kinds), m_acceptAnything(acceptAnything)
    {
    }

    void CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const override
    {
        for (size_t i = 0; i < m_kinds.size(); ++i)
        {
            const int value = static_cast<int>(i) + 1;
            switch (m_kinds[i] % 7)
            {
            case 0:
                message->Write(static_cast<unsigned char>(value));
                break;
            case 1:
                message->Write(static_cast<short>(value * 257));
                break;
            case 2:
                message->Write(value * 16843009);
                break;
            case 3:
                message->Write(static_cast<long long>(value) << 40);
                break;
            case 4:
                message->Write(static_cast<float>(value) / 4);
                break;
            case 5:
                message->Write(static_cast<double>(value) / 8);
                break;
            default:
                message->Write(std::string(static_cast<size_t>(value), 'h'));
                break;
            }
        }
    }

    bool ValidateIncomingMessage(NetworkInMessage& message) const override
    {
        bool same = true;
        for (size_t i = 0; i < m_kinds.size(); ++i)
        {
            const int value = static_cast<int>(i) + 1;
            switch (m_kinds[i] % 7)
            {
            case 0:
                same = message.ReadByte() == static_cast<unsigned char>(value) && same;
                break;
            case 1:
                same = message.ReadInt16() == static_cast<short>(value * 257) && same;
                break;
            case 2:
                same = message.ReadInt32() == value * 16843009 && same;
                break;
            case 3:
                same = message.ReadInt64() == static_cast<long long>(value) << 40 && same;
                break;
            case 4:
                same = message.ReadFloat() == static_cast<float>(value) / 4 && same;
                break;
            case 5:
                same = message.ReadDouble() == static_cast<double>(value) / 8 && same;
                break;
            default:
                same = message.ReadStdString() == std::string(static_cast<size_t>(value), 'h') && same;
                break;
            }
        }
        return m_acceptAnything || same;
    }

private:
    const std::vector<unsigned char> m_kinds;
    const bool m_acceptAnything;
};

// What the handshake must make of the peer's message.
HandshakeResult Expected(const HandshakeLogic& logic, const Bytes& message)
{
    if (message.empty() || message[0] != MessageID::HandshakePreamble)
    {
        return HandshakeResult::Rejected;
    }
    NetworkInMessageImpl reader(message.data(), static_cast<unsigned int>(message.size()));
    reader.ReadByte();
    const bool accepted = logic.ValidateIncomingMessage(reader);
    return accepted && !reader.HasFailed() ? HandshakeResult::Success : HandshakeResult::Rejected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzRig::SilenceLog();

    if (size < 2)
    {
        return 0;
    }
    const bool connectedAtStart = (data[0] & 1) != 0;
    const bool acceptAnything = (data[0] & 2) != 0;
    const size_t fieldCount = data[1] % 9;
    size_t offset = 2;
    if (size < offset + fieldCount)
    {
        return 0;
    }
    const std::vector<unsigned char> kinds(data + offset, data + offset + fieldCount);
    offset += fieldCount;

    const ref_ptr<FieldLogic> logic = new FieldLogic(kinds, acceptAnything);
    ref_ptr<NetworkOutMessage> own = new NetworkOutMessageImpl();
    own->Write(static_cast<unsigned char>(MessageID::HandshakePreamble));
    logic->CreateOutgoingMessage(own);
    const Bytes ownMessage(own->GetData(), own->GetData() + own->GetSize());

    ref_ptr<HandshakeSocket> socket = new HandshakeSocket(connectedAtStart);
    HandshakeOwner owner;
    owner.Start(socket, logic);

    // The model: still open, or the outcome that the first deciding event called for.
    bool open = true;
    bool dropped = false;
    HandshakeResult expected = HandshakeResult::ConnectionFailed;

    const auto checkState = [&] {
        const std::vector<Completion>& done = owner.Completions();
        Check(done.size() <= 1);
        if (open)
        {
            Check(done.empty() && socket->HasListener());
        }
        else
        {
            Check(!socket->HasListener());
            Check(done.size() == (dropped ? 0u : 1u));
        }
        if (!done.empty())
        {
            Check(done[0].result == expected);
            Check(done[0].socketID == socket->GetID());
            Check(done[0].result == HandshakeResult::Success ? done[0].socket.get() == socket.get()
                                                             : !done[0].socket);
        }
        // This side's message went out once the socket was connected while the handshake
        // was open, and nothing else ever did.
        Check(socket->Sent().size() <= 1);
        if (!socket->Sent().empty())
        {
            Check(socket->Sent()[0] == ownMessage);
        }
    };
    if (connectedAtStart)
    {
        Check(socket->Sent().size() == 1);
    }
    checkState();

    while (offset < size)
    {
        const unsigned char event = data[offset++] % 5;
        const bool connected = socket->IsConnected();
        const bool connecting = socket->GetStatus() == XSocket::Connecting;
        switch (event)
        {
        case 0:
            socket->Connect();
            if (open && connecting)
            {
                Check(socket->Sent().size() == 1);
            }
            break;
        case 1:
            socket->Fail();
            if (open && connecting)
            {
                open = false;
                expected = HandshakeResult::ConnectionFailed;
            }
            break;
        case 2:
            socket->Lose();
            if (open && connected)
            {
                open = false;
                expected = HandshakeResult::ConnectionFailed;
            }
            break;
        case 3:
            owner.Drop();
            if (open)
            {
                open = false;
                dropped = true;
            }
            break;
        default:
        {
            const size_t length = offset < size ? data[offset++] : 0;
            const size_t available = length < size - offset ? length : size - offset;
            const Bytes message(data + offset, data + offset + available);
            offset += available;
            if (open && connected)
            {
                open = false;
                expected = Expected(*logic, message);
            }
            socket->Receive(message);
            break;
        }
        }
        checkState();
    }
    return 0;
}
