#include "Private/Foundation/TraceSink.h"

#include <atomic>

namespace Korvix
{

namespace
{
// Constant-initialized: readable while static objects are built and torn down.
std::atomic<TraceSink*> s_sink(nullptr);
} // namespace

void TraceSink::Install(TraceSink* sink)
{
    s_sink.store(sink, std::memory_order_release);
}

TraceSink* TraceSink::Installed()
{
    return s_sink.load(std::memory_order_acquire);
}

} // namespace Korvix
