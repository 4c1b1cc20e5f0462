// The way into the client: its configuration, its settings and the sharing manager.

%{
#include "Public/ClientConfig.h"
#include "Public/Settings.h"
#include "Public/SharingManager.h"
%}

%gw_counted(Korvix::ClientConfig, ClientConfig)
%gw_counted(Korvix::Settings, Settings)
%gw_counted(Korvix::SharingManager, SharingManager)

namespace Korvix
{

class ClientConfig
{
public:
    ClientConfig(ClientRole role);
    ClientRole GetRole() const;
    std::string GetServerAddress() const;
    bool SetServerAddress(const std::string& address);
    int GetServerPort() const;
    bool SetServerPort(int port);
    LogWriter* GetLogWriter() const;
    void SetLogWriter(LogWriter* logWriter);
    bool GetIsAudioEndpoint() const;
    void SetIsAudioEndpoint(bool isAudioEndpoint);
    bool GetProfilerEnabled() const;
    void SetProfilerEnabled(bool enabled);
};

class Settings
{
public:
    Settings();
    const ref_ptr<XString>& GetServerAddress() const;
    int GetServerPort() const;
    const ref_ptr<XString>& GetViewerAddress() const;
    int GetViewerPort() const;
    const ref_ptr<XString>& GetLocalUserName() const;
};

class SharingManager
{
public:
    static ref_ptr<SharingManager> Create(const ref_ptr<ClientConfig>& config);
    virtual const ref_ptr<SessionManager>& GetSessionManager() = 0;
    virtual const ref_ptr<UserPresenceManager>& GetUserPresenceManager() = 0;
    virtual const ref_ptr<AudioManager>& GetAudioManager() = 0;
    virtual const ref_ptr<PairingManager>& GetPairingManager() = 0;
    virtual const ref_ptr<RoomManager>& GetRoomManager() = 0;
    virtual ref_ptr<ObjectElement> GetRootSyncObject() = 0;
    virtual bool RegisterSyncListener(SyncListener* listener) = 0;
    virtual void Update() = 0;
    virtual ref_ptr<NetworkConnection> GetPairedConnection() = 0;
    virtual ref_ptr<NetworkConnection> GetServerConnection() = 0;
    virtual const ref_ptr<Settings>& GetSettings() = 0;
    virtual void SetServerConnectionInfo(const ref_ptr<XString>& address, unsigned int port) = 0;
    virtual ref_ptr<User> GetLocalUser() = 0;
    virtual void SetUserName(const ref_ptr<XString>& name) = 0;
};

} // namespace Korvix
