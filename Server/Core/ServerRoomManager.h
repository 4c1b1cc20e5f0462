#pragma once

// One per hosted session: the server's side of rooms and anchors.
//
// It watches the "RoomMgr" element of the session's internal tree (message 149) and keeps
// a ServerRoom for every room element a client creates there; it stores the anchor bytes
// that clients upload into those rooms and serves them back over message 150
// (MessageID::RoomAnchors), telling the session's other connections when a room's anchors
// changed; it takes a departing user out of every room, and closes a room whose user list
// empties unless the room is kept open. Rooms and their anchors live as long as the room:
// for a persistent session that outlives its users, as long as the session.
//
// The session uses it like this, all on its session thread:
//   construction      ServerRoomManager(internalSyncManager), once the internal sync
//                     manager exists;
//   a client joins    AddConnection(primary), AddConnection(secondary tunnel): from then
//                     on message 150 on those connections reaches the manager by itself;
//   a client leaves   RemoveConnection(primary), RemoveConnection(secondary), then
//                     OnUserLeft(userID), before the sync managers drop the client.
//
// The manager registers itself as the internal sync manager's SyncListener: a room that
// empties during a tree notification is released once the batch is over, and the room
// removals then go out with the next internal sync update.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Private/Rooms/RoomMessage.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/ObjectElement.h"
#include "Public/ObjectElementListener.h"
#include "Public/RefCounted.h"
#include "Public/SyncListener.h"
#include "Public/SyncManager.h"
#include "Server/Core/RoomEmptyListener.h"
#include "Server/Core/ServerRoom.h"

namespace Korvix
{

class ServerRoomManager : public AtomicRefCounted,
                          public NetworkConnectionListener,
                          public ObjectElementListener,
                          public RoomEmptyListener,
                          public SyncListener
{
public:
    // Failure reasons sent to clients.
    static const char* const kRoomNotFound;
    static const char* const kAnchorNameNotFound;
    static const char* const kInvalidAnchorName;
    static const char* const kAnchorNotStored;

    explicit ServerRoomManager(const ref_ptr<Sync::SyncManager>& internalSyncManager);
    ~ServerRoomManager() override;

    // Listens on the connection for message 150. A connection with the GUID of one
    // already registered takes its place.
    void AddConnection(const ref_ptr<NetworkConnection>& connection);
    // Stops listening; a connection that was never added changes nothing.
    void RemoveConnection(const ref_ptr<NetworkConnection>& connection);
    // Takes the user's first entry out of every room's user list and closes the rooms
    // that this leaves empty, unless they are kept open.
    void OnUserLeft(int userID);

    // NetworkConnectionListener: message 150 from a registered connection.
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

    // ObjectElementListener: rooms that peers create under, and delete from, "RoomMgr".
    void OnElementAdded(const ref_ptr<Element>& element) override;
    void OnElementDeleted(const ref_ptr<Element>& element) override;

    // RoomEmptyListener
    void OnRoomEmpty(const ref_ptr<ServerRoom>& room) override;

    // SyncListener: the end of a batch of tree notifications.
    void OnSyncChangesEnd() override;

private:
    typedef std::map<long long, ref_ptr<ServerRoom>> RoomMap;

    void OnUploadRequest(const ref_ptr<NetworkConnection>& connection, const RoomMessage& request);
    void OnDownloadRequest(const ref_ptr<NetworkConnection>& connection, const RoomMessage& request);
    void SendUploadReply(const ref_ptr<NetworkConnection>& connection, bool success, const std::string& reason);
    void SendDownloadReply(const ref_ptr<NetworkConnection>& connection, bool success,
                           const std::shared_ptr<Buffer>& data, const std::string& reason);
    // Sub-type 4 to every registered, connected connection but the uploader's.
    void SendAnchorsChanged(const ref_ptr<NetworkConnection>& uploader, long long roomID);

    // Takes the room out of m_rooms; the object is released by ReleaseClosedRooms.
    void CloseRoom(RoomMap::iterator room);
    // Releases the closed rooms, which removes their elements from the tree. Never called
    // from inside a tree notification: a room's own members may be delivering it.
    void ReleaseClosedRooms();

    ref_ptr<ObjectElement> m_element;
    std::map<unsigned long long, ref_ptr<NetworkConnection>> m_connections;
    // Keyed by the room ID read when the room was bound.
    RoomMap m_rooms;
    std::vector<ref_ptr<ServerRoom>> m_closedRooms;
};

} // namespace Korvix
