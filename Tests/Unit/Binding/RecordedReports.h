#pragma once

// The reports that the exports raise, recorded as the managed side would receive them, for
// the tests that call the exports in-process: each raiser slot registered with its own
// recorder, and the reference count of a counted object that an export handed out.

#include <string>
#include <vector>

#include "Public/RefCounted.h"
#include "Support/BindingExports.h"

namespace Korvix
{
namespace Test
{

struct Report
{
    std::string kind; // "general <slot>" or "argument <slot>"
    std::string message;
    bool hasParameter;
};

inline std::vector<Report> g_reports;

template <int Slot>
void RecordGeneral(const char* message)
{
    g_reports.push_back({"general " + std::to_string(Slot), message, false});
}

template <int Slot>
void RecordArgument(const char* message, const char* parameter)
{
    g_reports.push_back({"argument " + std::to_string(Slot), message, parameter != nullptr});
}

// Registers a recorder in every raiser slot and `textCallback` as the string callback.
inline void RegisterReportRecorders(GwStringCallback textCallback)
{
    SWIGRegisterExceptionCallbacks_GatherwellClient(
        RecordGeneral<0>, RecordGeneral<1>, RecordGeneral<2>, RecordGeneral<3>, RecordGeneral<4>, RecordGeneral<5>,
        RecordGeneral<6>, RecordGeneral<7>, RecordGeneral<8>, RecordGeneral<9>, RecordGeneral<10>);
    SWIGRegisterExceptionArgumentCallbacks_GatherwellClient(RecordArgument<0>, RecordArgument<1>, RecordArgument<2>);
    SWIGRegisterStringCallback_GatherwellClient(textCallback);
}

inline int RefCount(void* counted)
{
    return static_cast<AtomicRefCounted*>(counted)->GetRefCount();
}

} // namespace Test
} // namespace Korvix
