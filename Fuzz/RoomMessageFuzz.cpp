// Reads arbitrary bytes from a peer as the body of a message 150. The reader must refuse
// anything that does not fit without reading past the input; what it accepts must point
// its anchor bytes inside the input and, written back by the writers both ends use, read
// again to the same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Rooms/RoomMessage.h"
#include "Public/MessageTypes.h"

using namespace Korvix;

namespace
{

using Korvix::FuzzRig::Check;

void WriteBack(NetworkOutMessage& out, const RoomMessage& m)
{
    const ref_ptr<XString> name(new XString(m.m_anchorName));
    switch (m.m_type)
    {
    case RoomMessageType::UploadRequest:
        WriteUploadRequest(out, m.m_roomID, name, m.m_data, static_cast<int>(m.m_dataSize));
        break;
    case RoomMessageType::UploadResponse:
        WriteUploadResponse(out, m.m_success, m.m_reason);
        break;
    case RoomMessageType::DownloadRequest:
        WriteDownloadRequest(out, m.m_roomID, name);
        break;
    case RoomMessageType::DownloadResponse:
        WriteDownloadResponse(out, m.m_success, m.m_data, m.m_dataSize, m.m_reason);
        break;
    case RoomMessageType::AnchorsChanged:
        WriteAnchorsChanged(out, m.m_roomID);
        break;
    default:
        Check(false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the received bytes, identifier first, so that ASan catches any read past them.
    std::vector<unsigned char> message(size + 1);
    message[0] = MessageID::RoomAnchors;
    if (size > 0)
    {
        memcpy(message.data() + 1, data, size);
    }
    const unsigned int length = static_cast<unsigned int>(message.size());

    NetworkInMessageImpl reader(message.data(), length);
    reader.ReadByte();
    RoomMessage parsed;
    const RoomMessageStatus status = ReadRoomMessage(reader, parsed);
    if (status != RoomMessageStatus::Valid)
    {
        Check(parsed.m_data == nullptr && parsed.m_dataSize == 0 && parsed.m_anchorName.empty());
        Check(status == RoomMessageStatus::UnknownType || reader.HasFailed());
        return 0;
    }

    Check(!reader.HasFailed());
    Check(parsed.m_type <= RoomMessageType::AnchorsChanged);
    if (parsed.m_dataSize > 0)
    {
        Check(parsed.m_data > message.data());
        Check(parsed.m_dataSize <= length && parsed.m_data + parsed.m_dataSize <= message.data() + length);
    }
    if (parsed.m_type == RoomMessageType::UploadRequest)
    {
        Check(parsed.m_dataSize >= 1);
    }

    NetworkOutMessageImpl out;
    out.Write(static_cast<unsigned char>(MessageID::RoomAnchors));
    WriteBack(out, parsed);
    const std::vector<unsigned char> written(out.GetData(), out.GetData() + out.GetSize());
    NetworkInMessageImpl again(written.data(), static_cast<unsigned int>(written.size()));
    again.ReadByte();
    RoomMessage reparsed;
    Check(ReadRoomMessage(again, reparsed) == RoomMessageStatus::Valid);
    Check(reparsed.m_type == parsed.m_type);
    Check(reparsed.m_roomID == parsed.m_roomID);
    Check(reparsed.m_anchorName == parsed.m_anchorName);
    Check(reparsed.m_success == parsed.m_success);
    Check(reparsed.m_reason == parsed.m_reason);
    Check(reparsed.m_dataSize == parsed.m_dataSize);
    Check(parsed.m_dataSize == 0 || memcmp(reparsed.m_data, parsed.m_data, parsed.m_dataSize) == 0);
    // Nothing but trailing bytes separates the input from its rewritten form.
    Check(written.size() <= length);
    return 0;
}
