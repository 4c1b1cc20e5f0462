#pragma once

// A fresh folder under the system's temporary folder for one test, removed with
// everything in it when the object goes.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace Korvix
{
namespace Test
{

class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/gw-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(nullptr, made);
        m_made = made != nullptr;
        m_path = m_made ? made : "/tmp";
    }

    ~TempFolder()
    {
        // Only what was made here is removed.
        if (m_made)
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    // The path of an entry in the folder.
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    bool m_made;
};

} // namespace Test
} // namespace Korvix
