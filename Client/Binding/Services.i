// The voice switch, profiler ranges and log lines, and the discovery of session servers
// on the local network.

%{
#include "Public/AudioManager.h"
#include "Public/DiscoveryClient.h"
#include "Public/Profile.h"
#include "Public/ProfileManager.h"
#include "Public/SystemRole.h"
%}

%gw_enum8(Korvix::SystemRole)

%gw_counted(Korvix::AudioManager, AudioManager)
%gw_counted(Korvix::ProfileManager, ProfileManager)
%gw_counted(Korvix::DiscoveredSystem, DiscoveredSystem)
%gw_counted(Korvix::DiscoveryClient, DiscoveryClient)

%feature("director") Korvix::DiscoveryClientListener;

%gw_registered_listener(Korvix::DiscoveryClientListener, DiscoveryClientListener)

namespace Korvix
{

enum SystemRole { Server = 0, PrimaryClient = 2, SecondaryClient = 3 };

class AudioManager
{
public:
    virtual void SetMicrophoneEnabled(bool enabled) = 0;
};

class ProfileManager
{
public:
    virtual void BeginRange(const std::string& name) = 0;
    virtual void EndRange() = 0;
    virtual void Log(LogSeverity severity, const std::string& text) = 0;
};

class Profile
{
public:
    static void BeginRange(const std::string& name);
    static void EndRange();
};

class DiscoveredSystem
{
public:
    DiscoveredSystem(const std::string& name, const std::string& address, SystemRole role);
    std::string GetName() const;
    std::string GetAddress() const;
    SystemRole GetRole() const;
};

class DiscoveryClientListener : public Listener
{
public:
    virtual ~DiscoveryClientListener();
    virtual void OnRemoteSystemDiscovered(const ref_ptr<DiscoveredSystem>& remoteSystem);
    virtual void OnRemoteSystemLost(const ref_ptr<DiscoveredSystem>& remoteSystem);
};

class DiscoveryClient
{
public:
    static ref_ptr<DiscoveryClient> Create();
    virtual void Ping() = 0;
    virtual unsigned int GetDiscoveredCount() const = 0;
    virtual ref_ptr<DiscoveredSystem> GetDiscoveredSystem(unsigned int index) const = 0;
    virtual void Update() = 0;
    virtual void AddListener(DiscoveryClientListener* listener) = 0;
    virtual void RemoveListener(DiscoveryClientListener* listener) = 0;
};

} // namespace Korvix
