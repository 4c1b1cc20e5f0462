#pragma once

#include <chrono>

namespace Korvix
{

// Voice time stamps and the mixer's pass times: microseconds of one monotonic clock.
inline unsigned long long GetAudioClockMicroseconds()
{
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace Korvix
