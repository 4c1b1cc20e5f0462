#pragma once

#include <cstdint>

namespace Korvix
{

// The role of a client. Passed by value as a 32-bit integer; the client context treats
// every non-zero value as secondary. Its low byte is the role byte of the send-to
// envelope: 0 addresses the user's primary device, 1 its secondary, 255 both.
struct ClientRoleScope
{
    enum ClientRole : int32_t
    {
        Unspecified = -1,
        Primary = 0,   // owns the server connections
        Secondary = 1, // works through a paired primary
    };
};
typedef ClientRoleScope::ClientRole ClientRole;

} // namespace Korvix
