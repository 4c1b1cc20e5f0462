#pragma once

// Wire form of message 150 (MessageID::RoomAnchors): anchor uploads and downloads between
// a client and the session server, and the server's notice that a room's anchors changed.
// After the identifier byte comes the sub-type (RoomMessageType), then its fields:
//
//   UploadRequest     room ID (int64), anchor name (string), count n (int32, n >= 1), n bytes
//   UploadResponse    success (byte, 0 = failure); on failure: reason (string)
//   DownloadRequest   room ID (int64), anchor name (string)
//   DownloadResponse  success (byte); on success: count n (int32, n >= 0), n bytes;
//                     on failure: reason (string)
//   AnchorsChanged    room ID (int64)
//
// Numbers are big-endian; a string is a 16-bit byte count and the bytes. Messages travel
// with MessagePriority::Low, MessageReliability::ReliableOrdered, MessageChannel::Rooms.
// Both ends write and read through these functions, so they cannot drift apart.

#include <string>

#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/RoomMessageType.h"
#include "Public/XString.h"

namespace Korvix
{

// One received message 150. Fields that its sub-type does not carry keep their defaults.
struct RoomMessage
{
    // The sub-type byte as received; a RoomMessageType when the message is valid.
    unsigned char m_type = 0;
    long long m_roomID = -1;
    std::string m_anchorName;
    bool m_success = false;
    std::string m_reason;
    // The anchor bytes of an upload request or a successful download response. They are
    // the last field and stay inside the received message: valid while its reader is,
    // i.e. during the receiving callback only. Copy them to keep them.
    const unsigned char* m_data = nullptr;
    unsigned int m_dataSize = 0;
};

enum class RoomMessageStatus
{
    Valid,
    // Too short for its sub-type, or a byte count that is negative, zero on an upload, or
    // larger than the bytes that follow. Nothing in `out` may be acted on.
    Malformed,
    // A sub-type byte this version does not know; only m_type is set.
    UnknownType,
};

// Parses the rest of a message 150 from a reader that stands after the identifier byte.
// Every count is checked against the bytes actually present before it is used, and no
// memory is allocated for the anchor bytes. Bytes after the last field are ignored.
// On a malformed message the reader is marked failed.
RoomMessageStatus ReadRoomMessage(NetworkInMessage& in, RoomMessage& out);

// An anchor name becomes the name of an element in the shared tree, so it must be one
// non-empty path component: no '/' (element GUIDs hash the path, and such a name would
// alias another element).
bool IsValidAnchorName(const std::string& name);

// Writers append the sub-type and its fields to a message whose identifier byte is already
// written (NetworkConnection::CreateMessage(MessageID::RoomAnchors)).

// `size` bytes from `data`; callers send only uploads of at least one byte.
void WriteUploadRequest(NetworkOutMessage& msg, long long roomID, const ref_ptr<XString>& anchorName,
                        const unsigned char* data, int size);
// The reason is written only on failure.
void WriteUploadResponse(NetworkOutMessage& msg, bool success, const std::string& reason);
void WriteDownloadRequest(NetworkOutMessage& msg, long long roomID, const ref_ptr<XString>& anchorName);
// On success the count and `size` bytes from `data`; on failure only the reason.
void WriteDownloadResponse(NetworkOutMessage& msg, bool success, const unsigned char* data, unsigned int size,
                           const std::string& reason);
void WriteAnchorsChanged(NetworkOutMessage& msg, long long roomID);

} // namespace Korvix
