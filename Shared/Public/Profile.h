#pragma once

#include <string>

namespace Korvix
{

// Profile ranges: handed to the process profiler when one exists, otherwise nothing.
namespace Profile
{
void BeginRange(const std::string& name);
void EndRange();
} // namespace Profile

// Opens a named range for its scope.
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
