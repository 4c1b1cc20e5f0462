#pragma once

#include <vector>

#include "Client/Core/AnchorDownloadRequestImpl.h"
#include "Private/Rooms/RoomImpl.h"
#include "Public/ListenerList.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/ObjectElementListener.h"
#include "Public/RoomManager.h"
#include "Public/SyncManager.h"
#include "Public/User.h"

namespace Korvix
{

class ClientContext;

// The client's room manager. It keeps the "RoomMgr" element of the internal tree, makes
// a RoomImpl for every "Room" object a peer adds under it, raises the local user's own
// room events (the tree reports only peers' changes), and carries anchor transfers over
// message 150 on the session connection.
//
// Message 150 and the session connection's loss arrive inside the socket manager's
// update, tree events inside the internal sync manager's update. Host thread only.
class RoomManagerImpl : public RoomManager, public ObjectElementListener, public NetworkConnectionListener
{
public:
    explicit RoomManagerImpl(const ref_ptr<const ClientContext>& context);
    // The same manager over the parts of a client that has no client context (the
    // session clients of the server's end-to-end tests).
    RoomManagerImpl(const ref_ptr<Sync::SyncManager>& internalSyncManager,
                    const ref_ptr<NetworkConnection>& sessionConnection, const ref_ptr<User>& localUser);
    // Does not take the rooms out of the tree.
    ~RoomManagerImpl() override;

    RoomManagerImpl(const RoomManagerImpl&) = delete;
    RoomManagerImpl& operator=(const RoomManagerImpl&) = delete;

    // RoomManager
    void AddListener(RoomManagerListener* listener) override;
    void RemoveListener(RoomManagerListener* listener) override;
    int GetRoomCount() override;
    ref_ptr<Room> GetRoom(int index) override;
    ref_ptr<Room> GetCurrentRoom() override;
    ref_ptr<Room> CreateRoom(const ref_ptr<XString>& roomName, long long roomID, bool keepOpen) override;
    bool JoinRoom(const ref_ptr<Room>& room) override;
    bool LeaveRoom() override;
    bool DownloadAnchor(const ref_ptr<Room>& room, const ref_ptr<XString>& anchorName) override;
    bool UploadAnchor(const ref_ptr<Room>& room, const ref_ptr<XString>& anchorName, const unsigned char* data,
                      int size) override;

    // ObjectElementListener, for "RoomMgr": rooms that peers add and delete.
    void OnElementAdded(const ref_ptr<Element>& element) override;
    void OnElementDeleted(const ref_ptr<Element>& element) override;

    // NetworkConnectionListener, for the session connection.
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

    // The known room with that ID, or null.
    ref_ptr<RoomImpl> FindRoom(long long roomID) const;

    // An anchor upload, with its name and the message framing, must fit one message of
    // the transport, and a secondary's travels inside a tunnel frame: this many bytes of
    // anchor at most.
    static unsigned int GetMaxAnchorSize(const ref_ptr<XString>& anchorName);

private:
    void Initialize();
    int LocalUserID() const;
    void OnUploadResponse(bool success, const std::string& reason);
    void OnDownloadResponse(bool success, const unsigned char* data, unsigned int size, const std::string& reason);
    void OnAnchorsChanged(long long roomID);
    void RemoveRoom(const ref_ptr<RoomImpl>& room);

    ref_ptr<const ClientContext> m_context;
    ref_ptr<Sync::SyncManager> m_internalSyncManager;
    ref_ptr<NetworkConnection> m_sessionConnection;
    ref_ptr<User> m_localUser;
    ref_ptr<RoomImpl::Listeners> m_listeners;
    ref_ptr<ObjectElement> m_element;
    std::vector<ref_ptr<RoomImpl>> m_rooms;
    ref_ptr<RoomImpl> m_currentRoom;
    ref_ptr<AnchorDownloadRequestImpl> m_currentDownload;
    bool m_uploadPending;
};

} // namespace Korvix
