#include "Client/Core/DynamicLibrary.h"

#include "Private/Utils/Platform.h"

namespace Korvix
{

DynamicLibrary::DynamicLibrary(const std::string& path) : m_handle(nullptr)
{
    // In the body: m_error is constructed after m_handle.
    m_handle = Platform::OpenLibrary(path, m_error);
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
    return Platform::FindLibrarySymbol(m_handle, name);
}

} // namespace Korvix
