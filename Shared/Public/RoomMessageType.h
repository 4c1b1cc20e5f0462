#pragma once

namespace Korvix
{

// Byte 1 of message 150 (MessageID::RoomAnchors), right after the identifier: what the
// message carries. Clients send the requests, the session server the replies and notices.
struct RoomMessageTypeScope
{
    enum RoomMessageType : unsigned char
    {
        UploadRequest = 0,    // room ID, anchor name, byte count (at least 1), the bytes
        UploadResponse = 1,   // success byte; on failure a reason
        DownloadRequest = 2,  // room ID, anchor name
        DownloadResponse = 3, // success byte; on success byte count and bytes, else a reason
        AnchorsChanged = 4,   // room ID: another client stored an anchor in that room
    };
};
typedef RoomMessageTypeScope::RoomMessageType RoomMessageType;

} // namespace Korvix
