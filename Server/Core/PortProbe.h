#pragma once

#include "Private/Transport/Platform/Sockets.h"

namespace Korvix
{

// True when a UDP socket could be bound to `port` on every local address a moment ago.
//
// The socket manager binds a listening port later, on its network thread, and only logs
// when that fails; the server asks first, so that a port held by another program makes it
// pick another port (or refuse to start) instead of serving nothing there.
inline bool IsUdpPortFree(unsigned short port)
{
    return Platform::CanBindUdpPort(port);
}

} // namespace Korvix
