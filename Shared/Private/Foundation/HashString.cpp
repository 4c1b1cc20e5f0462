/*
 * Computes a 64-bit hash by multiplying the running value by 101 and adding the next byte, for
 * zero-terminated text or a counted buffer.
 */
#include "Public/HashString.h"

#include <cstdint>

namespace Korvix
{

namespace
{

constexpr std::uint64_t kHashSeed = 31;
constexpr std::uint64_t kHashMultiplier = 101;

// Unsigned arithmetic wraps by definition; signed overflow would be undefined.
inline std::uint64_t HashStep(std::uint64_t h, char c)
{
    // Byte 0xFF counts as -1 whether or not plain char is signed: right after the seed it gives 31
    // * 101 - 1 = 3130.
    const auto signedByte = static_cast<std::int64_t>(static_cast<signed char>(c));
    return h * kHashMultiplier + static_cast<std::uint64_t>(signedByte);
}

} // namespace

long long HashString(const char* text)
{
    std::uint64_t h = kHashSeed;
    for (; *text != '\0'; ++text)
    {
        h = HashStep(h, *text);
    }
    return static_cast<long long>(h);
}

long long HashBuffer(const char* data, unsigned long long length)
{
    std::uint64_t h = kHashSeed;
    for (unsigned long long i = 0; i < length; ++i)
    {
        h = HashStep(h, data[i]);
    }
    return static_cast<long long>(h);
}

} // namespace Korvix
