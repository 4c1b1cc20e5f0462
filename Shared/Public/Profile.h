#pragma once

#include <string>

namespace Korvix
{

// Profile ranges, handed to the process profiler when one exists and otherwise ignored.
// Ranges nest per thread: BeginRange opens a range inside the calling thread's innermost
// open range, and EndRange closes that innermost range, whichever it is. A range must be
// closed on the thread that opened it. Any thread may call these.
//
// The class holds nothing; the binding creates instances of it for managed code.
class Profile
{
public:
    static void BeginRange(const std::string& name);
    static void EndRange();
};

// Opens a named range for its scope, closing it however the scope is left.
class ScopedProfile
{
public:
    explicit ScopedProfile(const std::string& name) { Profile::BeginRange(name); }
    ~ScopedProfile() { Profile::EndRange(); }
    ScopedProfile(const ScopedProfile&) = delete;
    ScopedProfile& operator=(const ScopedProfile&) = delete;
};

} // namespace Korvix

#define KVX_PROFILE_CONCAT2(a, b) a##b
#define KVX_PROFILE_CONCAT(a, b) KVX_PROFILE_CONCAT2(a, b)
#define KVX_PROFILE_SCOPE(name) ::Korvix::ScopedProfile KVX_PROFILE_CONCAT(kvxProfile_, __LINE__)(name)
