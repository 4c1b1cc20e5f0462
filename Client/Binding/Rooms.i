// Rooms of the joined session and their anchors.

%{
#include "Public/AnchorDownloadRequest.h"
#include "Public/Room.h"
#include "Public/RoomManager.h"
#include "Public/RoomManagerListener.h"
%}

%gw_counted(Korvix::Room, Room)
%gw_counted(Korvix::AnchorDownloadRequest, AnchorDownloadRequest)
%gw_counted(Korvix::RoomManager, RoomManager)

%feature("director") Korvix::RoomManagerListener;

%gw_registered_listener(Korvix::RoomManagerListener, RoomManagerListener)

namespace Korvix
{

class Room
{
public:
    virtual ref_ptr<XString> GetName() const = 0;
    virtual long long GetID() const = 0;
    virtual int GetUserCount() const = 0;
    virtual int GetUserID(int index) const = 0;
    virtual bool GetKeepOpen() const = 0;
    virtual void SetKeepOpen(bool keepOpen) = 0;
    virtual int GetAnchorCount() const = 0;
    virtual ref_ptr<XString> GetAnchorName(int index) const = 0;
};

class AnchorDownloadRequest
{
public:
    virtual ref_ptr<XString> GetAnchorName() const = 0;
    virtual ref_ptr<Room> GetRoom() const = 0;
    virtual int GetDataSize() const = 0;
    virtual bool GetData(unsigned char* buffer, int length) const = 0;
};

class RoomManagerListener : public Listener
{
public:
    virtual ~RoomManagerListener();
    virtual void OnRoomAdded(const ref_ptr<Room>& room);
    virtual void OnRoomClosed(const ref_ptr<Room>& room);
    virtual void OnUserJoinedRoom(const ref_ptr<Room>& room, int userID);
    virtual void OnUserLeftRoom(const ref_ptr<Room>& room, int userID);
    virtual void OnAnchorsChanged(const ref_ptr<Room>& room);
    virtual void OnAnchorsDownloaded(bool successful, const ref_ptr<AnchorDownloadRequest>& request,
                                     const ref_ptr<XString>& failureReason);
    virtual void OnAnchorUploadComplete(bool successful, const ref_ptr<XString>& failureReason);
};

class RoomManager
{
public:
    virtual void AddListener(RoomManagerListener* listener) = 0;
    virtual void RemoveListener(RoomManagerListener* listener) = 0;
    virtual int GetRoomCount() = 0;
    virtual ref_ptr<Room> GetRoom(int index) = 0;
    virtual ref_ptr<Room> GetCurrentRoom() = 0;
    virtual ref_ptr<Room> CreateRoom(const ref_ptr<XString>& roomName, long long roomID, bool keepOpen) = 0;
    virtual bool JoinRoom(const ref_ptr<Room>& room) = 0;
    virtual bool LeaveRoom() = 0;
    virtual bool DownloadAnchor(const ref_ptr<Room>& room, const ref_ptr<XString>& anchorName) = 0;
    virtual bool UploadAnchor(const ref_ptr<Room>& room, const ref_ptr<XString>& anchorName,
                              const unsigned char* data, int length) = 0;
};

} // namespace Korvix
