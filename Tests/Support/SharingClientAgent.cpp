/*
 * Drives one sharing client by text commands and keeps a text log of what happens to it. Execute
 * turns a command into calls on the sharing manager; later results arrive through listeners while
 * Update or PumpUntil keeps the client running. The listeners and recorder hooks end in Record,
 * which appends to m_events in the order things were raised, and the query methods search that
 * list. Shutdown drops the manager, so commands and updates must come before it: they use
 * m_manager without a null check.
 */
#include "Support/SharingClientAgent.h"

#include <sstream>
#include <thread>

#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"
#include "Public/IntElement.h"
#include "Public/MessageTypes.h"
#include "Public/Room.h"

namespace Korvix
{
namespace Test
{

// Builds repeatable test data, so two processes given the same size and seed get the same bytes
// without exchanging them. Size 3 with seed 1 gives 59, 190 and 65, the last being 321 cut to a
// byte.
std::vector<unsigned char> AgentAnchorBytes(size_t size, unsigned int seed)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
    {
        // The product alone repeats every 256 bytes. The shifted term adds one more for each 512
        // bytes, so a block that is lost or swapped with a nearby one changes the content.
        bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9) + seed * 59);
    }
    return bytes;
}

// 32-bit FNV-1a: each byte is mixed in before the multiplication, so order matters, and the
// unsigned product wraps by design. Empty data returns the starting value.
unsigned int AgentHash(const unsigned char* data, size_t size)
{
    unsigned int hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
    {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash;
}

SharingClientAgent::SharingClientAgent(const ref_ptr<ClientConfig>& config, FILE* echo)
    : m_echo(echo), m_sessionManagerEvents(m_sessionEvents), m_treeListener(*this), m_pairingRecorder(*this),
      m_presenceRecorder(*this), m_pairedRecorder(*this)
{
    // The hooks are set before the manager exists and before the listeners are added, so no event
    // can reach a recorder that has no hook yet.
    m_sessionManagerEvents.m_hook = [this](const std::string& text) {
        Record(text);
        // Every session the client hears of is watched from then on.
        const std::string::size_type colon = text.find(':');
        // "added:alpha" splits into "added" and "alpha". A text without a colon, such as
        // "serverConnected", is taken whole as the kind. Only the first colon counts, so a session
        // name may contain more.
        const std::string kind = text.substr(0, colon);
        if (kind == "added" || kind == "createSucceeded")
        {
            WatchSession(text.substr(colon + 1));
        }
    };
    m_roomEvents.m_hook = [this](const std::string& text) {
        Record("room:" + text);
        // A search limited to position 0 is a prefix test. For a matching download the bytes are
        // copied out and logged as a hash, which a test can compare with AgentHash over the
        // AgentAnchorBytes that were uploaded.
        if (text.rfind("downloaded:1:", 0) == 0 && m_roomEvents.m_lastDownload)
        {
            const ref_ptr<AnchorDownloadRequest>& request = m_roomEvents.m_lastDownload;
            std::vector<unsigned char> data(static_cast<size_t>(request->GetDataSize()));
            if (!data.empty() && request->GetData(data.data(), static_cast<int>(data.size())))
            {
                Record("room:anchorHash:" + request->GetAnchorName()->GetString() + ":" +
                       std::to_string(AgentHash(data.data(), data.size())));
            }
        }
    };

    m_manager = SharingManager::Create(config);
    // The session manager can be null, so it is checked here, in FindSession and in the commands
    // that use it directly.
    if (m_manager->GetSessionManager())
    {
        m_manager->GetSessionManager()->AddListener(&m_sessionManagerEvents);
    }
    m_manager->GetRoomManager()->AddListener(&m_roomEvents);
    m_manager->GetRootSyncObject()->AddListener(&m_treeListener);
    m_manager->GetUserPresenceManager()->AddListener(&m_presenceRecorder);
    m_manager->GetPairedConnection()->AddListener(MessageID::ConnectionEvents, &m_pairedRecorder);
}

SharingClientAgent::~SharingClientAgent()
{
    Shutdown();
}

// May be called more than once: the destructor calls it again, and a null manager skips the
// listener removal.
void SharingClientAgent::Shutdown()
{
    if (m_manager)
    {
        m_manager->GetPairedConnection()->RemoveListener(MessageID::ConnectionEvents, &m_pairedRecorder);
    }
    m_manager = nullptr;
}

void SharingClientAgent::Update()
{
    m_manager->Update();
    if (m_receiveAgain)
    {
        // Cleared before the command runs, so one loss leads to one attempt. The command carries
        // no port, so it listens on kPairingPort.
        m_receiveAgain = false;
        Execute("pair-receive");
    }
}

// Updates the others first, then this client, then tests the condition. The deadline is checked
// last, so even a zero timeout gives one full round and one test.
bool SharingClientAgent::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                                   std::initializer_list<IUpdateable*> others, std::chrono::milliseconds wait)
{
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        for (IUpdateable* other : others)
        {
            other->Update();
        }
        Update();
        if (done())
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        m_manager->WaitUntilUpdateDue(static_cast<unsigned int>(wait.count()));
    }
}

// Returns whether the command was accepted, not whether its effect has arrived; that shows up as
// later events. Words are split at white space, so names cannot contain spaces. An unknown verb,
// or a session command without a session manager, leaves done false.
bool SharingClientAgent::Execute(const std::string& command)
{
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    bool done = false;

    const ref_ptr<SessionManager>& sessions = m_manager->GetSessionManager();
    const ref_ptr<RoomManager>& rooms = m_manager->GetRoomManager();
    // Returns null for an unknown ID, and the callers hand that null on to the room manager.
    const auto findRoom = [&](long long roomID) -> ref_ptr<Room> {
        for (int i = 0; i < rooms->GetRoomCount(); ++i)
        {
            const ref_ptr<Room> room = rooms->GetRoom(i);
            if (room->GetID() == roomID)
            {
                return room;
            }
        }
        return nullptr;
    };

    if (verb == "create-session" && sessions)
    {
        std::string name;
        words >> name;
        done = sessions->CreateSession(new XString(name), SessionType::TRANSIENT);
    }
    else if (verb == "join")
    {
        std::string name;
        words >> name;
        const ref_ptr<Session> session = FindSession(name);
        done = session && session->Join();
    }
    else if (verb == "leave" && sessions)
    {
        const ref_ptr<Session> session = sessions->GetCurrentSession();
        if (session)
        {
            session->Leave();
            done = true;
        }
    }
    else if (verb == "set-int")
    {
        std::string name;
        int value = 0;
        words >> name >> value;
        const ref_ptr<ObjectElement> root = m_manager->GetRootSyncObject();
        // The first "set-int score 5" creates the element with 5; once it exists, the same command
        // sets its value.
        const ref_ptr<IntElement> element = IntElement::Cast(root->GetElement(new XString(name)));
        if (element)
        {
            element->SetValue(value);
            done = true;
        }
        else
        {
            done = static_cast<bool>(root->CreateIntElement(new XString(name), value));
        }
    }
    else if (verb == "rename")
    {
        std::string name;
        words >> name;
        m_manager->SetUserName(new XString(name));
        // A secondary's user takes the name only when its primary answers.
        done = !Impl().GetClientContext()->IsPrimaryClient() ||
               m_manager->GetLocalUser()->GetName()->GetString() == name;
    }
    else if (verb == "create-room")
    {
        long long roomID = 0;
        int keepOpen = 0;
        // "create-room 12 1" makes "Room 12" and keeps it open. A missing second number leaves
        // keepOpen at 0.
        words >> roomID >> keepOpen;
        const ref_ptr<XString> name(new XString("Room " + std::to_string(roomID)));
        done = static_cast<bool>(rooms->CreateRoom(name, roomID, keepOpen != 0));
    }
    else if (verb == "join-room")
    {
        long long roomID = 0;
        words >> roomID;
        done = rooms->JoinRoom(findRoom(roomID));
    }
    else if (verb == "leave-room")
    {
        done = rooms->LeaveRoom();
    }
    else if (verb == "upload")
    {
        long long roomID = 0;
        std::string anchor;
        size_t size = 0;
        unsigned int seed = 0;
        words >> roomID >> anchor >> size >> seed;
        const std::vector<unsigned char> bytes = AgentAnchorBytes(size, seed);
        done = rooms->UploadAnchor(findRoom(roomID), new XString(anchor), bytes.data(), static_cast<int>(bytes.size()));
    }
    else if (verb == "download")
    {
        long long roomID = 0;
        std::string anchor;
        words >> roomID >> anchor;
        done = rooms->DownloadAnchor(findRoom(roomID), new XString(anchor));
    }
    else if (verb == "mute")
    {
        int muted = 0;
        words >> muted;
        m_manager->GetUserPresenceManager()->SetMuteState(muted != 0);
        done = true;
    }
    else if (verb == "pair-receive")
    {
        unsigned short port = kPairingPort;
        // A failed read can overwrite the port: "abc" stores 0 and 70000 stores 65535. The default
        // is therefore assigned again.
        if (!(words >> port))
        {
            port = kPairingPort;
        }
        // Both conditions must hold, so "pairing:listening" is logged only while pairing is really
        // under way.
        done = m_manager->GetPairingManager()->BeginPairing(new DirectPairReceiver(port), &m_pairingRecorder) ==
                   PairingResult::Success &&
               m_manager->GetPairingManager()->IsPairing();
        if (done)
        {
            Record("pairing:listening");
        }
    }
    else if (verb == "receive-on-loss")
    {
        // Only sets a flag, which acts when the paired connection is lost. No command clears it.
        m_receiveOnLoss = true;
        done = true;
    }
    else if (verb == "pair-connect")
    {
        std::string address;
        unsigned short port = kPairingPort;
        words >> address;
        if (!(words >> port))
        {
            port = kPairingPort;
        }
        done = m_manager->GetPairingManager()->BeginPairing(new DirectPairConnector(new XString(address), port),
                                                            &m_pairingRecorder) == PairingResult::Success;
    }
    else if (verb == "broadcast")
    {
        int id = 0;
        int value = 0;
        words >> id >> value;
        const ref_ptr<NetworkConnection> connection = m_manager->GetServerConnection();
        // The message ID is narrowed to one byte below, so 300 would go out as 44 without this
        // range check.
        if (connection->IsConnected() && id > 0 && id < 256)
        {
            const ref_ptr<NetworkOutMessage> message = connection->CreateMessage(static_cast<unsigned char>(id));
            message->Write(value);
            connection->Broadcast(message);
            done = true;
        }
    }
    else if (verb == "report-user")
    {
        Record("user:" + UserText(m_manager->GetLocalUser()));
        done = true;
    }

    if (!done)
    {
        Record("error:" + command);
    }
    return done;
}

// Matches the whole text; use EventsWithPrefix when the tail varies.
bool SharingClientAgent::HasEvent(const std::string& text) const
{
    for (const std::string& event : m_events)
    {
        if (event == text)
        {
            return true;
        }
    }
    return false;
}

std::vector<std::string> SharingClientAgent::EventsSince(size_t from) const
{
    // Clamping keeps the start inside the list. With five events, 3 returns the last two and 9
    // returns none.
    return std::vector<std::string>(m_events.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_events.size())),
                                    m_events.end());
}

std::vector<std::string> SharingClientAgent::EventsWithPrefix(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const std::string& event : m_events)
    {
        // An event shorter than the prefix does not match, and an empty prefix matches every
        // event.
        if (event.compare(0, prefix.size(), prefix) == 0)
        {
            found.push_back(event);
        }
    }
    return found;
}

// Returns the first session with that name, or null if there is none or no session manager.
ref_ptr<Session> SharingClientAgent::FindSession(const std::string& name) const
{
    const ref_ptr<SessionManager>& sessions = m_manager->GetSessionManager();
    if (!sessions)
    {
        return nullptr;
    }
    for (int i = 0; i < sessions->GetSessionCount(); ++i)
    {
        const ref_ptr<Session> session = sessions->GetSession(i);
        if (session->GetName()->GetString() == name)
        {
            return session;
        }
    }
    return nullptr;
}

void SharingClientAgent::Record(const std::string& text)
{
    m_events.push_back(text);
    if (m_echo != nullptr)
    {
        std::fprintf(m_echo, "EVENT %s\n", text.c_str());
        // Flushed per line, so a process reading the output sees each event at once instead of
        // when the buffer fills.
        std::fflush(m_echo);
    }
}

void SharingClientAgent::WatchSession(const std::string& name)
{
    const ref_ptr<Session> session = FindSession(name);
    // Sessions are told apart by object, not by name, because one session can be reported as both
    // added and created. The recorder holds a reference to its session, so a watched address
    // cannot be reused by a new one while the recorder lives.
    if (!session || m_watched.count(session.get()) != 0)
    {
        return;
    }
    m_watched.insert(session.get());
    m_sessionRecorders.emplace_back(new SessionEventRecorder(session, m_sessionEvents));
    // The recorder itself writes only to m_sessionEvents; this hook carries its texts into the
    // agent's log.
    m_sessionRecorders.back()->m_hook = [this](const std::string& text) { Record(text); };
}

// Gives ID, name and mute flag, as in "7:ann:1", or "none" for a null user.
std::string SharingClientAgent::UserText(const ref_ptr<User>& user)
{
    if (!user)
    {
        return "none";
    }
    return std::to_string(user->GetID()) + ":" + user->GetName()->GetString() + ":" +
           (user->GetMuteState() ? "1" : "0");
}

void SharingClientAgent::PairingRecorder::PairingConnectionSucceeded()
{
    m_agent.Record("pairing:succeeded");
}

void SharingClientAgent::PairingRecorder::PairingConnectionFailed(PairingResult result)
{
    m_agent.Record("pairing:failed:" + std::to_string(static_cast<int>(result)));
}

void SharingClientAgent::PairedConnectionRecorder::OnConnected(const ref_ptr<NetworkConnection>&)
{
    m_agent.Record("paired:connected");
}

void SharingClientAgent::PairedConnectionRecorder::OnDisconnected(const ref_ptr<NetworkConnection>&)
{
    m_agent.Record("paired:disconnected");
    // Only noted here. The next check in Update starts pairing, so it does not begin inside this
    // connection callback.
    m_agent.m_receiveAgain = m_agent.m_receiveOnLoss;
}

void SharingClientAgent::PresenceRecorder::OnUserPresenceChanged(const ref_ptr<User>& user)
{
    m_agent.Record("presence:" + UserText(user));
}

// The notice carries only an ID, so the name is looked up in the tree. If the element is not
// found, the value is still logged, as in "tree:int:?=5".
void SharingClientAgent::TreeListener::OnIntElementChanged(long long guid, int value)
{
    const ref_ptr<Element> element = m_agent.m_manager->GetRootSyncObject()->GetElement(guid);
    m_agent.Record("tree:int:" + (element ? element->GetName()->GetString() : std::string("?")) + "=" +
                   std::to_string(value));
}

void SharingClientAgent::TreeListener::OnElementAdded(const ref_ptr<Element>& element)
{
    m_agent.Record("tree:added:" + element->GetName()->GetString());
}

} // namespace Test
} // namespace Korvix
