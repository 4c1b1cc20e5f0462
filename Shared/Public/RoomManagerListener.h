#pragma once

#include "Public/Listener.h"
#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

class AnchorDownloadRequest;
class Room;

// Told about the rooms of the joined session. Rooms raise the two user events themselves
// when a peer changes a room's user list, through the same listener list as the room
// manager's own events. Every operation has an empty default.
class RoomManagerListener : public Listener
{
public:
    virtual ~RoomManagerListener() {}

    // A room was created locally or arrived from a peer.
    virtual void OnRoomAdded(const ref_ptr<Room>& room) {}
    // A room is gone: its element was deleted by a peer, or this client dropped it while
    // not connected.
    virtual void OnRoomClosed(const ref_ptr<Room>& room) {}
    virtual void OnUserJoinedRoom(const ref_ptr<Room>& room, int userID) {}
    virtual void OnUserLeftRoom(const ref_ptr<Room>& room, int userID) {}
    // Another client stored an anchor in the room.
    virtual void OnAnchorsChanged(const ref_ptr<Room>& room) {}
    // The reason is null on success.
    virtual void OnAnchorsDownloaded(bool successful, const ref_ptr<AnchorDownloadRequest>& request,
                                     const ref_ptr<XString>& failureReason)
    {
    }
    virtual void OnAnchorUploadComplete(bool successful, const ref_ptr<XString>& failureReason) {}
};

} // namespace Korvix
