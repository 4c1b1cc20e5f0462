/*
 * Writes and parses the sub-types of the room anchor message. Each writer emits its fields in
 * exactly the order in which the matching case of ReadRoomMessage takes them, so the two must
 * change together. A failed read leaves the reader marked as failed, which is why most cases read
 * straight through and one check after the switch decides the result.
 */
#include "Private/Rooms/RoomMessage.h"

namespace Korvix
{

namespace
{

// Reads a byte count and points `out` at that many bytes, which must all be present.
// The bytes are not copied and the reader is not moved past them: they end the message.
void ReadDataView(NetworkInMessage& in, int minimumCount, RoomMessage& out)
{
    const int count = in.ReadInt32();
    if (in.HasFailed())
    {
        return;
    }
    const unsigned int unread = in.GetUnreadBitsCount() / 8;
    // The minimum is 0 or 1, so a negative count is refused by the first test and never reaches
    // the cast, where -1 would turn into 4294967295.
    if (count < minimumCount || static_cast<unsigned int>(count) > unread)
    {
        in.MarkFailed();
        return;
    }
    out.m_dataSize = static_cast<unsigned int>(count);
    // The start is found by counting back from the end: in a 40-byte message with 12 bytes unread,
    // the view begins at offset 28. A count of zero gives a null pointer.
    out.m_data = count > 0 ? in.GetData() + (in.GetSize() - unread) : nullptr;
}

} // namespace

RoomMessageStatus ReadRoomMessage(NetworkInMessage& in, RoomMessage& out)
{
    // Clears whatever an earlier parse left in the caller's structure.
    out = RoomMessage();
    out.m_type = in.ReadByte();
    if (in.HasFailed())
    {
        return RoomMessageStatus::Malformed;
    }

    switch (out.m_type)
    {
    case RoomMessageType::UploadRequest:
        out.m_roomID = in.ReadInt64();
        out.m_anchorName = in.ReadStdString();
        // An upload carries at least one byte; the client never sends an empty anchor.
        ReadDataView(in, 1, out);
        break;

    case RoomMessageType::UploadResponse:
        out.m_success = in.ReadByte() != 0;
        if (!out.m_success)
        {
            out.m_reason = in.ReadStdString();
        }
        break;

    case RoomMessageType::DownloadRequest:
        out.m_roomID = in.ReadInt64();
        out.m_anchorName = in.ReadStdString();
        break;

    case RoomMessageType::DownloadResponse:
        out.m_success = in.ReadByte() != 0;
        // Without the success byte there is no basis for choosing a branch, so this leaves at once
        // and the check after the switch reports the message as malformed.
        if (in.HasFailed())
        {
            break;
        }
        if (out.m_success)
        {
            ReadDataView(in, 0, out);
        }
        else
        {
            out.m_reason = in.ReadStdString();
        }
        break;

    case RoomMessageType::AnchorsChanged:
        out.m_roomID = in.ReadInt64();
        break;

    default:
        // Returns without marking the reader failed, so a caller can tell an unknown sub-type from
        // a damaged message.
        return RoomMessageStatus::UnknownType;
    }

    if (in.HasFailed())
    {
        // Half-read fields must not be mistaken for content.
        const unsigned char type = out.m_type;
        // The type byte was read successfully and is kept, so the caller can still tell which
        // sub-type was damaged.
        out = RoomMessage();
        out.m_type = type;
        return RoomMessageStatus::Malformed;
    }
    return RoomMessageStatus::Valid;
}

bool IsValidAnchorName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos;
}

void WriteUploadRequest(NetworkOutMessage& msg, long long roomID, const ref_ptr<XString>& anchorName,
                        const unsigned char* data, int size)
{
    msg.Write(static_cast<unsigned char>(RoomMessageType::UploadRequest));
    msg.Write(roomID);
    msg.Write(anchorName);
    msg.Write(size);
    if (data != nullptr && size > 0)
    {
        msg.WriteArray(data, static_cast<unsigned int>(size));
    }
}

void WriteUploadResponse(NetworkOutMessage& msg, bool success, const std::string& reason)
{
    msg.Write(static_cast<unsigned char>(RoomMessageType::UploadResponse));
    // Sent as 1 or 0; the reader takes every nonzero byte as success.
    msg.Write(static_cast<unsigned char>(success ? 1 : 0));
    if (!success)
    {
        msg.Write(reason);
    }
}

void WriteDownloadRequest(NetworkOutMessage& msg, long long roomID, const ref_ptr<XString>& anchorName)
{
    msg.Write(static_cast<unsigned char>(RoomMessageType::DownloadRequest));
    msg.Write(roomID);
    msg.Write(anchorName);
}

void WriteDownloadResponse(NetworkOutMessage& msg, bool success, const unsigned char* data, unsigned int size,
                           const std::string& reason)
{
    msg.Write(static_cast<unsigned char>(RoomMessageType::DownloadResponse));
    msg.Write(static_cast<unsigned char>(success ? 1 : 0));
    if (success)
    {
        // An empty anchor still sends its count of 0, which the reader accepts because its minimum
        // for downloads is 0. The cast selects the signed 32-bit form that ReadInt32 expects.
        msg.Write(static_cast<int>(size));
        if (data != nullptr && size > 0)
        {
            msg.WriteArray(data, size);
        }
    }
    else
    {
        msg.Write(reason);
    }
}

void WriteAnchorsChanged(NetworkOutMessage& msg, long long roomID)
{
    msg.Write(static_cast<unsigned char>(RoomMessageType::AnchorsChanged));
    msg.Write(roomID);
}

} // namespace Korvix
