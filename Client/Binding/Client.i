// The way into the client: its configuration, its settings and the sharing manager.

%{
#include "Public/ClientConfig.h"
#include "Public/Settings.h"
#include "Public/SharingManager.h"
%}

%gw_counted(Korvix::ClientConfig, ClientConfig)
%gw_counted(Korvix::Settings, Settings)
%gw_counted(Korvix::SharingManager, SharingManager)

// The configuration keeps its log writer reachable, and the client made from it keeps it
// until the client has been released (DirectorHolds).
%typemap(cscode) Korvix::ClientConfig %{
  internal LogWriter swigLogWriter;
%}
%typemap(csin, post="      swigLogWriter = $csinput;") Korvix::LogWriter *logWriter "LogWriter.getCPtr($csinput)"
%typemap(csout, excode=SWIGEXCODE) Korvix::ref_ptr<Korvix::SharingManager> Korvix::SharingManager::Create {
    global::System.IntPtr cPtr;
    NativeCalls.Enter();
    try {
      cPtr = $imcall;
    } finally {
      NativeCalls.Leave();
    }
    DirectorHolds.ClientCreated(cPtr, config == null ? null : config.swigLogWriter);
    SharingManager ret = (cPtr == global::System.IntPtr.Zero) ? null : new SharingManager(cPtr, true);$excode
    return ret;
  }
%typemap(csdisposing, methodname="Dispose", methodmodifiers="protected", parameters="bool disposing") Korvix::SharingManager {
    global::System.Runtime.InteropServices.HandleRef swigCPtr;
    bool release;
    lock(this) {
      swigCPtr = this.swigCPtr;
      release = swigCMemOwn && swigCPtr.Handle != global::System.IntPtr.Zero;
      swigCMemOwn = false;
      this.swigCPtr = new global::System.Runtime.InteropServices.HandleRef(null, global::System.IntPtr.Zero);
    }
    if (release) {
      if (disposing) {
        NativeCalls.Enter();
        try {
          $imcall;
        } finally {
          NativeCalls.Leave();
        }
        DirectorHolds.ClientReleased(swigCPtr.Handle);
        NativeCalls.ThrowPendingReport();
      } else {
        ReleaseQueue.Add(delegate { $imcall; DirectorHolds.ClientReleased(swigCPtr.Handle); });
      }
    }
  }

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
    bool SetAccessKey(const std::string& keyText);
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
    const ref_ptr<XString>& GetAccessKeyFile() const;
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
