#pragma once

#include <cstdint>
#include <string>

namespace Korvix
{
namespace Platform
{

// Suspends the calling thread for `milliseconds`; 0 returns at once.
void SleepMS(unsigned int milliseconds);

// The machine's network (host) name; empty when it cannot be read.
std::string GetLocalMachineNetworkName();

// An identifier of the calling thread: stable for the thread's life and different
// between live threads.
uint64_t GetThreadID();

} // namespace Platform
} // namespace Korvix
