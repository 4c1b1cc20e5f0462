#pragma once

#include "Public/AnchorDownloadRequest.h"
#include "Public/RefCounted.h"
#include "Public/Room.h"
#include "Public/RoomManagerListener.h"
#include "Public/XString.h"

namespace Korvix
{

// The rooms of the joined session, as this client sees them. Rooms are objects of the
// internal shared tree under "RoomMgr": every client and the server see the same rooms,
// and the manager turns the tree's changes into room events. The local user creates,
// joins and leaves rooms, and moves anchor blobs to and from the server's store, one
// upload and one download at a time.
//
// Every refusal is logged (an error, or a warning for joining the room one is in) and
// raises no event. Host thread only; listeners are called inside the sharing manager's
// Update, or inside the call that causes the event.
class RoomManager : public AtomicRefCounted
{
public:
    virtual ~RoomManager() {}

    // Null and repeated registrations are ignored.
    virtual void AddListener(RoomManagerListener* listener) = 0;
    virtual void RemoveListener(RoomManagerListener* listener) = 0;

    virtual int GetRoomCount() = 0;
    // Null, with an error line, outside 0 .. GetRoomCount() - 1.
    virtual ref_ptr<Room> GetRoom(int index) = 0;
    // The room the local user is in, or null.
    virtual ref_ptr<Room> GetCurrentRoom() = 0;

    // Leaves the current room, then creates a room with the local user as its one user
    // and makes it current. Null when a known room has the ID already.
    virtual ref_ptr<Room> CreateRoom(const ref_ptr<XString>& roomName, long long roomID, bool keepOpen) = 0;
    // Leaves the current room, then enters `room`, which must be one of the known rooms.
    virtual bool JoinRoom(const ref_ptr<Room>& room) = 0;
    // Takes the local user out of the current room; false when there is none. Also drops
    // a download in progress, whose reply is then ignored.
    virtual bool LeaveRoom() = 0;

    // Asks the server for the anchor's bytes; the answer comes as OnAnchorsDownloaded.
    // False while another download is pending.
    virtual bool DownloadAnchor(const ref_ptr<Room>& room, const ref_ptr<XString>& anchorName) = 0;
    // Sends `size` bytes (copied at once) to be stored under the name in the room; the
    // answer comes as OnAnchorUploadComplete. False while another upload is pending, while
    // no session is joined, and for data that no message could carry.
    virtual bool UploadAnchor(const ref_ptr<Room>& room, const ref_ptr<XString>& anchorName,
                              const unsigned char* data, int size) = 0;
};

} // namespace Korvix
