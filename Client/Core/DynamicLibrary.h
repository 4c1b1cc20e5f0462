#pragma once

#include <string>

#include "Public/RefCounted.h"

namespace Korvix
{

// One opened shared library (a side-car). The library is never closed: once opened it
// stays loaded until the process ends, so the code of a side-car outlives every
// reference to the objects it made.
//
// Symbols are bound when the library opens, so a library that needs a missing symbol
// fails to open, with the loader's text, instead of ending the process when the symbol is
// first used; its symbols stay local, out of the way of other libraries. The loader's
// calls are the platform unit's (Utils/Platform.h).
class DynamicLibrary : public RefCounted
{
public:
    explicit DynamicLibrary(const std::string& path);
    ~DynamicLibrary() override;

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool IsValid() const { return m_handle != nullptr; }

    // The exports a side-car library may have; null when absent.
    void* GetEntryPoint() const { return GetSymbol("CreateSideCar"); }
    void* GetLogFunc() const { return GetSymbol("SetLogFunction"); }
    void* GetProfileFunc() const { return GetSymbol("SetProfileFunc"); }

    // The loader's text for a library that failed to open; null otherwise.
    const char* GetErrorMessage() const { return m_error.empty() ? nullptr : m_error.c_str(); }

private:
    void* GetSymbol(const char* name) const;

    void* m_handle;
    std::string m_error;
};

} // namespace Korvix
