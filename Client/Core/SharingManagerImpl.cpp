/*
 * Runs the client's top-level object: it builds the client context and the managers over it, keeps
 * the connection to the session list server alive, and drives the per-frame work from Update. A
 * connection attempt goes from ConnectToServer through a handshake to
 * OnListServerHandshakeComplete, which hands the socket to the session list connection; failures
 * and losses come back through ReconnectToServer, which spaces the attempts. m_retryPending,
 * m_lastAttempt, m_listHandshake and m_givenUp hold that state, and Update and
 * TimeUntilNextDeadline both read its timers, so a new timer belongs in both. Secondaries skip the
 * server part and have no session manager. Side-car libraries are loaded by SetupSideCars and
 * updated last among the frame's work, before the profiler sends the frame.
 */
#include "Client/Core/SharingManagerImpl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Client/Core/DynamicLibrary.h"
#include "Client/Core/Pairing/PairingManagerImpl.h"
#include "Client/Core/RoomManagerImpl.h"
#include "Client/Core/SideCarContextImpl.h"
#include "Private/Sessions/SessionListHandshakeLogic.h"
#include "Private/Sessions/SessionManagerImpl.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Private/Utils/Platform.h"
#include "Public/Callback.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"
#include "Public/Profile.h"
#include "Public/Session.h"
#include "Public/SyncManager.h"
#include "Public/XSocketManager.h"

namespace Korvix
{

// Before C++17 a static constexpr member needs this definition when it is bound to a reference, as
// the chrono operators used below do with their operands.
constexpr SharingManagerImpl::Clock::duration SharingManagerImpl::kRetryInterval;
constexpr SharingManagerImpl::Clock::duration SharingManagerImpl::kHandshakeTimeout;
// The trailing slash is part of the value: file names are appended to it as they are, so "a.so"
// becomes "./SideCars/a.so". The path is relative to the working directory of the process.
const char* const SharingManagerImpl::kSideCarFolder = "./SideCars/";

namespace
{

const char kSideCarExtension[] = ".so";

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix. For "a.so" and ".so" the comparison starts at 4 - 3 = 1 and matches; "so" is
// turned down by its length.
bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

} // namespace

ref_ptr<SharingManager> SharingManager::Create(const ref_ptr<ClientConfig>& config)
{
    return new SharingManagerImpl(config);
}

// The order matters: settings and access key must be final before the first connection attempt,
// and the managers need the context. The first attempt is made in here, but its outcome arrives
// later, through Update.
SharingManagerImpl::SharingManagerImpl(const ref_ptr<ClientConfig>& config)
    : m_retryPending(false)
    , m_lastAttempt()
    , m_givenUp(false)
    , m_connectionAttempts(0)
    , m_badServerReported(false)
{
    // Without a configuration the client is a primary with the default one.
    const ref_ptr<ClientConfig> configuration =
        config ? config : ref_ptr<ClientConfig>(new ClientConfig(ClientRole::Primary));

    // The socket manager's network thread starts here.
    m_clientContext = new ClientContext(configuration);

    m_settings = new Settings();
    m_logger = new Logger();
    if (configuration->GetLogWriter() != nullptr)
    {
        m_logger->SetWriter(configuration->GetLogWriter());
    }

    KVX_LOG_INFO("Local Machine Name: %s", Platform::GetLocalMachineNetworkName().c_str());

    // The configuration first, then the file over it: the file wins.
    m_settings->ApplySetting(Settings::kServerAddressSettingName, configuration->GetServerAddress());
    // Passing the port as text sends it through the settings' own port check. A value whose low 16
    // bits are 0 is refused there, and the default port 20602 stays.
    m_settings->ApplySetting(Settings::kServerPortSettingName, std::to_string(configuration->GetServerPort()));
    // The result is ignored on purpose of the fallback: without a settings file the values applied
    // above simply stand.
    m_settings->LoadSettings();
    // Before anything opens a connection or a port.
    ApplyAccessKey(*configuration);

    // The role decides what exists from here on. On a secondary m_sessionManager stays null and
    // the session list connection gets no listener from this class, so later code must test for
    // either.
    const bool primary = m_clientContext->IsPrimaryClient();
    if (primary)
    {
        m_clientContext->GetUserPresenceManager()->SetName(m_settings->GetLocalUserName());
        m_sessionManager = new SessionManagerImpl(m_clientContext, m_clientContext->GetUserPresenceManager());
    }

    if (configuration->GetProfilerEnabled())
    {
        m_profiler = new ProfileManagerImpl(m_clientContext->GetXSocketManager(),
                                            primary ? SystemRole::PrimaryClient : SystemRole::SecondaryClient);
    }

    m_pairingManager = new PairingManagerImpl(m_clientContext);
    m_sideCarContext = new SideCarContextImpl(m_clientContext->GetPairedConnection());
    m_roomManager = new RoomManagerImpl(m_clientContext);

    // Connection events only.
    m_clientContext->GetPairedConnection()->AddListener(MessageID::ConnectionEvents, this);

    if (primary)
    {
        KVX_LOG_INFO("Connecting to Server at %s:%i", m_settings->GetServerAddress()->GetString().c_str(),
                     m_settings->GetServerPort());
        // The listener goes in before the first attempt, so that this object hears of that
        // attempt's connection events too.
        m_clientContext->GetSessionListConnection()->AddListener(MessageID::ConnectionEvents, this);
        ConnectToServer();
    }

    // Received messages and connection events first, so that the trees apply what arrived
    // in the same frame; the system's tree before the application's.
    m_updateList.push_back(reflection_cast<IUpdateable>(m_clientContext->GetXSocketManager()));
    m_updateList.push_back(reflection_cast<IUpdateable>(m_clientContext->GetInternalSyncManager()));
    m_updateList.push_back(reflection_cast<IUpdateable>(m_clientContext->GetSyncManager()));
    m_updateList.push_back(reflection_cast<IUpdateable>(m_pairingManager));
}

// Takes the client down in roughly the reverse order of its construction: first whatever could
// call back into this object, then the managers built over the context, then the context, and the
// logger at the end because the steps before it may still log.
SharingManagerImpl::~SharingManagerImpl()
{
    KVX_LOG_INFO("SharingManager shutting down");

    m_updateList.clear();

    // No reconnection may start while the rest goes.
    if (m_clientContext->IsPrimaryClient())
    {
        m_clientContext->GetSessionListConnection()->RemoveListener(MessageID::ConnectionEvents, this);
    }
    // The connection holds this object as a listener and can outlive it if the application kept a
    // reference, so the registration has to go here.
    m_clientContext->GetPairedConnection()->RemoveListener(MessageID::ConnectionEvents, this);

    // Side-cars may hold the context they were given; they go before it.
    m_sideCars.clear();

    // The application's sync listener is let go with the client: its registration would
    // otherwise keep the sync manager, and a managed listener, alive.
    m_clientContext->GetSyncManager()->ReleaseListener();

    m_sideCarContext = nullptr;
    m_sessionManager = nullptr;
    m_pairingManager = nullptr;
    m_profiler = nullptr;
    m_roomManager = nullptr;
    // The context releases its own members, the socket manager (and its thread) last.
    m_clientContext = nullptr;
    m_settings = nullptr;
    m_listHandshake = nullptr;

    // Nothing of this client logs any more: the host may destroy its writer after this.
    m_logger->ClearWriter();
    m_logger = nullptr;
}

// Null on a secondary client, where the constructor makes no session manager.
const ref_ptr<SessionManager>& SharingManagerImpl::GetSessionManager()
{
    return m_sessionManager;
}

const ref_ptr<UserPresenceManager>& SharingManagerImpl::GetUserPresenceManager()
{
    return m_clientContext->GetUserPresenceManager();
}

const ref_ptr<AudioManager>& SharingManagerImpl::GetAudioManager()
{
    return m_clientContext->GetAudioManager();
}

const ref_ptr<PairingManager>& SharingManagerImpl::GetPairingManager()
{
    return m_pairingManager;
}

const ref_ptr<RoomManager>& SharingManagerImpl::GetRoomManager()
{
    return m_roomManager;
}

// Gives the root of the application's tree. The internal sync manager's tree, where the room
// manager keeps its own element, is a separate one and is not reachable from here.
ref_ptr<ObjectElement> SharingManagerImpl::GetRootSyncObject()
{
    return m_clientContext->GetSyncManager()->GetRootObject();
}

bool SharingManagerImpl::RegisterSyncListener(SyncListener* listener)
{
    return m_clientContext->GetSyncManager()->RegisterListener(listener);
}

// One frame of the client, to be called regularly by the host. The connection timers are checked
// first, then the update list is run in the order the constructor filled it, then the side-cars,
// then the profiler. Without these calls no timed-out handshake is dropped and no pending retry is
// made.
void SharingManagerImpl::Update()
{
    // A listener called below may release the application's last reference.
    const ref_ptr<SharingManagerImpl> self(this);
    {
        ScopedProfile profile("SharingManager Update");

        const Clock::time_point now = Clock::now();
        if (m_listHandshake && now - m_lastAttempt > kHandshakeTimeout)
        {
            // The server took the connection but never answered the handshake.
            const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(kHandshakeTimeout).count();
            KVX_LOG_WARNING("The session list server did not complete the handshake within %lli s; retrying",
                            seconds);
            // Dropped before reconnecting, since ReconnectToServer may only mark a retry as
            // pending; an expired handshake left in place would then be found and reported again
            // in the next frame.
            m_listHandshake = nullptr;
            ReconnectToServer();
        }
        // An attempt made a few lines above cannot be repeated here in the same frame: it moved
        // m_lastAttempt past the earlier reading in now, so the difference is negative and below
        // the interval.
        if (m_retryPending && now - m_lastAttempt >= kRetryInterval)
        {
            ConnectToServer();
        }

        // Connection events, handshake completions and received messages are delivered
        // inside the first entry, the socket manager.
        for (size_t i = 0; i < m_updateList.size(); ++i)
        {
            // A cast in the constructor that yields null leaves a null entry in the list, which is
            // passed over here.
            if (m_updateList[i] != nullptr)
            {
                m_updateList[i]->Update();
            }
        }

        {
            ScopedProfile sideCarProfile("Update Sidecars");
            for (size_t i = 0; i < m_sideCars.size(); ++i)
            {
                // The local reference keeps the side-car alive through its own Update, and
                // indexing instead of iterators stays valid should the list grow during the call.
                const ref_ptr<SideCar> sideCar = m_sideCars[i].m_sideCar;
                // An exception from one side-car is logged and stops here, so that the remaining
                // side-cars and the host's frame still run. The side-car stays in the list and is
                // called again next frame.
                try
                {
                    sideCar->Update();
                }
                catch (...)
                {
                    KVX_LOG_ERROR("Exception occured when updating sidecar %s", m_sideCars[i].m_name.c_str());
                }
            }
        }
    }

    // After every range of the frame has closed, so that the frame goes out whole.
    if (m_profiler)
    {
        m_profiler->Update();
    }
}

ref_ptr<NetworkConnection> SharingManagerImpl::GetPairedConnection()
{
    return m_clientContext->GetPairedConnection();
}

// This is the session connection, not the session list connection that ConnectToServer dials and
// that the retry logic watches.
ref_ptr<NetworkConnection> SharingManagerImpl::GetServerConnection()
{
    return m_clientContext->GetSessionConnection();
}

const ref_ptr<Settings>& SharingManagerImpl::GetSettings()
{
    return m_settings;
}

// Switches a primary to another session list server. The new address and port are stored first,
// the current session is left, and the retry state is cleared; then the attempt is made either
// directly or by the disconnected event of the old connection. A refused call changes nothing.
void SharingManagerImpl::SetServerConnectionInfo(const ref_ptr<XString>& address, unsigned int port)
{
    if (!m_clientContext->IsPrimaryClient())
    {
        // A secondary reaches the server through its primary only.
        KVX_LOG_WARNING("Cannot set the server connection on a client with a secondary role");
        return;
    }
    if (!address)
    {
        KVX_LOG_ERROR("Null address passed to SetServerConnectionInfo");
        return;
    }
    // Checked before either setting is applied: the settings would refuse such a port by
    // themselves, but by then the new address would be stored beside the old port. 65536 has low
    // 16 bits of 0 and is refused; 70000 passes and is stored as 70000 - 65536 = 4464.
    if ((port & 0xFFFFu) == 0)
    {
        KVX_LOG_ERROR("Refusing server port %u: it gives port 0; the server stays %s:%i", port,
                      m_settings->GetServerAddress()->GetString().c_str(), m_settings->GetServerPort());
        return;
    }

    KVX_LOG_INFO("Changing Server to %s:%u...", address->GetString().c_str(), port);
    m_settings->ApplySetting(Settings::kServerAddressSettingName, address->GetString());
    m_settings->ApplySetting(Settings::kServerPortSettingName, std::to_string(port));

    if (m_sessionManager)
    {
        const ref_ptr<Session> current = m_sessionManager->GetCurrentSession();
        if (current)
        {
            current->Leave();
        }
    }

    // Named by the application: tried at once, whatever happened before.
    m_givenUp = false;
    m_badServerReported = false;
    m_retryPending = false;
    // The zero time point is what ReconnectToServer takes for "no attempt yet". Without it, a
    // disconnect soon after the last attempt would wait out the retry interval instead of dialling
    // the new server at once.
    m_lastAttempt = Clock::time_point();

    const ref_ptr<NetworkConnection>& connection = m_clientContext->GetSessionListConnection();
    if (connection->IsConnected())
    {
        // Its disconnected event makes the attempt, to the new server.
        connection->Disconnect();
    }
    else
    {
        // A handshake still under way is replaced.
        ConnectToServer();
    }
}

ref_ptr<User> SharingManagerImpl::GetLocalUser()
{
    return m_clientContext->GetLocalUser();
}

// The name is stored in the settings first, and the presence manager then takes it from there, so
// the two agree. With a session manager present the change is also passed on to the server. A
// refused name leaves the old one in both places.
void SharingManagerImpl::SetUserName(const ref_ptr<XString>& name)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to SetUserName");
        return;
    }
    const int length = static_cast<int>(name->GetLength());
    if (length < kMinUserNameLength)
    {
        KVX_LOG_ERROR("Cannot change user's name: new name must be at least %i letters", kMinUserNameLength);
        return;
    }
    if (length > kMaxUserNameLength)
    {
        KVX_LOG_ERROR("Cannot change user's name: new name must be less than %i letters", kMaxUserNameLength);
        return;
    }

    m_settings->ApplySetting(Settings::kUserNameOverride, name->GetString());
    m_clientContext->GetUserPresenceManager()->SetName(m_settings->GetLocalUserName());
    if (m_sessionManager)
    {
        m_sessionManager->UpdateCurrentUserOnServer();
    }
}

// Lets the host sleep between frames. It waits for the socket manager's message event, for at most
// maxMilliseconds or until the next deadline if that is sooner. True means that Update has
// something to do; false means that the given time ran out first.
bool SharingManagerImpl::WaitUntilUpdateDue(unsigned int maxMilliseconds)
{
    const Clock::time_point now = Clock::now();
    const Clock::duration untilDeadline = TimeUntilNextDeadline(now);
    unsigned int timeout = maxMilliseconds;
    bool deadlineFirst = false;
    // The maximum stands for "no deadline" and has to be kept out of the sum below, which it would
    // overflow.
    if (untilDeadline != Clock::duration::max())
    {
        // Rounded up, so that the deadline has passed when the wait ends.
        const long long deadlineMS =
            std::chrono::duration_cast<std::chrono::milliseconds>(untilDeadline + std::chrono::microseconds(999))
                .count();
        // With 5200 microseconds left, the sum is 6199 and deadlineMS is 6. A maximum of 10 is
        // then cut to 6 and the result is true; a maximum of 5 is waited out in full, and the
        // result is false unless a message arrives.
        if (deadlineMS <= static_cast<long long>(timeout))
        {
            timeout = static_cast<unsigned int>(std::max(0LL, deadlineMS));
            deadlineFirst = true;
        }
    }
    const bool woken = m_clientContext->GetXSocketManager()->GetMessageArrivedEvent().WaitTimeout(timeout);
    return woken || deadlineFirst;
}

// Gives the time to the nearest of the pending retry, the handshake timeout and the viewer's
// frame, or the maximum duration when none applies. Unsent sync work counts as due now. It must
// follow the same conditions as Update, or the host would sleep past a timer or wake for nothing.
SharingManagerImpl::Clock::duration SharingManagerImpl::TimeUntilNextDeadline(Clock::time_point now) const
{
    if (m_clientContext->HasSyncWorkPending())
    {
        return Clock::duration::zero();
    }
    Clock::duration next = Clock::duration::max();
    if (m_retryPending)
    {
        next = std::min(next, m_lastAttempt + kRetryInterval - now);
    }
    if (m_listHandshake)
    {
        next = std::min(next, m_lastAttempt + kHandshakeTimeout - now);
    }
    if (m_profiler && m_profiler->IsViewerConnected())
    {
        // A connected viewer expects a frame at least this often.
        next = std::min<Clock::duration>(next, std::chrono::milliseconds(+ProfileManagerImpl::kFrameIntervalMS));
    }
    // An overdue timer gives a negative difference, which is reported as due now.
    if (next != Clock::duration::max() && next < Clock::duration::zero())
    {
        next = Clock::duration::zero();
    }
    return next;
}

void SharingManagerImpl::OnConnected(const ref_ptr<NetworkConnection>& connection)
{
    if (IsSessionListConnection(connection))
    {
        KVX_LOG_INFO("Connected to Session List Server");
    }
    else if (IsPairedConnection(connection))
    {
        KVX_LOG_INFO("Connected to Paired Client");
    }
}

// For the session list connection this leads to another attempt, now or after the interval. The
// paired connection is just logged here.
void SharingManagerImpl::OnConnectFailed(const ref_ptr<NetworkConnection>& connection)
{
    if (IsSessionListConnection(connection))
    {
        KVX_LOG_INFO("Failed to connect to Session List Server.  Retrying...");
        ReconnectToServer();
    }
    else if (IsPairedConnection(connection))
    {
        KVX_LOG_INFO("Conection Failed to Paired Client");
    }
}

void SharingManagerImpl::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    if (IsSessionListConnection(connection))
    {
        KVX_LOG_INFO("Disconnected from Session List Server.  Reconnecting...");
        ReconnectToServer();
    }
    else if (IsPairedConnection(connection))
    {
        // A primary keeps its own user when the paired client goes.
        if (!m_clientContext->IsPrimaryClient())
        {
            // A secondary without its primary has no user of its own.
            const ref_ptr<User>& user = m_clientContext->GetLocalUser();
            user->SetID(User::kInvalidUserID);
            user->SetName(new XString(""));
        }
        KVX_LOG_INFO("Disconnected from Paired Client");
    }
}

// Settles which access key the socket manager uses. The configuration's key is taken first, and
// one from the file named in the settings replaces it if that file can be read; otherwise the
// earlier one stays. The settings must therefore be loaded before this runs.
void SharingManagerImpl::ApplyAccessKey(const ClientConfig& configuration)
{
    AccessKey key;
    std::string error;
    if (!configuration.m_accessKeyText.empty() && !AccessKey::FromText(configuration.m_accessKeyText, key, error))
    {
        KVX_LOG_ERROR("Refusing the access key: %s", error.c_str());
    }
    const std::string path = m_settings->GetAccessKeyFile()->GetString();
    if (!path.empty())
    {
        // Read into a separate object, so that a failed read cannot disturb the key taken from the
        // configuration.
        AccessKey fromFile;
        if (ReadAccessKeyFile(path, fromFile, error))
        {
            key = fromFile;
        }
        else
        {
            KVX_LOG_ERROR("%s", error.c_str());
        }
    }
    XSocketManagerImpl* manager = reflection_cast<XSocketManagerImpl>(m_clientContext->GetXSocketManager());
    if (manager == nullptr)
    {
        return;
    }
    manager->SetAccessKey(key);
    if (key.IsSet())
    {
        KVX_LOG_INFO("Connections use an access key");
    }
}

// Makes one attempt with the address and port the settings hold at this moment, so changed
// settings count from the next attempt on. It ends either with a handshake under way or with
// m_retryPending set, from which Update tries again.
void SharingManagerImpl::ConnectToServer()
{
    ScopedProfile profile("ConnectToServer");
    // Set before anything can fail: both the retry interval and the handshake timeout are measured
    // from here, so even an attempt that ends at once delays the next one.
    m_lastAttempt = Clock::now();
    ++m_connectionAttempts;

    const std::string address = m_settings->GetServerAddress()->GetString();
    const int port = m_settings->GetServerPort();
    if (address.empty() || port <= 0 || port > 65535)
    {
        // Nothing to dial (an empty name would be taken for this machine's any-address);
        // the settings refuse such ports. Tried again on the retry timer, reported once.
        if (!m_badServerReported)
        {
            KVX_LOG_ERROR("Cannot connect to the session list server \"%s\" port %i", address.c_str(), port);
            m_badServerReported = true;
        }
        m_retryPending = true;
        return;
    }

    const ref_ptr<XSocket> socket =
        m_clientContext->GetXSocketManager()->OpenConnection(address, static_cast<unsigned short>(port));
    if (!socket)
    {
        m_retryPending = true;
        return;
    }
    // Replaces (and so abandons) a handshake still under way.
    m_listHandshake = new NetworkHandshake(socket, ref_ptr<HandshakeLogic>(new SessionListHandshakeLogic(false)),
                                           CreateCallback3(this, &SharingManagerImpl::OnListServerHandshakeComplete));
    m_retryPending = false;
}

// Decides between dialling now and waiting. A connection lost later than kRetryInterval after the
// last attempt is dialled again at once; one lost sooner is left to Update. Once the server has
// rejected the client nothing happens until SetServerConnectionInfo clears m_givenUp.
void SharingManagerImpl::ReconnectToServer()
{
    if (m_givenUp)
    {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (m_lastAttempt == Clock::time_point() || now - m_lastAttempt >= kRetryInterval)
    {
        ConnectToServer();
        return;
    }
    // Sooner would spin on a server that fails at once; Update makes the attempt.
    m_retryPending = true;
}

// Three outcomes: success with a socket gives it to the session list connection, a rejection ends
// the attempts, and anything else, including success without a socket, goes to ReconnectToServer.
void SharingManagerImpl::OnListServerHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID,
                                                       HandshakeResult result)
{
    // The local reference keeps the handshake alive while its own callback runs. The member is
    // cleared before the outcome is handled, because ReconnectToServer may store a new handshake
    // in it, which clearing it later would destroy.
    const ref_ptr<NetworkHandshake> handshake(m_listHandshake);
    m_listHandshake = nullptr;

    if (result == HandshakeResult::Success && socket)
    {
        m_retryPending = false;
        // Raises the connection's connected event, from which the session manager asks
        // for the session list.
        m_clientContext->GetSessionListConnection()->SetSocket(socket);
        return;
    }
    if (result == HandshakeResult::Rejected)
    {
        KVX_LOG_INFO("Server handshake failed with a fatal error. Aborting connection.");
        m_retryPending = false;
        m_givenUp = true;
        return;
    }
    ReconnectToServer();
}

bool SharingManagerImpl::IsSessionListConnection(const ref_ptr<NetworkConnection>& connection) const
{
    const ref_ptr<NetworkConnection>& list = m_clientContext->GetSessionListConnection();
    // Without the first test a null argument would match a missing list connection.
    return list && connection == list;
}

bool SharingManagerImpl::IsPairedConnection(const ref_ptr<NetworkConnection>& connection) const
{
    return connection == m_clientContext->GetPairedConnection();
}

// ---------------------------------------------------------------------------------------
// Side-cars

void SharingManagerImpl::SetupSideCars()
{
    const std::vector<std::string> names = GetLibrariesInFolder(kSideCarFolder);
    for (const std::string& name : names)
    {
        LoadSideCar(kSideCarFolder, name);
    }
}

// Returns bare file names, without the folder, in the order the platform lists them. A folder that
// cannot be listed gives an empty result and no error, so a client without side-cars starts
// normally.
std::vector<std::string> SharingManagerImpl::GetLibrariesInFolder(const std::string& folder) const
{
    std::vector<std::string> names;
    std::vector<std::string> entries;
    if (!Platform::ListFolder(folder, entries))
    {
        return names;
    }
    for (const std::string& name : entries)
    {
        if (!EndsWith(name, kSideCarExtension))
        {
            continue;
        }
        // Code that runs inside the client: only a plain file that no one but its owner
        // could have replaced.
        const Platform::FileKind kind = Platform::GetFileKind(folder + name);
        if (kind == Platform::FileKind::Missing || kind == Platform::FileKind::NotRegular)
        {
            KVX_LOG_ERROR("Skipping side-car %s: not a regular file", name.c_str());
            continue;
        }
        if (kind == Platform::FileKind::OthersWrite)
        {
            KVX_LOG_ERROR("Skipping side-car %s: others may write to it", name.c_str());
            continue;
        }
        names.push_back(name);
    }
    return names;
}

// Loads one library, hooks it up to the client's log and profiler, creates its side-car and
// initializes it. A failure on the way leaves the list of side-cars as it was, and SetupSideCars
// goes on with the next name.
void SharingManagerImpl::LoadSideCar(const std::string& folder, const std::string& name)
{
    // Never closed: the library stays loaded whatever happens below.
    const ref_ptr<DynamicLibrary> library(new DynamicLibrary(folder + name));
    if (!library->IsValid())
    {
        KVX_LOG_ERROR("Failed to load SideCar DLL %s", name.c_str());
        if (library->GetErrorMessage() != nullptr)
        {
            KVX_LOG_ERROR("%s", library->GetErrorMessage());
        }
        return;
    }

    // Both hooks are optional and are set before the side-car is created, so that its creation and
    // initialization can already log and be profiled.
    const SetLogFunctionFunction setLog = reinterpret_cast<SetLogFunctionFunction>(library->GetLogFunc());
    if (setLog != nullptr)
    {
        setLog(&LogNative);
    }
    const SetProfileFuncFunction setProfile = reinterpret_cast<SetProfileFuncFunction>(library->GetProfileFunc());
    if (setProfile != nullptr)
    {
        setProfile(&GetProfileManager);
    }

    const CreateSideCarFunction create = reinterpret_cast<CreateSideCarFunction>(library->GetEntryPoint());
    if (create == nullptr)
    {
        KVX_LOG_ERROR("Failed to find entrypoint for %s", name.c_str());
        return;
    }

    ref_ptr<SideCar> sideCar;
    try
    {
        sideCar = create();
    }
    catch (...)
    {
        KVX_LOG_ERROR("Failed to create sidecar %s", name.c_str());
        return;
    }
    // A library may return no side-car; it is then passed over without an error.
    if (!sideCar)
    {
        return;
    }

    // Initialization comes before the side-car enters the list, so Update does not meet one that
    // failed to initialize. On an exception the local reference is released on return.
    try
    {
        sideCar->Initialize(m_sideCarContext);
    }
    catch (...)
    {
        KVX_LOG_ERROR("Failed to initialize sidecar %s", name.c_str());
        return;
    }

    SideCarInfo info;
    info.m_sideCar = sideCar;
    info.m_name = name;
    m_sideCars.push_back(info);
    KVX_LOG_INFO("%s loaded successfully", name.c_str());
}

} // namespace Korvix
