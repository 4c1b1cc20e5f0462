#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Private/ClientContext/ClientContext.h"
#include "Private/Profiling/ProfileManagerImpl.h"
#include "Public/IUpdateable.h"
#include "Public/Logger.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/NetworkHandshake.h"
#include "Public/SharingManager.h"
#include "Public/SideCar.h"
#include "Public/SideCarContext.h"

namespace Korvix
{

// The client: it creates and owns the client context, the settings, the process logger,
// the session manager (primary only), the profiler, the side-car context and the room
// manager, keeps a primary connected to the session-list server, and drives all of them
// once per frame.
//
// Session-list connection: an attempt opens a socket and runs the session-list
// handshake; on success the socket goes to the context's session-list connection. A
// failed attempt or a lost connection is retried at once, but never sooner than
// kRetryInterval after the previous attempt started (an unreachable or empty address
// fails at once and would otherwise spin), and a handshake that has not completed within
// kHandshakeTimeout is given up and retried. A rejected handshake ends the attempts until
// SetServerConnectionInfo.
//
// Host thread only.
class SharingManagerImpl : public SharingManager, public NetworkConnectionListener
{
public:
    typedef std::chrono::steady_clock Clock;

    static constexpr Clock::duration kRetryInterval = std::chrono::seconds(3);
    static constexpr Clock::duration kHandshakeTimeout = std::chrono::seconds(10);
    static constexpr int kMaxUserNameLength = 30;
    static constexpr int kMinUserNameLength = 1;
    // Where SetupSideCars looks, under the working directory.
    static const char* const kSideCarFolder;

    struct SideCarInfo
    {
        ref_ptr<SideCar> m_sideCar;
        std::string m_name;
    };

    explicit SharingManagerImpl(const ref_ptr<ClientConfig>& config);
    ~SharingManagerImpl() override;

    SharingManagerImpl(const SharingManagerImpl&) = delete;
    SharingManagerImpl& operator=(const SharingManagerImpl&) = delete;

    // SharingManager
    const ref_ptr<SessionManager>& GetSessionManager() override;
    const ref_ptr<UserPresenceManager>& GetUserPresenceManager() override;
    const ref_ptr<AudioManager>& GetAudioManager() override;
    const ref_ptr<PairingManager>& GetPairingManager() override;
    const ref_ptr<RoomManager>& GetRoomManager() override;
    ref_ptr<ObjectElement> GetRootSyncObject() override;
    bool RegisterSyncListener(SyncListener* listener) override;
    void Update() override;
    ref_ptr<NetworkConnection> GetPairedConnection() override;
    ref_ptr<NetworkConnection> GetServerConnection() override;
    const ref_ptr<Settings>& GetSettings() override;
    void SetServerConnectionInfo(const ref_ptr<XString>& address, unsigned int port) override;
    ref_ptr<User> GetLocalUser() override;
    void SetUserName(const ref_ptr<XString>& name) override;
    bool WaitUntilUpdateDue(unsigned int maxMilliseconds) override;

    // NetworkConnectionListener, for the session-list and the paired connections.
    void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnConnectFailed(const ref_ptr<NetworkConnection>& connection) override;
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;

    // Loads every side-car library of kSideCarFolder, in listing order. Nothing in the
    // client calls it: the application (or a test) does, once, after creation.
    void SetupSideCars();
    // The loadable libraries of the folder: regular files whose names end in ".so" and
    // that only their owner may write. Other ".so" entries are skipped with an error.
    std::vector<std::string> GetLibrariesInFolder(const std::string& folder) const;
    void LoadSideCar(const std::string& folder, const std::string& name);
    const std::vector<SideCarInfo>& GetSideCars() const { return m_sideCars; }

    const ref_ptr<const ClientContext>& GetClientContext() const { return m_clientContext; }
    // The objects Update advances, in order (null slots are skipped).
    const std::vector<IUpdateable*>& GetUpdateList() const { return m_updateList; }
    // True while a connection attempt waits for its timed retry.
    bool IsRetryPending() const { return m_retryPending; }
    // True after a rejected handshake, until SetServerConnectionInfo.
    bool HasGivenUp() const { return m_givenUp; }
    // Session-list connection attempts made so far.
    unsigned int GetConnectionAttemptCount() const { return m_connectionAttempts; }

private:
    // Gives the socket manager the access key of the configuration, or of the key file
    // that the settings name.
    void ApplyAccessKey(const ClientConfig& configuration);
    void ConnectToServer();
    // A new attempt now, or as soon as kRetryInterval has passed since the last one began.
    void ReconnectToServer();
    void OnListServerHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID,
                                       HandshakeResult result);
    bool IsSessionListConnection(const ref_ptr<NetworkConnection>& connection) const;
    bool IsPairedConnection(const ref_ptr<NetworkConnection>& connection) const;
    // The time until the next timed step of Update, or Clock::duration::max() for none.
    Clock::duration TimeUntilNextDeadline(Clock::time_point now) const;

    std::vector<IUpdateable*> m_updateList;
    std::vector<SideCarInfo> m_sideCars;
    ref_ptr<SideCarContext> m_sideCarContext;
    ref_ptr<const ClientContext> m_clientContext;
    ref_ptr<SessionManager> m_sessionManager;
    ref_ptr<PairingManager> m_pairingManager;
    ref_ptr<ProfileManagerImpl> m_profiler;
    ref_ptr<RoomManager> m_roomManager;
    ref_ptr<Settings> m_settings;
    ref_ptr<Logger> m_logger;
    ref_ptr<NetworkHandshake> m_listHandshake;
    bool m_retryPending;
    // The start of the last connection attempt, on the monotonic clock.
    Clock::time_point m_lastAttempt;
    bool m_givenUp;
    unsigned int m_connectionAttempts;
    bool m_badServerReported;
};

} // namespace Korvix
