#pragma once

namespace Korvix
{

// Reports a failed assertion: logs "Assert (file:line) condition" as an error and ends
// the process. Assertions guard programming errors only; input from peers is validated
// and dropped, never asserted.
[[noreturn]] void DoAssert(const char* condition, const char* file, unsigned int line);

} // namespace Korvix

#define KVX_ASSERT(cond)                                                                           \
    do                                                                                             \
    {                                                                                              \
        if (!(cond))                                                                               \
        {                                                                                          \
            ::Korvix::DoAssert(#cond, __FILE__, __LINE__);                                         \
        }                                                                                          \
    } while (0)

// The form that yields the condition's truth, for code written to give up when a
// handler returns: `if (!KVX_VERIFY(p)) return false;`. On this platform the handler
// never returns.
#define KVX_VERIFY(cond) ((cond) ? true : (::Korvix::DoAssert(#cond, __FILE__, __LINE__), false))
