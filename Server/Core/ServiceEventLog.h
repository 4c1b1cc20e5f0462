#pragma once

// Where the server writes the entries that a system service keeps in its event log. The
// program's service frame implements it; the server core knows no more of that frame.
//
// Called from the service thread and from session threads (under the server lock).

namespace Korvix
{

class ServiceEventLog
{
public:
    // An informational entry.
    virtual void WriteInformation(const char* message) = 0;

protected:
    ~ServiceEventLog() = default;
};

} // namespace Korvix
