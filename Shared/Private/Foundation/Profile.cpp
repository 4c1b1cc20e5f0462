/*
 * Forwards the calling thread's profile ranges to the installed trace sink, and drops them while
 * none is installed.
 */
#include "Public/Profile.h"

#include "Private/Foundation/TraceSink.h"

namespace Korvix
{

void Profile::BeginRange(const std::string& name)
{
    TraceSink* sink = TraceSink::Installed();
    if (sink != nullptr)
    {
        sink->OnBeginRange(name);
    }
}

void Profile::EndRange()
{
    TraceSink* sink = TraceSink::Installed();
    if (sink != nullptr)
    {
        sink->OnEndRange();
    }
}

} // namespace Korvix
