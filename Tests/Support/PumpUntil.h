#pragma once

// Helpers for tests that drive socket managers (or anything else updated per frame) on
// the test's own thread: pump until a condition holds or a deadline passes, and pick a
// free UDP port (FreeUdpPort.h).

#include <chrono>
#include <initializer_list>
#include <thread>
#include <vector>

#include "Public/IUpdateable.h"
#include "Support/FreeUdpPort.h"

namespace Korvix
{
namespace Test
{

// Calls Update on every updateable, then tests `done`, until `done` is true (returns
// true) or `timeout` has passed (returns false). Sleeps 1 ms between rounds.
template <typename Predicate>
bool PumpUntil(const std::vector<IUpdateable*>& updateables, Predicate done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        for (IUpdateable* updateable : updateables)
        {
            updateable->Update();
        }
        if (done())
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

template <typename Predicate>
bool PumpUntil(std::initializer_list<IUpdateable*> updateables, Predicate done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    return PumpUntil(std::vector<IUpdateable*>(updateables), done, timeout);
}

} // namespace Test
} // namespace Korvix
