#pragma once

#include <cstdint>

namespace Korvix
{

// The role of a running system, one byte: answered to discovery pings and used to pick
// the profiler's port. The value 1 has no name.
struct SystemRoleScope
{
    enum SystemRole : uint8_t
    {
        Server = 0,
        PrimaryClient = 2,
        SecondaryClient = 3,
    };
};
typedef SystemRoleScope::SystemRole SystemRole;

} // namespace Korvix
