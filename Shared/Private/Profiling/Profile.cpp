/*
 * Forwards ranges to the current profiler, holding a reference so that it cannot be destroyed
 * mid-call; without a profiler they are dropped.
 */
#include "Public/Profile.h"

#include "Private/Profiling/ProfileManagerImpl.h"

namespace Korvix
{

void Profile::BeginRange(const std::string& name)
{
    ref_ptr<ProfileManagerImpl> profiler = ProfileManagerImpl::GetInstance();
    if (profiler)
    {
        profiler->BeginRange(name);
    }
}

void Profile::EndRange()
{
    ref_ptr<ProfileManagerImpl> profiler = ProfileManagerImpl::GetInstance();
    if (profiler)
    {
        profiler->EndRange();
    }
}

} // namespace Korvix
