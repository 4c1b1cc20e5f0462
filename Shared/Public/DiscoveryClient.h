#pragma once

#include <string>

#include "Public/Listener.h"
#include "Public/RefCounted.h"
#include "Public/SystemRole.h"

namespace Korvix
{

// One system that answered a discovery ping: its host name, the address the answer came
// from (dotted, without port) and the role byte it gave.
class DiscoveredSystem : public AtomicRefCounted
{
public:
    DiscoveredSystem(const std::string& name, const std::string& address, SystemRole role);

    std::string GetName() const;
    std::string GetAddress() const;
    SystemRole GetRole() const;

private:
    std::string m_name;
    std::string m_address;
    SystemRole m_role;
};

// Both default bodies do nothing.
class DiscoveryClientListener : public Listener
{
public:
    virtual ~DiscoveryClientListener() {}

    virtual void OnRemoteSystemDiscovered(const ref_ptr<DiscoveredSystem>& remoteSystem) {}
    // The same object that was discovered.
    virtual void OnRemoteSystemLost(const ref_ptr<DiscoveredSystem>& remoteSystem) {}
};

// Finds session servers on the local network. Ping broadcasts one discovery ping from
// UDP port 20604 to port 20605 and opens an answer window; Update, called regularly by
// the application (once per frame, say), takes the answers and raises the callbacks. A
// system is discovered the first time it answers, and lost when it has not answered the
// latest ping by the first Update more than 800 ms after it.
//
// Independent of the sharing manager: the client runs a network peer of its own. One
// thread only; callbacks run inside Update.
class DiscoveryClient : public AtomicRefCounted
{
public:
    // A client is returned even when its port cannot be opened (logged as an error); it
    // then finds nothing.
    static ref_ptr<DiscoveryClient> Create();

    virtual ~DiscoveryClient() {}

    virtual void Ping() = 0;
    virtual unsigned int GetDiscoveredCount() const = 0;
    // In ascending order of host name and role; null outside the list.
    virtual ref_ptr<DiscoveredSystem> GetDiscoveredSystem(unsigned int index) const = 0;
    virtual void Update() = 0;
    // Null and repeated registrations are ignored; listeners are told from the last
    // registered to the first.
    virtual void AddListener(DiscoveryClientListener* listener) = 0;
    virtual void RemoveListener(DiscoveryClientListener* listener) = 0;
};

} // namespace Korvix
