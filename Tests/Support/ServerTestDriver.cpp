/*
 * Starts a server program as a child process and drives test clients against it. Two polling loops
 * carry the control flow: WaitUntil sleeps between looks at the process and its output file, and
 * ClientHost::PumpUntil advances the socket manager and the registered session clients. A client
 * connects, finishes a handshake and only then gets a socket on its connection; a session client
 * must also have its join accepted before its sync managers see that connection. Incoming messages
 * are appended to plain vectors without locks, and requests wait for the count of a reply type to
 * grow. Clients refer to their host, so the host must outlive them.
 */
#include "Support/ServerTestDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/LinkSimulator.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Private/Sessions/SessionListHandshakeLogic.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/Utils/Event.h"
#include "Public/Callback.h"
#include "Public/MessageTypes.h"
#include "Server/Core/PortProbe.h"

// POSIX leaves the declaration of this variable to the program. ChildProcess::Start copies the
// inherited entries from it.
extern char** environ;

namespace Korvix
{
namespace Test
{

// The condition is tested before the deadline, so a zero or negative timeout still evaluates it
// once; QuitAndCheck relies on that with 0 ms. The wait can overrun by one sleep plus the time
// `done` itself takes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;)
    {
        if (done())
        {
            return true;
        }
        if (Clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---------------------------------------------------------------------------------------

ChildProcess::~ChildProcess()
{
    // The kill comes before the close, so the child never gets to react to an end of file on its
    // standard input.
    Kill();
    if (m_input >= 0)
    {
        close(m_input);
    }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workDir, const std::string& outputFile,
                         const std::vector<std::string>& environment)
{
    // A process started earlier by this object is ended first.
    Kill();
    // Kill leaves the pipe open, so the write end of the previous child is closed here; otherwise
    // each restart would leak a descriptor.
    if (m_input >= 0)
    {
        close(m_input);
        m_input = -1;
    }

    // Everything the child needs is prepared before fork: after it, the child of a
    // threaded process may only make async-signal-safe calls.
    std::vector<std::string> argumentText;
    // By convention the first argument is the program itself. The pointers collected below refer
    // into these strings, so argumentText must not change between the loop and execve.
    argumentText.push_back(program);
    argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentText)
    {
        argv.push_back(&argument[0]);
    }
    // execve takes no counts: both pointer arrays must end with a null entry.
    argv.push_back(nullptr);

    // An entry given here replaces the inherited one of the same name.
    std::vector<std::string> environmentText;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string inherited(*entry);
        // The name keeps its '=', so that only whole names match: an inherited "PATH=/bin" is
        // looked up as "PATH=", which a given "PATHS=x" does not replace.
        const std::string name = inherited.substr(0, inherited.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : environment)
        {
            replaced = replaced || given.compare(0, name.size(), name) == 0;
        }
        if (!replaced)
        {
            environmentText.push_back(inherited);
        }
    }
    environmentText.insert(environmentText.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : environmentText)
    {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);

    int input[2];
    // Close-on-exec keeps both pipe ends out of the started program; the dup2 copies made in the
    // child do not carry the flag. Without it the child would hold the write end of its own input
    // and never see end of file.
    if (pipe2(input, O_CLOEXEC) != 0)
    {
        return false;
    }
    // Truncating means that after a restart the file holds only the new run, so counted lines
    // never come from an earlier one. It is opened before the fork, so a relative path refers to
    // this process's directory, not to workDir.
    const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0)
    {
        close(input[0]);
        close(input[1]);
        return false;
    }

    // Taken before the fork, so that the child has its real parent's id to compare with.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // A child must not outlive a test that crashed: it would hold the server's ports.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. If it died between
        // fork and prctl, the child already has another parent, and this comparison catches that.
        // On Linux the signal is tied to the thread that forked, so Start belongs on a thread that
        // lives as long as the child should.
        if (getppid() != parent)
        {
            _exit(126);
        }
        // A blocked-signal mask survives both fork and exec. Clearing it lets the program receive
        // signals that the test's thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Standard output and error become copies of one open file and share its offset, so
        // neither overwrites the other. A relative program path is resolved after this chdir, that
        // is, against workDir.
        if (chdir(workDir.c_str()) != 0 || dup2(input[0], STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
            dup2(output, STDERR_FILENO) < 0)
        {
            _exit(125);
        }
        // execve returns only on failure. Start has then already succeeded for the caller, and the
        // failure shows up as a child that ends with status 127. _exit is used so that the child
        // does not flush stdio buffers or run exit handlers copied from the test.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    // The parent keeps just the write end of the pipe. These two descriptors are needed only by
    // the child and are closed whether or not the fork worked.
    close(input[0]);
    close(output);
    if (pid < 0)
    {
        close(input[1]);
        return false;
    }
    m_pid = pid;
    m_input = input[1];
    m_reaped = false;
    return true;
}

// Asking also reaps: the call that finds the child ended collects its wait status, which the
// system hands out once, and keeps it in m_status for WaitForExit. From then on m_reaped stops
// further waits and signals, since the system may give the pid to another process.
bool ChildProcess::IsRunning()
{
    if (m_pid <= 0 || m_reaped)
    {
        return false;
    }
    int status = 0;
    // With WNOHANG the call returns 0 at once while the child still runs.
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid)
    {
        m_reaped = true;
        m_status = status;
        return false;
    }
    return true;
}

void ChildProcess::WriteInput(const std::string& text)
{
    // A child that has just ended must not take the test with it.
    static const bool ignoreBrokenPipes = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignoreBrokenPipes;
    // The child can still end between this check and the write. With SIGPIPE ignored that is
    // merely a failed write, whose result is dropped.
    if (m_input >= 0 && IsRunning())
    {
        const ssize_t written = write(m_input, text.data(), text.size());
        (void)written;
    }
}

void ChildProcess::Signal(int signalNumber)
{
    // A child that has ended but is not yet reaped keeps its pid, so a signal sent after this
    // check cannot reach an unrelated process.
    if (IsRunning())
    {
        kill(m_pid, signalNumber);
    }
}

// `status` is written only when the child has ended; on a timeout the caller's value stays as it
// was. IsRunning does the reaping, so the same status can be asked for again later.
bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout, int* status)
{
    const bool ended = WaitUntil([this] { return !IsRunning(); }, timeout);
    if (ended && status != nullptr)
    {
        *status = m_status;
    }
    return ended;
}

// The wait has no timeout because SIGKILL cannot be caught or ignored. A status collected earlier
// is kept, so killing a child already seen to have ended changes nothing.
void ChildProcess::Kill()
{
    if (m_pid > 0 && !m_reaped)
    {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_status = status;
        m_reaped = true;
    }
}

// ---------------------------------------------------------------------------------------

ServerProcess::ServerProcess()
{
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/gw-server-XXXXXX";
    const char* made = mkdtemp(pattern);
    // If no directory could be made, the shared /tmp serves instead. The destructor recognises
    // that value and leaves the directory alone.
    m_workDir = made != nullptr ? made : "/tmp";
    m_outputFile = m_workDir + "/server-output.txt";
}

ServerProcess::~ServerProcess()
{
    // The server must be gone before its directory is removed. m_process would otherwise be
    // destroyed only after this body, with the server still writing there.
    m_process.Kill();
    if (m_workDir != "/tmp")
    {
        std::error_code ignored;
        // The overload with an error code reports failures through it, where the other one would
        // throw out of a destructor.
        std::filesystem::remove_all(m_workDir, ignored);
    }
}

namespace
{

// The server runs over the lossy link this process simulates, if any, drawing from the
// next seed so that its streams differ from this process's.
std::vector<std::string> ServerLinkSimulation()
{
    RakNet::LinkConditions conditions;
    if (!RakNet::LinkSimulator::ProcessConditions(conditions))
    {
        return {};
    }
    ++conditions.seed;
    return {"GW_LINK_SIMULATION=" + conditions.ToString()};
}

} // namespace

bool ServerProcess::Start(const std::string& program, std::chrono::milliseconds timeout)
{
    return Start(program, std::vector<std::string>(), timeout);
}

bool ServerProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout)
{
    std::vector<std::string> all(arguments);
    all.push_back("-local");
    // A server of an earlier test (or of another build on this machine) may still be
    // letting go of the fixed ports, and another build's server may take them between
    // this check and the bind. A server that ends during start-up (it could not bind) is
    // started again while the ports have had less than 30 s to come free.
    const char* const kStarted = "Created Session \"Default\"";
    // Set once before the loop, so all attempts share the same 30 s instead of each getting its
    // own.
    const Clock::time_point portDeadline = Clock::now() + std::chrono::milliseconds(30000);
    const auto untilPortDeadline = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(portDeadline - Clock::now());
    };
    for (;;)
    {
        // The result is ignored on purpose: if the ports stay busy, the server is still started
        // once and its own outcome decides. A start can therefore take about 30 s for the ports
        // plus `timeout` for the server.
        WaitUntil([] { return IsUdpPortFree(20602) && IsUdpPortFree(20601) && IsUdpPortFree(20605); },
                  untilPortDeadline());
        if (!m_process.Start(program, all, m_workDir, m_outputFile, ServerLinkSimulation()))
        {
            return false;
        }
        // Also stops when the process ends, so a server that could not bind does not use up the
        // whole timeout before the next attempt.
        WaitUntil([&] { return CountLines(kStarted) >= 1 || !m_process.IsRunning(); }, timeout);
        // The wait above ends for three reasons: the line appeared, the process ended, or time ran
        // out. Only the line counts as started, even if the process has ended since.
        if (CountLines(kStarted) >= 1)
        {
            return true;
        }
        // A server that still runs without having printed the line is not a port conflict, so it
        // is not retried. It is left running, and its output stays available for the failure
        // message.
        if (m_process.IsRunning() || Clock::now() >= portDeadline)
        {
            return false;
        }
    }
}

// Reads the whole file again on each call, so the result is a snapshot that may end in the middle
// of a line. A file that does not exist yet gives an empty string.
std::string ServerProcess::Output() const
{
    std::ifstream file(m_outputFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Counts lines, not occurrences: a line containing the fragment twice adds one. An unfinished last
// line is counted too.
size_t ServerProcess::CountLines(const std::string& fragment) const
{
    std::istringstream text(Output());
    size_t count = 0;
    for (std::string line; std::getline(text, line);)
    {
        if (line.find(fragment) != std::string::npos)
        {
            ++count;
        }
    }
    return count;
}

// `count` is a total since the program started, not a number of new lines. To wait for one more,
// take CountLines before the action and pass that value plus one.
bool ServerProcess::WaitForLines(const std::string& fragment, size_t count, std::chrono::milliseconds timeout) const
{
    return WaitUntil([&] { return CountLines(fragment) >= count; }, timeout);
}

// On a timeout the server keeps running and `status` is untouched; ending it by force is left to
// the destructor.
bool ServerProcess::Quit(std::chrono::milliseconds timeout, int* status)
{
    m_process.WriteInput("q\n");
    return m_process.WaitForExit(timeout, status);
}

// Problems are collected rather than returned at the first one, so one failure message can hold
// both a bad exit and a sanitizer report. An empty string is the passing result.
std::string ServerProcess::QuitAndCheck(std::chrono::milliseconds timeout)
{
    std::string problems;
    int status = 0;
    bool ended = true;
    if (m_process.IsRunning())
    {
        ended = Quit(timeout, &status);
        if (!ended)
        {
            problems += "the server did not end after 'q'; ";
        }
    }
    else
    {
        // It ended before the test's end: on the test's own signal or quit, or by a crash
        // the test did not notice. Either way its status must be a clean exit.
        m_process.WaitForExit(std::chrono::milliseconds(0), &status);
    }
    // After a timeout `status` is still its initial 0 and says nothing, hence the check of
    // `ended`. A server killed by signal 11 fails WIFEXITED and is described by its signal.
    if (ended && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    {
        problems += "the server ended with " + DescribeStatus(status) + "; ";
    }
    // The exit status alone is not enough: by default the undefined behaviour sanitizer prints a
    // "runtime error:" line and lets the program go on, so it can still end with status 0.
    for (const char* report : {"Sanitizer", "runtime error:"})
    {
        if (CountLines(report) > 0)
        {
            problems += std::string("the server printed a report (") + report + "); ";
        }
    }
    return problems;
}

// Takes the raw value from waitpid, not an exit code. On Linux 768 (3 * 256) gives "exit status
// 3", while 11 gives "signal 11" with its name.
std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
    {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status))
    {
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "wait status " + std::to_string(status);
}

// ---------------------------------------------------------------------------------------

HandshakenConnection::HandshakenConnection(ClientHost& host)
    : m_host(host), m_connection(new NetworkConnectionImpl(ref_ptr_ts<NetworkMessagePool>(new NetworkMessagePool(8))))
{
}

HandshakenConnection::~HandshakenConnection()
{
    // The handshake's callback is bound to this object, so it is released first. The connection is
    // reference counted and may have other holders, so its socket is detached explicitly instead
    // of waiting for the last reference to go.
    m_handshake = nullptr;
    m_connection->SetSocket(nullptr);
}

// Only starts the attempt. The outcome arrives in OnHandshakeComplete, so callers pump the host
// until GetState() is no longer Handshaking.
void HandshakenConnection::Connect(unsigned short port, bool sessionList, const std::string& address)
{
    ref_ptr<HandshakeLogic> logic;
    if (sessionList)
    {
        logic = new SessionListHandshakeLogic(false);
    }
    else
    {
        logic = new SessionHandshakeLogic(false);
    }
    m_state = State::Handshaking;
    m_handshake = new NetworkHandshake(m_host.GetSocketManager()->OpenConnection(address, port), logic,
                                       CreateCallback3(this, &HandshakenConnection::OnHandshakeComplete));
}

void HandshakenConnection::OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID,
                                               HandshakeResult result)
{
    // This runs as a callback of the handshake, and m_handshake may be the last reference to it.
    // The local reference keeps the object alive until the function returns.
    const ref_ptr<NetworkHandshake> keep(m_handshake);
    m_handshake = nullptr;
    // A reported success without a socket is treated as a failure, so Connected implies that the
    // connection was given a socket.
    if (result == HandshakeResult::Success && socket)
    {
        m_state = State::Connected;
        // The socket is in place before the hook runs, so an override of OnHandshakeDone can
        // already send.
        m_connection->SetSocket(socket);
        OnHandshakeDone();
    }
    else
    {
        m_state = State::Failed;
    }
}

void HandshakenConnection::SendJSON(const std::string& text)
{
    SendSessionMessage(m_connection, text);
}

void HandshakenConnection::SendRaw(unsigned char id, const std::vector<unsigned char>& body, MessageChannel channel,
                                   MessagePriority priority)
{
    ref_ptr<NetworkOutMessage> message = m_connection->CreateMessage(id);
    // An empty body is a message of just its identifier; data() of an empty vector may be null, so
    // nothing is written.
    if (!body.empty())
    {
        message->WriteArray(body.data(), static_cast<unsigned int>(body.size()));
    }
    m_connection->Send(message, priority, MessageReliability::ReliableOrdered, channel, true);
}

void HandshakenConnection::Disconnect()
{
    m_connection->Disconnect();
}

// ---------------------------------------------------------------------------------------

ListClient::ListClient(ClientHost& host) : HandshakenConnection(host)
{
    // Registered at construction, before any Connect, so the first session-control message after
    // the handshake already has a listener.
    Connection()->AddListener(MessageID::SessionControl, this);
}

ListClient::~ListClient() {}

void ListClient::RequestList()
{
    SendJSON(ListSessionsRequest().ToJSONString());
}

void ListClient::RequestNewSession(const std::string& name, SessionType type)
{
    NewSessionRequest request;
    request.SetSessionName(name);
    request.SetSessionType(type);
    SendJSON(request.ToJSONString());
}

// Counts everything recorded since construction, as messages are not removed. Waiting code
// therefore compares with a count taken before its request.
size_t ListClient::Count(const std::string& type) const
{
    return static_cast<size_t>(std::count_if(m_messages.begin(), m_messages.end(),
                                             [&](const Received& received) { return received.m_type == type; }));
}

std::vector<ref_ptr<JSONMessage>> ListClient::OfType(const std::string& type) const
{
    std::vector<ref_ptr<JSONMessage>> found;
    for (const Received& received : m_messages)
    {
        if (received.m_type == type)
        {
            found.push_back(received.m_json);
        }
    }
    return found;
}

// The reply handed out belongs to this client and is replaced by the next successful call, so the
// pointer must not be kept beyond that. On a timeout `reply` is null.
bool ListClient::FetchList(ListSessionsReply*& reply, std::chrono::milliseconds timeout)
{
    // Taken before the request, so that an older reply does not end the wait: with two list
    // replies already recorded, the pump runs until there is a third.
    const size_t before = Count(ListSessionsReply::GetMessageType());
    RequestList();
    if (!Host().PumpUntil([&] { return Count(ListSessionsReply::GetMessageType()) > before; }, timeout))
    {
        reply = nullptr;
        return false;
    }
    m_lastList.reset(new ListSessionsReply(OfType(ListSessionsReply::GetMessageType()).back()));
    reply = m_lastList.get();
    return true;
}

void ListClient::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    ++m_disconnects;
}

// The type is read out once here, so Count and OfType can compare strings without looking into the
// JSON again.
void ListClient::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    const std::string text = message.ReadStdString();
    Received received;
    received.m_time = Clock::now();
    received.m_json = JSONMessage::CreateFromMessage(text);
    received.m_type = received.m_json->GetStringValue(kSessionMessageTypeKey);
    m_messages.push_back(received);
}

CreatedSession ReadCreatedSession(const ref_ptr<JSONMessage>& json)
{
    CreatedSession created;
    const NewSessionReply reply(json);
    created.m_replied = true;
    created.m_result = reply.GetResult();
    // Only the fields that belong to the outcome are read; the others keep the defaults of
    // CreatedSession. A refused request thus has port 0 and a failure reason.
    if (created.m_result)
    {
        created.m_id = reply.GetSessionID();
        created.m_port = reply.GetPort();
        created.m_type = reply.GetSessionType();
        created.m_address = reply.GetAddress();
    }
    else
    {
        created.m_failureReason = reply.GetFailureReason();
    }
    return created;
}

// A missing answer and a refusal stay distinguishable: after a timeout m_replied is false, whereas
// a refusal has m_replied true and m_result false.
CreatedSession RequestSession(ClientHost& host, ListClient& client, const std::string& name, SessionType type,
                              std::chrono::milliseconds timeout)
{
    const size_t before = client.Count(NewSessionReply::GetMessageType());
    client.RequestNewSession(name, type);
    if (!host.PumpUntil([&] { return client.Count(NewSessionReply::GetMessageType()) > before; }, timeout))
    {
        return CreatedSession();
    }
    return ReadCreatedSession(client.OfType(NewSessionReply::GetMessageType()).back());
}

// ---------------------------------------------------------------------------------------

SessionClient::SessionClient(ClientHost& host, const std::string& userName, int userID)
    : SessionClient(host, userName, userID, userID)
{
}

// Equal ids share one user object between joining and syncing; different ids make a second user
// with the same name. The initialisers depend on the declaration order of the members: m_user,
// then m_syncUser, then the two managers that take it.
SessionClient::SessionClient(ClientHost& host, const std::string& userName, int userID, int syncUserID)
    : HandshakenConnection(host),
      m_user(new UserImpl(userName, userID, false)),
      m_syncUser(syncUserID == userID ? m_user : ref_ptr<User>(new UserImpl(userName, syncUserID, false))),
      m_appSync(Sync::SyncManager::Create(MessageID::SyncData, Sync::AuthorityLevel::PrimaryClient, m_syncUser)),
      m_internalSync(
          Sync::SyncManager::Create(MessageID::InternalSyncData, Sync::AuthorityLevel::PrimaryClient, m_syncUser))
{
    Connection()->AddListener(MessageID::SessionControl, this);
    // The host stores a plain pointer and calls Update through it on each pump, so the destructor
    // has to unregister.
    host.Register(this);
}

SessionClient::~SessionClient()
{
    // Unregistering comes first so that the host no longer holds this object. The connection is
    // then taken out of both managers while the base class still has it.
    Host().Unregister(this);
    m_appSync->RemoveConnection(Connection());
    m_internalSync->RemoveConnection(Connection());
}

void SessionClient::RequestJoin()
{
    // Set before sending, because OnMessageReceived acts on a join reply only in the Requested
    // state.
    m_joinState = JoinState::Requested;
    const JoinSessionRequest request(m_user->GetName()->GetString(), m_user->GetID(), m_user->GetMuteState());
    SendJSON(request.ToJSONString());
}

// The timeout applies separately to the handshake and to the join, so the default of 10 s allows
// up to about 20 s in total.
bool SessionClient::ConnectAndJoin(unsigned short port, std::chrono::milliseconds timeout)
{
    Connect(port);
    // The pump also ends when the handshake fails, so a failed connection is reported at once;
    // IsConnected then tells the two outcomes apart.
    if (!Host().PumpUntil([&] { return GetState() != State::Handshaking; }, timeout) || !IsConnected())
    {
        return false;
    }
    RequestJoin();
    // The result is not needed: after a timeout the state is still Requested, which the comparison
    // below turns into false.
    Host().PumpUntil([&] { return m_joinState != JoinState::Requested; }, timeout);
    return m_joinState == JoinState::Accepted;
}

void SessionClient::ListenFor(unsigned char id)
{
    Connection()->AddListener(id, this);
}

bool SessionClient::MarkerRoundTrip(std::chrono::milliseconds timeout)
{
    // The listener is added at the first marker only, however often the method is called.
    if (!m_listensForMarker)
    {
        ListenFor(kMarkerID);
        m_listensForMarker = true;
    }
    const auto markers = [this] {
        return std::count_if(m_appMessages.begin(), m_appMessages.end(),
                             [](const AppMessage& message) { return message.m_id == kMarkerID; });
    };
    // Earlier markers stay recorded, so the wait is for one more than there were, not for the
    // first.
    const auto before = markers();
    // A send-to envelope addressed to this user's primary device; SendRaw writes the
    // identifier byte itself.
    unsigned char header[kSendToHeaderSize];
    WriteSendToHeader(header, m_user->GetID(), ClientRole::Primary, MessagePriority::Medium,
                      MessageReliability::ReliableOrdered, MessageChannel::Default);
    std::vector<unsigned char> envelope(header + 1, header + kSendToHeaderSize);
    // The enclosed message is nothing but its identifier, with no body after it.
    envelope.push_back(kMarkerID);
    SendRaw(MessageID::SendTo, envelope);
    return Host().PumpUntil([&] { return markers() > before; }, timeout);
}

void SessionClient::Update()
{
    m_internalSync->Update();
    m_appSync->Update();
}

void SessionClient::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    ++m_disconnects;
}

void SessionClient::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    // Byte 0 is the identifier, so the recorded body starts at byte 1: a message of 5 bytes is
    // stored with a 4-byte body.
    const unsigned char id = message.GetData()[0];
    if (id != MessageID::SessionControl)
    {
        AppMessage received;
        received.m_id = id;
        received.m_body.assign(message.GetData() + 1, message.GetData() + message.GetSize());
        m_appMessages.push_back(received);
        return;
    }

    const ref_ptr<JSONMessage> json = JSONMessage::CreateFromMessage(message.ReadStdString());
    if (json->GetStringValue(kSessionMessageTypeKey) != JoinSessionReply::GetMessageType())
    {
        return;
    }
    // Counted before the state check, so a test can also see replies that were not asked for or
    // came twice. Those do not change the join state.
    ++m_joinReplies;
    if (m_joinState != JoinState::Requested)
    {
        return;
    }
    if (JoinSessionReply(json).GetResult())
    {
        m_joinState = JoinState::Accepted;
        // Before the next message is delivered: the server's sync traffic follows its reply.
        m_appSync->AddConnection(Connection());
        m_internalSync->AddConnection(Connection());
    }
    else
    {
        m_joinState = JoinState::Refused;
    }
}

// ---------------------------------------------------------------------------------------

ClientHost::ClientHost() : m_socketManager(XSocketManager::Create()) {}

ClientHost::~ClientHost() {}

void ClientHost::Update()
{
    m_socketManager->Update();
    // The copy keeps the loop valid if an update registers or unregisters a client, which would
    // change the member vector. Clients in the copy must stay alive until the loop ends.
    const std::vector<SessionClient*> clients(m_sessionClients);
    for (SessionClient* client : clients)
    {
        client->Update();
    }
}

// Updates before testing the condition, so even a zero timeout handles what has already arrived.
// `done` runs between updates and may read the clients' records freely.
bool ClientHost::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;)
    {
        Update();
        if (done())
        {
            return true;
        }
        if (Clock::now() >= deadline)
        {
            return false;
        }
        // Wakes early when a message arrives. The limit of 2 ms keeps updates coming when none
        // does, so that local changes in the sync managers still get sent.
        m_socketManager->GetMessageArrivedEvent().WaitTimeout(2);
    }
}

void ClientHost::PumpFor(std::chrono::milliseconds duration)
{
    // The condition is never true, so the deadline alone ends the loop.
    PumpUntil([] { return false; }, duration);
}

void ClientHost::Register(SessionClient* client)
{
    m_sessionClients.push_back(client);
}

void ClientHost::Unregister(SessionClient* client)
{
    // std::remove moves the remaining clients forward in order and erase cuts off the rest; a
    // client that is not registered leaves the list as it is.
    m_sessionClients.erase(std::remove(m_sessionClients.begin(), m_sessionClients.end(), client),
                           m_sessionClients.end());
}

// ---------------------------------------------------------------------------------------

std::vector<ReceivedRoomMessage> ReceivedRoomMessages(const SessionClient& client)
{
    std::vector<ReceivedRoomMessage> messages;
    for (const SessionClient::AppMessage& message : client.AppMessages())
    {
        if (message.m_id != MessageID::RoomAnchors)
        {
            continue;
        }
        NetworkInMessageImpl reader(message.m_body.data(), static_cast<unsigned int>(message.m_body.size()));
        ReceivedRoomMessage received;
        // Messages that do not parse are left out, so the result can be shorter than the number of
        // recorded messages with this identifier.
        if (ReadRoomMessage(reader, received.m_message) != RoomMessageStatus::Valid)
        {
            continue;
        }
        // The parsed bytes point into `reader`'s copy, which goes with this iteration.
        if (received.m_message.m_data != nullptr)
        {
            received.m_data.assign(received.m_message.m_data,
                                   received.m_message.m_data + received.m_message.m_dataSize);
            received.m_message.m_data = nullptr;
        }
        messages.push_back(std::move(received));
    }
    return messages;
}

std::vector<unsigned char> AnchorBytes(size_t size, unsigned int seed)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
    {
        // With seed 1 the bytes start 59, 190, 65 (the last is 321 - 256). The first term repeats
        // every 256 bytes; the shifted index adds 1 every 2048, so byte 2048 is 60 where byte 0 is
        // 59. Seeds that differ by a multiple of 256 give the same bytes.
        bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 11) + seed * 59);
    }
    return bytes;
}

void SendRoomMessage(SessionClient& client, const std::function<void(NetworkOutMessage&)>& write)
{
    // The identifier is set here, so `write` adds only what follows it.
    ref_ptr<NetworkOutMessage> message = client.Connection()->CreateMessage(MessageID::RoomAnchors);
    write(*message);
    client.Connection()->Send(message, MessagePriority::Low, MessageReliability::ReliableOrdered,
                              MessageChannel::Rooms, true);
}

// ---------------------------------------------------------------------------------------

ClientRooms::ClientRooms(SessionClient& client)
    : m_manager(new RoomManagerImpl(client.InternalSync(), client.Connection(), client.GetUser()))
{
}

ClientRooms::~ClientRooms() {}

ref_ptr<RoomImpl> ClientRooms::CreateRoom(const std::string& name, long long roomID, bool keepOpen)
{
    if (!m_manager->CreateRoom(new XString(name), roomID, keepOpen))
    {
        return nullptr;
    }
    return m_manager->FindRoom(roomID);
}

RoomImpl* ClientRooms::Find(long long roomID) const
{
    // The reference returned by FindRoom ends with this statement, so the pointer is good only
    // while something else, such as the manager, holds the room.
    return m_manager->FindRoom(roomID).get();
}

// ---------------------------------------------------------------------------------------

std::vector<unsigned char> PingForDiscovery(unsigned short port, std::chrono::milliseconds timeout)
{
    RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
    // Port 0 lets the system choose a free local port, so the peer does not compete for the
    // server's fixed ones.
    RakNet::SocketDescriptor descriptor(0, nullptr);
    std::vector<unsigned char> answer;
    if (peer->Startup(1, &descriptor, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>()) != RakNet::RAKNET_STARTED)
    {
        RakNet::RakPeerInterface::DestroyInstance(peer);
        return answer;
    }
    RakNet::BitStream scratch;
    const Clock::time_point deadline = Clock::now() + timeout;
    Clock::time_point nextPing = Clock::now();
    // The first ping goes out at once. It is repeated because UDP may drop either the ping or the
    // answer, and the server may not be listening yet.
    while (answer.empty() && Clock::now() < deadline)
    {
        if (Clock::now() >= nextPing)
        {
            peer->Ping("127.0.0.1", port, false);
            nextPing = Clock::now() + std::chrono::milliseconds(200);
        }
        // This peer is advanced by the calling thread, so nothing is sent or received without this
        // call.
        peer->RunUpdateCycle(scratch);
        // The queue is drained even after an answer was found, because each received packet must
        // be given back to the peer. If several pongs are waiting, the last one is returned.
        for (RakNet::Packet* packet = peer->Receive(); packet != nullptr; packet = peer->Receive())
        {
            if (packet->length > 0 && packet->data[0] == RakNet::ID_UNCONNECTED_PONG)
            {
                answer.assign(packet->data, packet->data + packet->length);
            }
            peer->DeallocatePacket(packet);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RakNet::RakPeerInterface::DestroyInstance(peer);
    return answer;
}

} // namespace Test
} // namespace Korvix
