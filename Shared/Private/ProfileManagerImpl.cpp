/*
 * Registers the process's profiler on construction and unregisters it on destruction, both under
 * one mutex that GetInstance also takes before using the pointer.
 */
#include "Private/ProfileManagerImpl.h"

#include "Public/Assert.h"

namespace Korvix
{

std::atomic<ProfileManagerImpl*> ProfileManagerImpl::m_sInstance(nullptr);

Mutex& ProfileManagerImpl::InstanceMutex()
{
    // Never destroyed, so it stays usable during static teardown.
    static Mutex* s_mutex = new Mutex();
    return *s_mutex;
}

ProfileManagerImpl::ProfileManagerImpl()
{
    ScopedLock lock(InstanceMutex());
    KVX_ASSERT(m_sInstance == nullptr);
    m_sInstance = this;
}

ProfileManagerImpl::~ProfileManagerImpl()
{
    ScopedLock lock(InstanceMutex());
    KVX_ASSERT(m_sInstance == this);
    m_sInstance = nullptr;
}

ref_ptr<ProfileManagerImpl> ProfileManagerImpl::GetInstance()
{
    if (m_sInstance.load() == nullptr)
    {
        return ref_ptr<ProfileManagerImpl>();
    }
    ScopedLock lock(InstanceMutex());
    ProfileManagerImpl* instance = m_sInstance.load();
    // A profiler whose count has reached zero may still be registered while its destructor waits
    // for the lock.
    if (instance == nullptr || !instance->TryAddRef())
    {
        return ref_ptr<ProfileManagerImpl>();
    }
    ref_ptr<ProfileManagerImpl> result(instance);
    // Gives back the reference from TryAddRef; result holds its own.
    instance->RemoveRef();
    return result;
}

} // namespace Korvix
