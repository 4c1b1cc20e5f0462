#include "Client/Core/DynamicLibrary.h"

#include <dlfcn.h>

namespace Korvix
{

DynamicLibrary::DynamicLibrary(const std::string& path)
    : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (m_handle == nullptr)
    {
        const char* error = dlerror();
        m_error = error != nullptr ? error : "unknown error";
    }
}

DynamicLibrary::~DynamicLibrary()
{
    // The handle is deliberately not closed (see the class comment).
}

void* DynamicLibrary::GetSymbol(const char* name) const
{
    if (m_handle == nullptr)
    {
        return nullptr;
    }
    return dlsym(m_handle, name);
}

} // namespace Korvix
