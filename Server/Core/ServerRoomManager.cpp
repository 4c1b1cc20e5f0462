/*
 * Keeps one session's rooms in step with its sync tree and answers anchor requests from the
 * session's connections. Tree notifications file rooms in m_rooms and take them out; messages look
 * a room up there by ID, then store or fetch anchor bytes. Closing has two steps: CloseRoom moves
 * a room from m_rooms to m_closedRooms, and ReleaseClosedRooms drops the references later. The
 * notification paths leave the second step to OnSyncChangesEnd, while OnUserLeft runs it itself.
 * Nothing here takes a lock, so all calls must come from the same thread.
 */
#include "Server/Core/ServerRoomManager.h"

#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

const char* const ServerRoomManager::kRoomNotFound = "Room not found";
const char* const ServerRoomManager::kAnchorNameNotFound = "Anchor name not found";
const char* const ServerRoomManager::kInvalidAnchorName = "Invalid anchor name";
const char* const ServerRoomManager::kAnchorNotStored = "Anchor could not be stored";

ServerRoomManager::ServerRoomManager(const ref_ptr<Sync::SyncManager>& internalSyncManager)
{
    KVX_ASSERT(internalSyncManager);
    const ref_ptr<ObjectElement> root = internalSyncManager->GetRootObject();
    const ref_ptr<XString> name(new XString("RoomMgr"));

    // Every client creates the same element; its GUID comes from the path, so all the
    // copies are one element for the sync engine.
    m_element = ObjectElement::Cast(root->GetElement(name));
    if (!m_element)
    {
        m_element = root->CreateObjectElement(name, new XString("RoomManager"), nullptr);
    }
    KVX_ASSERT(m_element);

    m_element->AddListener(this);
    // OnSyncChangesEnd arrives through this registration. Without it, a room closed during a
    // notification leaves m_rooms but waits in m_closedRooms until the next OnUserLeft or the
    // destructor.
    if (!internalSyncManager->RegisterListener(this))
    {
        KVX_LOG_ERROR("Room manager could not listen to the internal sync manager: emptied rooms stay open");
    }
}

ServerRoomManager::~ServerRoomManager()
{
    // The rooms go with the members, removing their elements from the tree; the listener
    // bases then end every registration.
}

void ServerRoomManager::AddConnection(const ref_ptr<NetworkConnection>& connection)
{
    if (!connection)
    {
        return;
    }
    const unsigned long long guid = connection->GetConnectionGUID();
    // The old connection stops delivering here before the new one starts. Adding the same
    // connection twice therefore ends with one registration, not two.
    const auto existing = m_connections.find(guid);
    if (existing != m_connections.end())
    {
        existing->second->RemoveListener(MessageID::RoomAnchors, this);
    }
    connection->AddListener(MessageID::RoomAnchors, this);
    m_connections[guid] = connection;
}

void ServerRoomManager::RemoveConnection(const ref_ptr<NetworkConnection>& connection)
{
    if (!connection)
    {
        return;
    }
    const auto found = m_connections.find(connection->GetConnectionGUID());
    if (found == m_connections.end())
    {
        return;
    }
    // The listener comes off the stored connection, which is the one AddConnection registered on;
    // the argument serves only to look up the GUID.
    found->second->RemoveListener(MessageID::RoomAnchors, this);
    m_connections.erase(found);
}

void ServerRoomManager::OnUserLeft(int userID)
{
    // CloseRoom erases from m_rooms, which would break the loop below, so the IDs are gathered
    // first. With user 7 alone in room 3 and sharing room 5 with user 8, both rooms lose the entry
    // but only 3 is gathered.
    std::vector<long long> emptied;
    for (const auto& entry : m_rooms)
    {
        // RemoveUser has to stay first in the condition: it must run for kept-open rooms too, and
        // its false result spares a room that was already empty before this user left.
        const ref_ptr<ServerRoom>& room = entry.second;
        // Our own removal raises no OnRoomEmpty (a participant does not hear its own
        // changes), so the rooms it empties are closed here.
        if (room->RemoveUser(userID) && room->IsEmpty() && !room->GetKeepOpen())
        {
            emptied.push_back(entry.first);
        }
    }
    for (long long roomID : emptied)
    {
        const auto found = m_rooms.find(roomID);
        if (found != m_rooms.end())
        {
            CloseRoom(found);
        }
    }
    ReleaseClosedRooms();
}

void ServerRoomManager::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    RoomMessage request;
    switch (ReadRoomMessage(message, request))
    {
    case RoomMessageStatus::Valid:
        break;
    case RoomMessageStatus::UnknownType:
        KVX_LOG_WARNING("Dropped a room message of unknown type %u", static_cast<unsigned int>(request.m_type));
        return;
    case RoomMessageStatus::Malformed:
        KVX_LOG_WARNING("Dropped a malformed room message of type %u", static_cast<unsigned int>(request.m_type));
        return;
    }

    switch (request.m_type)
    {
    case RoomMessageType::UploadRequest:
        OnUploadRequest(connection, request);
        break;
    case RoomMessageType::DownloadRequest:
        OnDownloadRequest(connection, request);
        break;
    default:
        // Replies and notices travel to clients only; the server ignores them.
        break;
    }
}

void ServerRoomManager::OnUploadRequest(const ref_ptr<NetworkConnection>& connection, const RoomMessage& request)
{
    const auto found = m_rooms.find(request.m_roomID);
    if (found == m_rooms.end())
    {
        SendUploadReply(connection, false, kRoomNotFound);
        return;
    }
    if (!IsValidAnchorName(request.m_anchorName))
    {
        KVX_LOG_WARNING("Refused an anchor upload to room %lli: the anchor name is empty or contains '/'",
                        request.m_roomID);
        SendUploadReply(connection, false, kInvalidAnchorName);
        return;
    }

    // The one copy of the bytes: the store keeps this buffer and replies share it.
    const std::shared_ptr<Buffer> data = std::make_shared<Buffer>(request.m_data, request.m_dataSize);
    if (!found->second->SetAnchor(request.m_anchorName, data))
    {
        SendUploadReply(connection, false, kAnchorNotStored);
        return;
    }

    // The uploader gets this reply and no change notice; the others get the notice. Each failure
    // above returns earlier, so peers hear only about anchors that were stored.
    SendUploadReply(connection, true, std::string());
    SendAnchorsChanged(connection, request.m_roomID);
}

void ServerRoomManager::OnDownloadRequest(const ref_ptr<NetworkConnection>& connection, const RoomMessage& request)
{
    const auto found = m_rooms.find(request.m_roomID);
    if (found == m_rooms.end())
    {
        SendDownloadReply(connection, false, nullptr, kRoomNotFound);
        return;
    }
    if (!IsValidAnchorName(request.m_anchorName))
    {
        // Nothing can be stored under such a name.
        KVX_LOG_WARNING("Refused an anchor download from room %lli: the anchor name is empty or contains '/'",
                        request.m_roomID);
        // The client gets the same reason as for an unknown name, whereas an upload under such a
        // name is told that the name is invalid.
        SendDownloadReply(connection, false, nullptr, kAnchorNameNotFound);
        return;
    }

    const std::shared_ptr<Buffer> data = found->second->GetAnchor(request.m_anchorName);
    if (!data)
    {
        SendDownloadReply(connection, false, nullptr, kAnchorNameNotFound);
        return;
    }
    SendDownloadReply(connection, true, data, std::string());
}

void ServerRoomManager::SendUploadReply(const ref_ptr<NetworkConnection>& connection, bool success,
                                        const std::string& reason)
{
    const ref_ptr<NetworkOutMessage> msg = connection->CreateMessage(MessageID::RoomAnchors);
    WriteUploadResponse(*msg, success, reason);
    connection->Send(msg, MessagePriority::Low, MessageReliability::ReliableOrdered, MessageChannel::Rooms, true);
}

void ServerRoomManager::SendDownloadReply(const ref_ptr<NetworkConnection>& connection, bool success,
                                          const std::shared_ptr<Buffer>& data, const std::string& reason)
{
    const ref_ptr<NetworkOutMessage> msg = connection->CreateMessage(MessageID::RoomAnchors);
    if (success && data)
    {
        WriteDownloadResponse(*msg, true, data->GetData(), data->GetSize(), reason);
    }
    else
    {
        WriteDownloadResponse(*msg, false, nullptr, 0, reason);
    }
    connection->Send(msg, MessagePriority::Low, MessageReliability::ReliableOrdered, MessageChannel::Rooms, true);
}

void ServerRoomManager::SendAnchorsChanged(const ref_ptr<NetworkConnection>& uploader, long long roomID)
{
    // One message serves all the receivers, so each Send passes false as its last argument and the
    // message is returned once, after the loop, to the connection that created it.
    const ref_ptr<NetworkOutMessage> msg = uploader->CreateMessage(MessageID::RoomAnchors);
    WriteAnchorsChanged(*msg, roomID);
    const unsigned long long uploaderGuid = uploader->GetConnectionGUID();
    for (const auto& entry : m_connections)
    {
        if (entry.first != uploaderGuid && entry.second->IsConnected())
        {
            entry.second->Send(msg, MessagePriority::Low, MessageReliability::ReliableOrdered,
                               MessageChannel::Rooms, false);
        }
    }
    uploader->ReturnMessage(msg);
}

void ServerRoomManager::OnElementAdded(const ref_ptr<Element>& element)
{
    const ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
    if (!object || object->GetObjectType()->GetString() != "Room")
    {
        return;
    }

    const ref_ptr<ServerRoom> room(new ServerRoom(this));
    // Binding comes before GetID, because the ID is read from the members that are bound to the
    // element.
    room->BindRemote(element);
    // A client's room arrives with its children in the same batch, so its ID is known.
    const long long roomID = room->GetID();
    const auto existing = m_rooms.find(roomID);
    // The newest room wins an ID. If room 7 is filed and another element arrives with ID 7, the
    // first is queued for release and the second takes the key.
    if (existing != m_rooms.end())
    {
        CloseRoom(existing);
    }
    m_rooms[roomID] = room;
}

void ServerRoomManager::OnElementDeleted(const ref_ptr<Element>& element)
{
    if (!element)
    {
        return;
    }
    // The map is keyed by room ID, not by element GUID, hence the walk. A room that was closed
    // earlier is no longer in the map, so its deletion changes nothing here.
    const long long guid = element->GetGUID();
    for (auto it = m_rooms.begin(); it != m_rooms.end(); ++it)
    {
        if (it->second->GetGUID() == guid)
        {
            CloseRoom(it);
            return;
        }
    }
}

void ServerRoomManager::OnRoomEmpty(const ref_ptr<ServerRoom>& room)
{
    if (!room || room->GetKeepOpen())
    {
        return;
    }
    // By identity: a peer may have changed the room's "ID" since it was filed, and a room
    // replaced under its ID is no longer the one filed there.
    for (auto it = m_rooms.begin(); it != m_rooms.end(); ++it)
    {
        if (it->second == room)
        {
            CloseRoom(it);
            return;
        }
    }
}

void ServerRoomManager::OnSyncChangesEnd()
{
    ReleaseClosedRooms();
}

void ServerRoomManager::CloseRoom(RoomMap::iterator room)
{
    // The queue takes its reference before the map drops its own, so the room outlives this call.
    // The erase invalidates the iterator: callers must not advance it afterwards.
    m_closedRooms.push_back(room->second);
    m_rooms.erase(room);
}

void ServerRoomManager::ReleaseClosedRooms()
{
    // Swapping first leaves m_closedRooms empty while the rooms are being destroyed. A room queued
    // during that time lands in the member, not in the vector being cleared, and waits for the
    // next call.
    std::vector<ref_ptr<ServerRoom>> closed;
    closed.swap(m_closedRooms);
    closed.clear();
}

} // namespace Korvix
