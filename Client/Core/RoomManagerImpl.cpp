#include "Client/Core/RoomManagerImpl.h"

#include <algorithm>
#include <string>

#include "Private/ClientContext/ClientContext.h"
#include "Private/Transport/ReliableUdp/RakNetTypes.h"
#include "Private/Rooms/RoomMessage.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"
#include "Public/Profile.h"

namespace Korvix
{

namespace
{

const char kRoomManagerElementName[] = "RoomMgr";
const char kRoomManagerObjectType[] = "RoomManager";
const char kRoomObjectType[] = "Room";

// Bytes of an upload request besides the name and the anchor: identifier, sub-type, room
// ID, the name's length and the byte count; and room for the tunnel frame around it.
const unsigned int kUploadFraming = 1 + 1 + 8 + 2 + 4;
const unsigned int kTunnelAllowance = 64;

bool SendRoomMessage(const ref_ptr<NetworkConnection>& connection, const ref_ptr<NetworkOutMessage>& message)
{
    return connection->Send(message, MessagePriority::Low, MessageReliability::ReliableOrdered,
                            MessageChannel::Rooms, true);
}

} // namespace

RoomManagerImpl::RoomManagerImpl(const ref_ptr<const ClientContext>& context)
    : m_context(context)
    , m_internalSyncManager(context->GetInternalSyncManager())
    , m_sessionConnection(context->GetSessionConnection())
    , m_localUser(context->GetLocalUser())
    , m_listeners(RoomImpl::Listeners::Create())
    , m_uploadPending(false)
{
    Initialize();
}

RoomManagerImpl::RoomManagerImpl(const ref_ptr<Sync::SyncManager>& internalSyncManager,
                                 const ref_ptr<NetworkConnection>& sessionConnection, const ref_ptr<User>& localUser)
    : m_internalSyncManager(internalSyncManager)
    , m_sessionConnection(sessionConnection)
    , m_localUser(localUser)
    , m_listeners(RoomImpl::Listeners::Create())
    , m_uploadPending(false)
{
    Initialize();
}

RoomManagerImpl::~RoomManagerImpl()
{
    // The members go, then the listener bases undo their registrations on "RoomMgr" and
    // the session connection. A room still bound takes its elements out of the local tree
    // as it goes (its own rule); nothing sends them anywhere once the client is going.
    // Listeners still registered are let go with the manager: a room that outlives it
    // tells nobody.
    m_listeners->RemoveAllListeners();
}

void RoomManagerImpl::Initialize()
{
    KVX_ASSERT(m_internalSyncManager);
    KVX_ASSERT(m_sessionConnection);
    KVX_ASSERT(m_localUser);

    // Every client and the server create "RoomMgr" under the root; the GUID comes from the
    // path, so all of them are one element. A tree that has it already (from an earlier
    // manager of the same tree) keeps it.
    const ref_ptr<ObjectElement> root = m_internalSyncManager->GetRootObject();
    const ref_ptr<XString> name(new XString(kRoomManagerElementName));
    m_element = ObjectElement::Cast(root->GetElement(name));
    if (!m_element)
    {
        m_element = root->CreateObjectElement(name, new XString(kRoomManagerObjectType), nullptr);
    }
    KVX_ASSERT(m_element);

    m_element->AddListener(this);
    m_sessionConnection->AddListener(MessageID::RoomAnchors, this);
}

void RoomManagerImpl::AddListener(RoomManagerListener* listener)
{
    m_listeners->AddListener(listener);
}

void RoomManagerImpl::RemoveListener(RoomManagerListener* listener)
{
    m_listeners->RemoveListener(listener);
}

int RoomManagerImpl::GetRoomCount()
{
    return static_cast<int>(m_rooms.size());
}

ref_ptr<Room> RoomManagerImpl::GetRoom(int index)
{
    if (index < 0 || index >= static_cast<int>(m_rooms.size()))
    {
        KVX_LOG_ERROR("Tried to access room at invalid index %i", index);
        return nullptr;
    }
    return m_rooms[index];
}

ref_ptr<Room> RoomManagerImpl::GetCurrentRoom()
{
    return m_currentRoom;
}

ref_ptr<Room> RoomManagerImpl::CreateRoom(const ref_ptr<XString>& roomName, long long roomID, bool keepOpen)
{
    // A listener may release the last reference to this manager.
    const ref_ptr<RoomManagerImpl> self(this);
    // The user leaves the current room even when the creation then fails.
    LeaveRoom();

    if (FindRoom(roomID))
    {
        KVX_LOG_ERROR("Failed to create room with ID %lli: a room with that ID already exists", roomID);
        return nullptr;
    }

    const ref_ptr<RoomImpl> room(new RoomImpl(m_listeners, roomName, roomID, keepOpen));
    if (!room->BindLocal(m_element, "Room" + std::to_string(roomID), nullptr))
    {
        return nullptr;
    }
    m_rooms.push_back(room);
    m_listeners->NotifyListeners(&RoomManagerListener::OnRoomAdded, ref_ptr<Room>(room));

    m_currentRoom = room;
    const int userID = LocalUserID();
    room->GetUserArray().Insert(0, userID);
    // The tree tells only of peers' changes: the local user's entry is announced here.
    m_listeners->NotifyListeners(&RoomManagerListener::OnUserJoinedRoom, ref_ptr<Room>(room), userID);
    return room;
}

bool RoomManagerImpl::JoinRoom(const ref_ptr<Room>& room)
{
    // A listener may release the last reference to this manager.
    const ref_ptr<RoomManagerImpl> self(this);
    if (static_cast<Room*>(m_currentRoom.get()) == room.get())
    {
        KVX_LOG_WARNING("Trying to join a room that you are already in");
        return false;
    }

    LeaveRoom();

    ref_ptr<RoomImpl> found;
    for (const ref_ptr<RoomImpl>& known : m_rooms)
    {
        if (static_cast<Room*>(known.get()) == room.get())
        {
            found = known;
            break;
        }
    }
    if (!found)
    {
        KVX_LOG_ERROR("Attempting to join an invalid room");
        return false;
    }

    m_currentRoom = found;
    const int userID = LocalUserID();
    SyncArray& users = found->GetUserArray();
    users.Insert(users.GetCount(), userID);
    m_listeners->NotifyListeners(&RoomManagerListener::OnUserJoinedRoom, ref_ptr<Room>(found), userID);
    return true;
}

bool RoomManagerImpl::LeaveRoom()
{
    // A listener may release the last reference to this manager.
    const ref_ptr<RoomManagerImpl> self(this);
    // A reply that arrives for it later is ignored.
    m_currentDownload = nullptr;

    if (!m_currentRoom)
    {
        return false;
    }

    const ref_ptr<RoomImpl> room(m_currentRoom);
    const int userID = LocalUserID();
    SyncArray& users = room->GetUserArray();
    for (int i = 0; i < users.GetCount(); ++i)
    {
        if (users.Get(i) == userID)
        {
            users.Remove(i);
            m_listeners->NotifyListeners(&RoomManagerListener::OnUserLeftRoom, ref_ptr<Room>(room), userID);
            break;
        }
    }

    if (m_currentRoom == room)
    {
        m_currentRoom = nullptr;
    }

    // While connected, the server closes a room that empties (unless it is kept open) and
    // its deletion arrives through the tree. Without a server nobody else will.
    if (!m_sessionConnection->IsConnected() && !room->GetKeepOpen())
    {
        const ref_ptr<RoomImpl> listed = FindRoom(room->GetID());
        if (listed)
        {
            RemoveRoom(listed);
            m_listeners->NotifyListeners(&RoomManagerListener::OnRoomClosed, ref_ptr<Room>(listed));
        }
    }
    return true;
}

bool RoomManagerImpl::DownloadAnchor(const ref_ptr<Room>& room, const ref_ptr<XString>& anchorName)
{
    if (m_currentDownload)
    {
        KVX_LOG_ERROR("Anchor download already in progress");
        return false;
    }
    if (!room)
    {
        KVX_LOG_ERROR("Null room passed to DownloadAnchor");
        return false;
    }

    const ref_ptr<AnchorDownloadRequestImpl> request(new AnchorDownloadRequestImpl(anchorName, room));
    m_currentDownload = request;

    ref_ptr<NetworkOutMessage> message = m_sessionConnection->CreateMessage(MessageID::RoomAnchors);
    WriteDownloadRequest(*message, room->GetID(), anchorName);
    if (!SendRoomMessage(m_sessionConnection, message))
    {
        // No reply can come for a request that never left: it must not block the next one.
        if (m_currentDownload == request)
        {
            m_currentDownload = nullptr;
        }
        return false;
    }
    return true;
}

unsigned int RoomManagerImpl::GetMaxAnchorSize(const ref_ptr<XString>& anchorName)
{
    // A name is written with a 16-bit length: at most 65,535 bytes of it travel.
    const unsigned int nameSize =
        anchorName ? static_cast<unsigned int>(std::min<size_t>(anchorName->GetLength(), 65535)) : 0;
    return RakNet::kMaximumMessageSize - kUploadFraming - kTunnelAllowance - nameSize;
}

bool RoomManagerImpl::UploadAnchor(const ref_ptr<Room>& room, const ref_ptr<XString>& anchorName,
                                   const unsigned char* data, int size)
{
    if (data == nullptr)
    {
        KVX_LOG_ERROR("Anchor data passed to UploadAnchor is invalid");
        return false;
    }
    if (size <= 0)
    {
        KVX_LOG_ERROR("Anchor data saize passed to UploadAnchor is invalid");
        return false;
    }
    if (m_uploadPending)
    {
        KVX_LOG_ERROR("Anchor upload already in progress");
        return false;
    }
    if (!m_sessionConnection->IsConnected())
    {
        KVX_LOG_ERROR("Cannot upload anchors when not joined to a session");
        return false;
    }
    if (!room)
    {
        KVX_LOG_ERROR("Null room passed to UploadAnchor");
        return false;
    }
    // The transport refuses a larger message; the upload would then wait for a reply
    // that never comes.
    const unsigned int maxSize = GetMaxAnchorSize(anchorName);
    if (static_cast<unsigned int>(size) > maxSize)
    {
        KVX_LOG_ERROR("Cannot upload an anchor of %i bytes: at most %u bytes fit one message", size, maxSize);
        return false;
    }

    m_uploadPending = true;
    ref_ptr<NetworkOutMessage> message = m_sessionConnection->CreateMessage(MessageID::RoomAnchors);
    WriteUploadRequest(*message, room->GetID(), anchorName, data, size);
    if (!SendRoomMessage(m_sessionConnection, message))
    {
        m_uploadPending = false;
        return false;
    }
    return true;
}

void RoomManagerImpl::OnElementAdded(const ref_ptr<Element>& element)
{
    const ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
    if (!object || !object->GetObjectType() || object->GetObjectType()->GetString() != kRoomObjectType)
    {
        return;
    }

    const ref_ptr<RoomImpl> room(new RoomImpl(m_listeners));
    room->BindRemote(element);
    m_rooms.push_back(room);
    m_listeners->NotifyListeners(&RoomManagerListener::OnRoomAdded, ref_ptr<Room>(room));
}

void RoomManagerImpl::OnElementDeleted(const ref_ptr<Element>& element)
{
    if (!element)
    {
        return;
    }
    const long long guid = element->GetGUID();
    ref_ptr<RoomImpl> room;
    for (const ref_ptr<RoomImpl>& known : m_rooms)
    {
        if (known->GetGUID() == guid)
        {
            room = known;
            break;
        }
    }
    if (!room)
    {
        return;
    }

    // The user is out of a room that no longer exists; no OnUserLeftRoom is raised.
    if (m_currentRoom && m_currentRoom->GetID() == room->GetID())
    {
        m_currentRoom = nullptr;
    }
    RemoveRoom(room);
    m_listeners->NotifyListeners(&RoomManagerListener::OnRoomClosed, ref_ptr<Room>(room));
}

void RoomManagerImpl::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    // Both transfers end without a word: the session's own events tell of the loss.
    m_uploadPending = false;
    m_currentDownload = nullptr;

    // The anchors were the server's; the rooms go unless the user is in one or it is kept
    // open. Walked from the last to the first, over a copy: listeners may change the list.
    const std::vector<ref_ptr<RoomImpl>> rooms(m_rooms);
    for (size_t i = rooms.size(); i-- > 0;)
    {
        const ref_ptr<RoomImpl>& room = rooms[i];
        room->ClearAnchors();
        const bool current = m_currentRoom && m_currentRoom->GetID() == room->GetID();
        if (current || room->GetKeepOpen())
        {
            continue;
        }
        RemoveRoom(room);
        m_listeners->NotifyListeners(&RoomManagerListener::OnRoomClosed, ref_ptr<Room>(room));
    }
}

void RoomManagerImpl::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    RoomMessage parsed;
    const RoomMessageStatus status = ReadRoomMessage(message, parsed);
    if (status == RoomMessageStatus::UnknownType)
    {
        return;
    }
    if (status == RoomMessageStatus::Malformed)
    {
        KVX_LOG_WARNING("Dropped a malformed room message (sub-type %u, %u bytes)",
                        static_cast<unsigned int>(parsed.m_type), message.GetSize());
        return;
    }

    switch (parsed.m_type)
    {
    case RoomMessageType::UploadResponse:
        OnUploadResponse(parsed.m_success, parsed.m_reason);
        break;
    case RoomMessageType::DownloadResponse:
        OnDownloadResponse(parsed.m_success, parsed.m_data, parsed.m_dataSize, parsed.m_reason);
        break;
    case RoomMessageType::AnchorsChanged:
        OnAnchorsChanged(parsed.m_roomID);
        break;
    default:
        // Requests are the server's to read.
        break;
    }
}

void RoomManagerImpl::OnUploadResponse(bool success, const std::string& reason)
{
    // Cleared first, so that a listener can start the next upload.
    m_uploadPending = false;
    const ref_ptr<XString> failureReason = success ? ref_ptr<XString>() : ref_ptr<XString>(new XString(reason));
    m_listeners->NotifyListeners(&RoomManagerListener::OnAnchorUploadComplete, success, failureReason);
}

void RoomManagerImpl::OnDownloadResponse(bool success, const unsigned char* data, unsigned int size,
                                         const std::string& reason)
{
    if (!m_currentDownload)
    {
        return;
    }

    ScopedProfile profile("OnDownloadResponse");
    ref_ptr<XString> failureReason;
    if (success)
    {
        // The bytes go from the message straight into the one buffer the application reads.
        std::shared_ptr<Buffer> buffer(new Buffer(size));
        {
            ScopedProfile readProfile("ReadArray");
            if (size > 0)
            {
                buffer->Set(data, size);
            }
        }
        m_currentDownload->SetData(buffer);
    }
    else
    {
        failureReason = new XString(reason);
    }

    // Taken out first, so that a listener can start the next download.
    const ref_ptr<AnchorDownloadRequest> request(m_currentDownload);
    m_currentDownload = nullptr;

    ScopedProfile notifyProfile("Notify Listeners");
    m_listeners->NotifyListeners(&RoomManagerListener::OnAnchorsDownloaded, success, request, failureReason);
}

void RoomManagerImpl::OnAnchorsChanged(long long roomID)
{
    const ref_ptr<RoomImpl> room = FindRoom(roomID);
    if (room)
    {
        m_listeners->NotifyListeners(&RoomManagerListener::OnAnchorsChanged, ref_ptr<Room>(room));
    }
}

ref_ptr<RoomImpl> RoomManagerImpl::FindRoom(long long roomID) const
{
    for (const ref_ptr<RoomImpl>& room : m_rooms)
    {
        if (room->GetID() == roomID)
        {
            return room;
        }
    }
    return nullptr;
}

int RoomManagerImpl::LocalUserID() const
{
    return m_localUser->GetID();
}

void RoomManagerImpl::RemoveRoom(const ref_ptr<RoomImpl>& room)
{
    const std::vector<ref_ptr<RoomImpl>>::iterator found = std::find(m_rooms.begin(), m_rooms.end(), room);
    if (found != m_rooms.end())
    {
        m_rooms.erase(found);
    }
}

} // namespace Korvix
