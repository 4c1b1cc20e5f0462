#pragma once

// The interface of a side-car plug-in: a shared library, found in the folder "SideCars"
// under the client's working directory, that the client loads, initialises once and
// advances once per frame after its own work.
//
// A side-car library exports, with C linkage:
//   Korvix::SideCar* CreateSideCar();                           required
//   void SetLogFunction(Korvix::SideCarLogFunction function);   optional
//   void SetProfileFunc(Korvix::SideCarProfileFunction function); optional
// The client calls SetLogFunction and SetProfileFunc first, when present, then
// CreateSideCar, whose object it holds through ref_ptr and releases (deleting it inside
// the library) when the sharing manager goes. A library stays loaded until the process
// ends.
//
// Everything here is inline, so a side-car library needs nothing of the client library
// at link time: it reaches the client only through these interfaces and the functions it
// is handed.

#include "Public/Log.h"
#include "Public/ProfileManager.h"
#include "Public/RefCounted.h"
#include "Public/SideCarContext.h"

namespace Korvix
{

class SideCar : public RefCounted
{
public:
    virtual ~SideCar() {}

    // Called once, right after creation. An exception thrown here rejects the side-car:
    // it is logged and released, and the client goes on.
    virtual void Initialize(const ref_ptr<SideCarContext>& context) = 0;
    // Called once per frame on the host thread. An exception thrown here is logged; the
    // side-car is advanced again the next frame.
    virtual void Update() = 0;
};

// The client's log function (LogNative): severity, source file, line, message.
typedef void (*SideCarLogFunction)(LogSeverity severity, const char* file, int line, const char* message);
// Returns the process profiler, or null when there is none.
typedef ref_ptr<ProfileManager> (*SideCarProfileFunction)();

typedef SideCar* (*CreateSideCarFunction)();
typedef void (*SetLogFunctionFunction)(SideCarLogFunction function);
typedef void (*SetProfileFuncFunction)(SideCarProfileFunction function);

} // namespace Korvix
