#pragma once

// The one assertion of the fuzz targets: a property that fails stops the run with abort(),
// which libFuzzer reports as a crash with the input that caused it. It holds in every
// build, unlike assert().

#include <cstdlib>

namespace Korvix
{
namespace FuzzRig
{

inline void Check(bool condition)
{
    if (!condition)
    {
        abort();
    }
}

} // namespace FuzzRig
} // namespace Korvix
