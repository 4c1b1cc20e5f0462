#pragma once

// End-to-end tests need the server program and the fixed protocol ports. Run on their
// own, a test that cannot have them skips; under the test command, which sets
// GW_REQUIRE_E2E=1 (as CI runs it), it fails instead, so that a run in which the
// end-to-end tests never ran cannot pass.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace Korvix
{
namespace Test
{

inline bool EndToEndRequired()
{
    const char* value = std::getenv("GW_REQUIRE_E2E");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

} // namespace Test
} // namespace Korvix

// Ends the test as a skip, or as a failure where GW_REQUIRE_E2E is set. A statement of
// its own; `reason` may be streamed text.
#define GW_SKIP_END_TO_END(reason)                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::Korvix::Test::EndToEndRequired())                                                                        \
        {                                                                                                              \
            GTEST_FAIL() << reason << " (GW_REQUIRE_E2E is set: this test must run)";                                 \
        }                                                                                                              \
        GTEST_SKIP() << reason;                                                                                        \
    } while (false)
