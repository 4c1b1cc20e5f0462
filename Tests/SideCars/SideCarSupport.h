/*
 * Exported setters store the client's function pointers in function-local statics, and side-car
 * code reads them back through the same accessors.
 */
#pragma once

// What the test side-cars share: the client's log and profile functions as handed over,
// and the C exports through which the client finds them.

#include "Public/SideCar.h"

// C linkage keeps the name unmangled for dlsym; default visibility exports it even under
// -fvisibility=hidden.
#define GW_SIDECAR_EXPORT extern "C" __attribute__((visibility("default")))

namespace SideCarTest
{

// Returns a reference so that the setter can assign through the call; null until then.
inline Korvix::SideCarLogFunction& LogFunction()
{
    static Korvix::SideCarLogFunction function = nullptr;
    return function;
}

inline Korvix::SideCarProfileFunction& ProfileFunction()
{
    static Korvix::SideCarProfileFunction function = nullptr;
    return function;
}

inline void Log(const char* message)
{
    // Messages logged before SetLogFunction are dropped.
    if (LogFunction() != nullptr)
    {
        // Both macros expand here, so every message carries this header's position, not the
        // caller's.
        LogFunction()(Korvix::LogSeverity::Info, __FILE__, __LINE__, message);
    }
}

} // namespace SideCarTest

// Use once per library, at global scope: a second expansion would define both setters again.
#define GW_SIDECAR_LOG_AND_PROFILE_EXPORTS                                                \
    GW_SIDECAR_EXPORT void SetLogFunction(Korvix::SideCarLogFunction function)           \
    {                                                                                     \
        SideCarTest::LogFunction() = function;                                            \
    }                                                                                     \
    GW_SIDECAR_EXPORT void SetProfileFunc(Korvix::SideCarProfileFunction function)       \
    {                                                                                     \
        SideCarTest::ProfileFunction() = function;                                        \
    }
