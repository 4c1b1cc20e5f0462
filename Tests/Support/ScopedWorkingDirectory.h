#pragma once

// Moves the process into a fresh temporary directory for the object's life, and back
// (removing the directory) afterwards: for code that reads or lists files relative to the
// working directory (the settings file, the side-car folder).

#include <filesystem>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace Korvix
{
namespace Test
{

class ScopedWorkingDirectory
{
public:
    ScopedWorkingDirectory() : m_previous(std::filesystem::current_path())
    {
        char pattern[] = "/tmp/gw-client-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
        if (!m_path.empty())
        {
            std::filesystem::current_path(m_path);
        }
    }

    ~ScopedWorkingDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
        if (!m_path.empty())
        {
            std::filesystem::remove_all(m_path, ignored);
        }
    }

    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::filesystem::path m_previous;
    std::string m_path;
};

} // namespace Test
} // namespace Korvix
