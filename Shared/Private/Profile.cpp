/*
 * Passes ranges to the profiler that GetInstance returns, whose reference is held during the call,
 * and does nothing when there is none.
 */
#include "Public/Profile.h"

#include "Private/ProfileManagerImpl.h"

namespace Korvix
{
namespace Profile
{

void BeginRange(const std::string& name)
{
    ref_ptr<ProfileManagerImpl> profiler = ProfileManagerImpl::GetInstance();
    if (profiler)
    {
        profiler->BeginRange(name);
    }
}

void EndRange()
{
    ref_ptr<ProfileManagerImpl> profiler = ProfileManagerImpl::GetInstance();
    if (profiler)
    {
        profiler->EndRange();
    }
}

} // namespace Profile
} // namespace Korvix
