#pragma once

#include <list>

#include "Public/RefCounted.h"

namespace Korvix
{

// The session ports that are free. Every session listens on a port of its own, taken
// from the front of this list; a port comes back at the end, so a freed port is handed
// out again only after every port that was free before it. The pool starts with 256
// ports, 20601 downwards to 20346; 20602, the session-list port, is not among them.
//
// No lock of its own: the session-list server uses it under its server lock only.
class PortPool : public AtomicRefCounted
{
public:
    static constexpr unsigned short kFirstPort = 20601;
    static constexpr unsigned short kPortCount = 256;

    PortPool();

    // False when no port is free; otherwise removes the first port and stores it.
    bool GetPort(unsigned short& port);

    // Appends the port at the end. Neither duplicates nor the range are checked: the
    // caller returns only ports it took.
    void ReleasePort(unsigned short port);

private:
    std::list<unsigned short> m_ports;
};

} // namespace Korvix
