#pragma once

#include <atomic>

#include "Public/ProfileManager.h"
#include "Private/Utils/Mutex.h"

namespace Korvix
{

// Base of the process profiler. At most one exists at a time; it registers itself on
// construction and unregisters on destruction, and the profile ranges and the logger
// find it through GetInstance.
class ProfileManagerImpl : public ProfileManager
{
public:
    ProfileManagerImpl();
    ~ProfileManagerImpl() override;

    // The process profiler, or null when none exists.
    static ref_ptr<ProfileManagerImpl> GetInstance();

private:
    // Read without the lock on the fast path, so atomic.
    static std::atomic<ProfileManagerImpl*> m_sInstance;
    static Mutex& InstanceMutex();
};

} // namespace Korvix
