#pragma once

#include <string>

#include "Public/Log.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// The process profiler as the rest of the system sees it: named ranges per calling
// thread, and log lines kept for the profiler stream while a viewer is connected.
class ProfileManager : public AtomicRefCounted
{
public:
    virtual void BeginRange(const std::string& name) = 0;
    virtual void EndRange() = 0;
    virtual void Log(LogSeverity severity, const std::string& text) = 0;
};

} // namespace Korvix
