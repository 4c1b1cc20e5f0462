#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Private/Utils/Platform.h"
#include "Support/TempFolder.h"

namespace Korvix
{
namespace
{

namespace fs = std::filesystem;

void MakeFile(const std::string& path, fs::perms perms)
{
    std::ofstream(path) << "x";
    fs::permissions(path, perms);
}

// A side-car is loaded only when this says Regular: every other kind must be told apart.
TEST(PlatformFilesTest, FileKindTellsPlainOwnFilesFromEverythingElse)
{
    Korvix::Test::TempFolder folder;
    MakeFile(folder.File("own"), fs::perms::owner_read | fs::perms::owner_write);
    MakeFile(folder.File("read-by-all"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    MakeFile(folder.File("group-writes"), fs::perms::owner_all | fs::perms::group_write);
    MakeFile(folder.File("others-write"), fs::perms::owner_all | fs::perms::others_write);
    fs::create_directory(folder.File("folder"));
    fs::create_symlink(folder.File("own"), folder.File("link-to-own"));

    const struct
    {
        const char* name;
        Platform::FileKind kind;
    } cases[] = {
        {"own", Platform::FileKind::Regular},
        {"read-by-all", Platform::FileKind::Regular},
        {"group-writes", Platform::FileKind::OthersWrite},
        {"others-write", Platform::FileKind::OthersWrite},
        {"folder", Platform::FileKind::NotRegular},
        // A link is not followed: what it points to could be swapped behind the check.
        {"link-to-own", Platform::FileKind::NotRegular},
        {"missing", Platform::FileKind::Missing},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.kind, Platform::GetFileKind(folder.File(c.name))) << c.name;
    }
}

TEST(PlatformFilesTest, CreateFolderAcceptsAFolderAndRefusesAnythingElse)
{
    Korvix::Test::TempFolder folder;
    MakeFile(folder.File("file"), fs::perms::owner_all);
    fs::create_directory(folder.File("existing"));

    const struct
    {
        const char* name;
        int error;
    } cases[] = {
        {"new", 0},
        {"existing", 0},
        {"file", ENOTDIR},
        {"missing-parent/child", ENOENT},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.error, Platform::CreateFolder(folder.File(c.name))) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(folder.File("new")));
}

TEST(PlatformFilesTest, ListFolderNamesEveryEntryAndFailsForWhatIsNoFolder)
{
    Korvix::Test::TempFolder folder;
    MakeFile(folder.File("a.so"), fs::perms::owner_all);
    fs::create_directory(folder.File("sub"));

    std::vector<std::string> names;
    ASSERT_TRUE(Platform::ListFolder(folder.Path() + "/sub/..", names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "a.so", "sub"}), names);

    for (const std::string& notAFolder : std::vector<std::string>{folder.File("a.so"), folder.File("missing")})
    {
        std::vector<std::string> none;
        EXPECT_FALSE(Platform::ListFolder(notAFolder, none)) << notAFolder;
        EXPECT_TRUE(none.empty()) << notAFolder;
    }
}

} // namespace
} // namespace Korvix
