#pragma once

// Pieces for end-to-end tests of the session server: the real server program run in a
// temporary working directory, and clients that speak the session-list and session
// protocols with the system's own classes, all driven by the test's thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Client/Core/RoomManagerImpl.h"
#include "Private/Rooms/RoomImpl.h"
#include "Private/Rooms/RoomMessage.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Public/IUpdateable.h"
#include "Public/JSONMessage.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/NetworkHandshake.h"
#include "Public/ObjectElement.h"
#include "Public/ObjectElementListener.h"
#include "Public/SyncManager.h"
#include "Public/XSocketManager.h"

namespace Korvix
{
namespace Test
{

typedef std::chrono::steady_clock Clock;

// Polls `done` every 5 ms until it is true (true) or `timeout` has passed (false).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// ---------------------------------------------------------------------------------------
// Processes.

// A wait status in words: "exit status 3", "signal 11 (Segmentation fault)".
std::string DescribeStatus(int status);

// A child process with its standard input on a pipe and its standard output and error in
// one file. It gets SIGKILL when the test process dies; the destructor kills and reaps
// it when it still runs.
class ChildProcess
{
public:
    ChildProcess() {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `arguments` in `workDir`, `environment` added to this
    // process's environment ("NAME=value" entries, each replacing an inherited one of the
    // same name), after ending a process this object started before. False when it could
    // not be started.
    bool Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& workDir,
               const std::string& outputFile, const std::vector<std::string>& environment = {});

    bool IsRunning();
    pid_t GetPid() const { return m_pid; }

    // Writes to the child's standard input.
    void WriteInput(const std::string& text);
    void Signal(int signalNumber);
    // Waits for the child to end; false when it still runs at the deadline.
    bool WaitForExit(std::chrono::milliseconds timeout, int* status = nullptr);
    // SIGKILL and reap, when it still runs.
    void Kill();

private:
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_reaped = false;
    int m_status = 0;
};

// The GatherwellServer program in "-local" mode, in a fresh temporary working directory
// (removed again by the destructor).
class ServerProcess
{
public:
    ServerProcess();
    ~ServerProcess();

    // Starts `program` (GW_SERVER_PROGRAM in a test) and waits until it has created the
    // "Default" session; starts it again when it ends before that because another program
    // held one of the fixed ports, for up to 30 s. While this process simulates a lossy
    // link (LinkSimulator::SetProcessConditions), the server simulates the same one.
    bool Start(const std::string& program, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // The same with more arguments before "-local" ("-key-file PATH", for one).
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    const std::string& GetWorkDir() const { return m_workDir; }
    ChildProcess& Process() { return m_process; }

    // What the program printed so far (every line it logs is printed).
    std::string Output() const;
    // The number of printed lines that contain `fragment`.
    size_t CountLines(const std::string& fragment) const;
    bool WaitForLines(const std::string& fragment, size_t count, std::chrono::milliseconds timeout) const;

    // 'q' on standard input, then waits for the exit.
    bool Quit(std::chrono::milliseconds timeout, int* status = nullptr);

    // Ends a server that still runs with 'q'. Empty when it ended with status 0 (whether
    // on this 'q' or earlier) and printed no sanitizer report; otherwise what went wrong.
    std::string QuitAndCheck(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

private:
    std::string m_workDir;
    std::string m_outputFile;
    ChildProcess m_process;
};

// ---------------------------------------------------------------------------------------
// Clients.

class ClientHost;

// One side of a connection that runs a handshake and then wraps the socket in a
// connection. Host thread only.
class HandshakenConnection
{
public:
    enum class State
    {
        Idle,
        Handshaking,
        Connected,
        Failed,
    };

    explicit HandshakenConnection(ClientHost& host);
    virtual ~HandshakenConnection();

    // The session-list handshake when `sessionList`, the session handshake otherwise.
    void Connect(unsigned short port, bool sessionList, const std::string& address = "127.0.0.1");

    State GetState() const { return m_state; }
    // The handshake completed and the connection has not been lost since.
    bool IsConnected() const { return m_state == State::Connected && m_connection->IsConnected(); }
    const ref_ptr<NetworkConnection>& Connection() const { return m_connection; }
    ClientHost& Host() const { return m_host; }

    // Sends one session-control text.
    void SendJSON(const std::string& text);
    // Sends raw bytes as one message whose first byte is `id`.
    void SendRaw(unsigned char id, const std::vector<unsigned char>& body,
                 MessageChannel channel = MessageChannel::Default,
                 MessagePriority priority = MessagePriority::Medium);

    // Closes the connection with a notice to the server.
    void Disconnect();

protected:
    virtual void OnHandshakeDone() {}

private:
    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result);

    ClientHost& m_host;
    ref_ptr<NetworkConnection> m_connection;
    ref_ptr<NetworkHandshake> m_handshake;
    State m_state = State::Idle;
};

// A client of the session-list server: records every session-control message it receives.
class ListClient : public HandshakenConnection, public NetworkConnectionListener
{
public:
    struct Received
    {
        std::string m_type;
        ref_ptr<JSONMessage> m_json;
        Clock::time_point m_time; // when it was handed to this client
    };

    explicit ListClient(ClientHost& host);
    ~ListClient() override;

    void Connect(unsigned short port = 20602) { HandshakenConnection::Connect(port, true); }

    void RequestList();
    void RequestNewSession(const std::string& name, SessionType type);

    const std::vector<Received>& Messages() const { return m_messages; }
    size_t Count(const std::string& type) const;
    // The messages of one type, in arrival order.
    std::vector<ref_ptr<JSONMessage>> OfType(const std::string& type) const;
    int DisconnectCount() const { return m_disconnects; }

    // Sends a list request and waits for its reply.
    bool FetchList(ListSessionsReply*& reply, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

private:
    std::vector<Received> m_messages;
    std::unique_ptr<ListSessionsReply> m_lastList;
    int m_disconnects = 0;
};

// What a session-list client heard back after asking for a new session.
struct CreatedSession
{
    bool m_replied = false;
    bool m_result = false;
    unsigned int m_id = 0;
    unsigned short m_port = 0;
    SessionType m_type = SessionType::PERSISTENT;
    std::string m_address;
    std::string m_failureReason;
};

// Reads a NewSessionReply.
CreatedSession ReadCreatedSession(const ref_ptr<JSONMessage>& reply);
// Asks `client` for a new session and updates `host` until the reply comes; m_replied is
// false when none came in time.
CreatedSession RequestSession(ClientHost& host, ListClient& client, const std::string& name, SessionType type,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// A client of one session: joins with a user, and once joined keeps both shared trees in
// step through sync managers of its own (primary client's authority). Records the
// application messages (151-255) it receives.
class SessionClient : public HandshakenConnection, public NetworkConnectionListener, public IUpdateable
{
public:
    enum class JoinState
    {
        None,
        Requested,
        Accepted,
        Refused,
    };

    struct AppMessage
    {
        unsigned char m_id;
        std::vector<unsigned char> m_body;
    };

    SessionClient(ClientHost& host, const std::string& userName, int userID);
    // A client whose sync managers declare another user than the one it joins as.
    SessionClient(ClientHost& host, const std::string& userName, int userID, int syncUserID);
    ~SessionClient() override;

    void Connect(unsigned short port) { HandshakenConnection::Connect(port, false); }
    // Sends the join request with the client's user.
    void RequestJoin();
    // Connects, joins and waits until the join is answered; true when accepted.
    bool ConnectAndJoin(unsigned short port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    JoinState GetJoinState() const { return m_joinState; }
    int JoinRepliesReceived() const { return m_joinReplies; }
    int DisconnectCount() const { return m_disconnects; }

    const ref_ptr<Sync::SyncManager>& AppSync() const { return m_appSync; }
    const ref_ptr<Sync::SyncManager>& InternalSync() const { return m_internalSync; }
    ref_ptr<ObjectElement> AppRoot() const { return m_appSync->GetRootObject(); }
    const ref_ptr<User>& GetUser() const { return m_user; }

    // Listens for application messages of `id`.
    void ListenFor(unsigned char id);
    const std::vector<AppMessage>& AppMessages() const { return m_appMessages; }

    // The identifier of the marker below; it is recorded among the application messages.
    static constexpr unsigned char kMarkerID = 254;
    // Sends a marker to this client itself through its session (a send-to envelope for
    // its own user) and pumps until it is back; false when it did not come back in time.
    // A session handles a client's messages in order, on one thread, and answers on the
    // same ordered channel: once the marker is back, the session has finished what it was
    // doing when the marker was sent and whatever it answered before has arrived. Tests
    // use it instead of waiting a while to see that something did not happen. Joined
    // clients only.
    bool MarkerRoundTrip(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // IUpdateable: advances the sync managers.
    void Update() override;

    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

private:
    ref_ptr<User> m_user;
    ref_ptr<User> m_syncUser;
    ref_ptr<Sync::SyncManager> m_appSync;
    ref_ptr<Sync::SyncManager> m_internalSync;
    JoinState m_joinState = JoinState::None;
    int m_joinReplies = 0;
    int m_disconnects = 0;
    std::vector<AppMessage> m_appMessages;
    bool m_listensForMarker = false;
};

// One socket manager for every client of a test, and the loop that drives them.
class ClientHost : public IUpdateable
{
public:
    ClientHost();
    ~ClientHost();

    const ref_ptr<XSocketManager>& GetSocketManager() const { return m_socketManager; }

    // Advances the socket manager, then every session client's sync managers.
    void Update() override;

    // Updates until `done` is true (true) or `timeout` has passed (false).
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Updates for `duration`, to give a server the chance to do what it must not.
    void PumpFor(std::chrono::milliseconds duration);

    void Register(SessionClient* client);
    void Unregister(SessionClient* client);

private:
    ref_ptr<XSocketManager> m_socketManager;
    std::vector<SessionClient*> m_sessionClients;
};

// ---------------------------------------------------------------------------------------
// Rooms and anchors.

// One message 150 a client received (ListenFor(MessageID::RoomAnchors)), parsed. The
// anchor bytes of a download reply are copied into m_data; m_message.m_data is null.
struct ReceivedRoomMessage
{
    RoomMessage m_message;
    std::vector<unsigned char> m_data;
};

// The well-formed messages 150 among the client's recorded messages, in arrival order.
std::vector<ReceivedRoomMessage> ReceivedRoomMessages(const SessionClient& client);

// `size` bytes of a pattern that differs with `seed` and along the bytes, so that a
// shifted, cut or mixed-up copy does not compare equal.
std::vector<unsigned char> AnchorBytes(size_t size, unsigned int seed);

// Sends one message 150, written by `write`, with the send parameters of room messages.
void SendRoomMessage(SessionClient& client, const std::function<void(NetworkOutMessage&)>& write);

// A session client's rooms, kept by the client's real room manager (RoomManagerImpl)
// over the session client's internal tree, session connection and user: it creates
// "RoomMgr" (one element with the server's: the GUID comes from the path), binds the
// "Room" objects that arrive from the server, and creates rooms with the client as their
// one user. It must exist before the client joins: a room bound on arrival takes its user
// list from the insertions that follow, not from values already in the tree. Destroy it
// before its client: releasing a room that is still bound takes the room out of the
// client's tree.
class ClientRooms
{
public:
    explicit ClientRooms(SessionClient& client);
    ~ClientRooms();

    // Creates a room with the client as its one user (after leaving the room the client
    // created or joined before, as the room manager does).
    ref_ptr<RoomImpl> CreateRoom(const std::string& name, long long roomID, bool keepOpen);

    // The room whose "ID" is roomID, or null.
    RoomImpl* Find(long long roomID) const;

    RoomManagerImpl& Manager() const { return *m_manager; }

private:
    ref_ptr<RoomManagerImpl> m_manager;
};

// Sends an unconnected discovery ping to 127.0.0.1:`port` every 200 ms from a peer of its
// own; the whole answer as the application sees it ([28][time][description]), or empty
// when none came in time.
std::vector<unsigned char> PingForDiscovery(unsigned short port, std::chrono::milliseconds timeout);

// Whether `parent` has a child element of that name.
inline bool HasChild(const ref_ptr<ObjectElement>& parent, const char* name)
{
    return static_cast<bool>(parent->GetElement(new XString(name)));
}

} // namespace Test
} // namespace Korvix
