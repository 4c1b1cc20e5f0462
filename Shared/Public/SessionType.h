#pragma once

#include <cstdint>

namespace Korvix
{

// What the server does with a session once its last user has left. One byte, carried in
// session-control JSON as an integer; the server treats every value other than TRANSIENT
// as PERSISTENT.
enum class SessionType : uint8_t
{
    PERSISTENT = 0, // kept (its application tree is emptied)
    TRANSIENT = 1,  // closed
};

} // namespace Korvix
