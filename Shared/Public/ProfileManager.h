#pragma once

#include <string>

#include "Public/Log.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"

namespace Korvix
{

// The process profiler as the rest of the system sees it: named, nested time ranges per
// calling thread, and the process's log lines, recorded only while a profiler viewer is
// connected and streamed to it once per frame. Every operation may be called from any
// thread.
class ProfileManager : public AtomicRefCounted
{
public:
    KVX_REFLECTION_DECLARE_ROOT(ProfileManager)

    // Opens a range inside the calling thread's innermost open range.
    virtual void BeginRange(const std::string& name) = 0;
    // Closes the calling thread's innermost open range; nothing when none is open.
    virtual void EndRange() = 0;
    virtual void Log(LogSeverity severity, const std::string& text) = 0;
};

// The process profiler, or null when none exists. Handed to side-car libraries as their
// profile function.
ref_ptr<ProfileManager> GetProfileManager();

} // namespace Korvix
