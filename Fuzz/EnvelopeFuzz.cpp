// Reads arbitrary bytes from a peer as a broadcast or send-to envelope. A valid result
// must point inside the input, carry send parameters the transport accepts, and write
// back to the same header bytes; anything else must be refused without reading past the
// input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/NetworkConnectionImpl.h"

using namespace Korvix;

namespace
{

using Korvix::FuzzRig::Check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exact size, so that ASan catches any read past the message.
    const std::vector<unsigned char> message(data, data + size);
    const unsigned char* bytes = message.empty() ? nullptr : message.data();
    const unsigned int length = static_cast<unsigned int>(message.size());

    EnvelopeView view;
    const EnvelopeStatus status = ReadEnvelope(bytes, length, view);
    if (status != EnvelopeStatus::Valid)
    {
        return 0;
    }

    const bool broadcast = message[0] == MessageID::Broadcast;
    Check(broadcast || message[0] == MessageID::SendTo);
    const unsigned int headerSize = broadcast ? kBroadcastHeaderSize : kSendToHeaderSize;
    Check(view.m_type == message[0]);
    Check(view.m_innerSize >= 1);
    Check(view.m_inner == message.data() + headerSize);
    Check(view.m_innerSize == length - headerSize);
    Check(SendParameters::AreValid(view.m_params.m_priority, view.m_params.m_reliability, view.m_params.m_channel));

    // Writing the header back gives the bytes that were read (the padding is not read).
    unsigned char header[kSendToHeaderSize];
    if (broadcast)
    {
        WriteBroadcastHeader(header, view.m_params.m_priority, view.m_params.m_reliability, view.m_params.m_channel);
        Check(memcmp(header, message.data(), kBroadcastHeaderSize) == 0);
    }
    else
    {
        WriteSendToHeader(header, view.m_targetUserID, static_cast<ClientRole>(view.m_targetRole),
                          view.m_params.m_priority, view.m_params.m_reliability, view.m_params.m_channel);
        Check(memcmp(header, message.data(), 9) == 0);
    }
    return 0;
}
