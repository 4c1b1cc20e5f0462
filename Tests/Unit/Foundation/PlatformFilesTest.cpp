/*
 * Runs the Platform calls for files, stack capture and shared libraries against the real file
 * system and dynamic linker. The file tests each work in a TempFolder of their own, and many walk
 * a table of names or sizes with the expected result. Calls that open, create or remove return 0
 * or an errno value, and the tests expect a descriptor variable to stay -1 when opening fails. An
 * opened descriptor is then passed to the status, read, write and sync calls and closed at the
 * end, with WithFileOpen doing both ends for the reading tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Private/Utils/Platform.h"
#include "Support/TempFolder.h"

namespace Korvix
{
namespace
{

namespace fs = std::filesystem;

void MakeFile(const std::string& path, fs::perms perms)
{
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written before the permissions change, even when they would forbid writing. Setting them
    // explicitly also makes them independent of the umask.
    std::ofstream(path) << "x";
    fs::permissions(path, perms);
}

// A side-car is loaded only when this says Regular: every other kind must be told apart.
TEST(PlatformFilesTest, FileKindTellsPlainOwnFilesFromEverythingElse)
{
    Korvix::Test::TempFolder folder;
    MakeFile(folder.File("own"), fs::perms::owner_read | fs::perms::owner_write);
    // Reading by others is harmless to the result, writing is not: 0744 here is still Regular,
    // while 0720 and 0702 below give OthersWrite.
    MakeFile(folder.File("read-by-all"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    MakeFile(folder.File("group-writes"), fs::perms::owner_all | fs::perms::group_write);
    MakeFile(folder.File("others-write"), fs::perms::owner_all | fs::perms::others_write);
    fs::create_directory(folder.File("folder"));
    // The target is itself Regular, so a check that followed the link would give the wrong kind
    // and fail the test.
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

    // An existing folder counts as success, so the call can be repeated. A file in the way gives
    // ENOTDIR, and missing parents are not created, hence ENOENT for the nested path.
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
    // Looks at the disk itself, since a return value of 0 does not prove that a folder was made.
    EXPECT_TRUE(fs::is_directory(folder.File("new")));
}

TEST(PlatformFilesTest, ListFolderNamesEveryEntryAndFailsForWhatIsNoFolder)
{
    Korvix::Test::TempFolder folder;
    MakeFile(folder.File("a.so"), fs::perms::owner_all);
    fs::create_directory(folder.File("sub"));

    std::vector<std::string> names;
    // The path leads into sub and back out, so it names the temporary folder itself and must list
    // the same entries.
    ASSERT_TRUE(Platform::ListFolder(folder.Path() + "/sub/..", names));
    // Directory entries come in no fixed order, so they are sorted before the comparison. The
    // entries "." and ".." are part of the result, and a caller that wants real entries has to
    // skip them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "a.so", "sub"}), names);

    for (const std::string& notAFolder : std::vector<std::string>{folder.File("a.so"), folder.File("missing")})
    {
        std::vector<std::string> none;
        EXPECT_FALSE(Platform::ListFolder(notAFolder, none)) << notAFolder;
        // A failed listing must add nothing to the vector.
        EXPECT_TRUE(none.empty()) << notAFolder;
    }
}

// Runs `body` with the file at `path` opened to read; fails the test when it cannot be.
template <typename Body>
void WithFileOpen(const std::string& path, Body body)
{
    int fd = -1;
    // A failed ASSERT returns from this helper only: the body is skipped, so it never sees an
    // unopened descriptor, and the calling test goes on.
    ASSERT_EQ(0, Platform::OpenFileToRead(path, fd)) << path;
    // An ASSERT that fails inside the body leaves only the body, so the descriptor is still closed
    // below.
    body(fd);
    EXPECT_EQ(0, Platform::CloseFile(fd)) << path;
}

// The key file's refusals rest on these bits: they must be those of the opened file, set
// or not, and a FIFO must be opened (and reported) without waiting for a writer.
TEST(PlatformFilesTest, FileStatusGivesTheKindAndPermissionBitsOfTheOpenedFile)
{
    Korvix::Test::TempFolder folder;
    const struct
    {
        const char* name;
        unsigned int permissions;
    } files[] = {{"own", 0600}, {"group-reads", 0640}, {"others-read", 0604}, {"all", 0755}, {"set-group", 02600}};
    for (const auto& f : files)
    {
        std::ofstream(folder.File(f.name)) << "x";
        // The mode is set by chmod because the umask would take bits away at creation. The 02600
        // case shows that the reported bits reach beyond 0777 to the set-group-ID bit.
        ASSERT_EQ(0, chmod(folder.File(f.name).c_str(), f.permissions)) << f.name;
        WithFileOpen(folder.File(f.name), [&](int fd) {
            // Starts with the opposite of the expected kind, false here and true in the loop
            // below, so a call that left the structure untouched would fail.
            Platform::FileStatus status = {false, 0};
            ASSERT_EQ(0, Platform::GetFileStatus(fd, status)) << f.name;
            EXPECT_TRUE(status.regular) << f.name;
            EXPECT_EQ(f.permissions, status.permissions) << f.name;
        });
    }

    fs::create_directory(folder.File("folder"));
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open to read would hang
    // the test.
    ASSERT_EQ(0, mkfifo(folder.File("fifo").c_str(), 0600));
    for (const char* notRegular : {"folder", "fifo"})
    {
        WithFileOpen(folder.File(notRegular), [&](int fd) {
            Platform::FileStatus status = {true, 0};
            ASSERT_EQ(0, Platform::GetFileStatus(fd, status)) << notRegular;
            EXPECT_FALSE(status.regular) << notRegular;
        });
    }

    int fd = -1;
    EXPECT_EQ(ENOENT, Platform::OpenFileToRead(folder.File("missing"), fd));
    // A failed open leaves the caller's descriptor as it was.
    EXPECT_EQ(-1, fd);
}

TEST(PlatformFilesTest, ReadFileStopsWhenTheBufferIsFullOrTheFileEnds)
{
    Korvix::Test::TempFolder folder;
    std::ofstream(folder.File("five")) << "abcde";
    // The file holds five bytes: capacity 0 reads nothing, 3 cuts it short, 5 fits exactly, and 64
    // ends at the end of the file without an error.
    const struct
    {
        size_t capacity;
        const char* expected;
    } cases[] = {{0, ""}, {3, "abc"}, {5, "abcde"}, {64, "abcde"}};
    for (const auto& c : cases)
    {
        WithFileOpen(folder.File("five"), [&](int fd) {
            char buffer[64];
            // Starts at a wrong value, so the call has to set the length itself, also when it
            // reads nothing.
            size_t length = 99;
            ASSERT_EQ(0, Platform::ReadFile(fd, buffer, c.capacity, length)) << c.capacity;
            // The string is built from the length because the buffer holds raw bytes without a
            // terminating null.
            EXPECT_EQ(std::string(c.expected), std::string(buffer, length)) << c.capacity;
        });
    }
}

// A new file is never made over anything already at its path, a link to nowhere included:
// creating through it would write wherever the link points.
TEST(PlatformFilesTest, CreateNewFileWritesOnlyWhereNothingIs)
{
    Korvix::Test::TempFolder folder;
    MakeFile(folder.File("existing"), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(folder.File("nowhere"), folder.File("dangling-link"));
    fs::create_directory(folder.File("folder"));

    const struct
    {
        const char* name;
        int error;
    } cases[] = {
        {"existing", EEXIST},
        {"dangling-link", EEXIST},
        {"folder", EEXIST},
        {"missing-parent/file", ENOENT},
    };
    for (const auto& c : cases)
    {
        int fd = -1;
        EXPECT_EQ(c.error, Platform::CreateNewFile(folder.File(c.name), fd)) << c.name;
        EXPECT_EQ(-1, fd) << c.name;
    }
    // Shows that the refusal came before any side effect: the link's target was not created.
    EXPECT_FALSE(fs::exists(folder.File("nowhere")));

    int fd = -1;
    ASSERT_EQ(0, Platform::CreateNewFile(folder.File("new"), fd));
    // Done through the descriptor and before the first write, so the content is never on disk
    // under wider permissions. It also makes the 0600 checked below independent of the umask.
    EXPECT_EQ(0, Platform::SetFilePermissions(fd, 0600));
    // Writes on one descriptor follow each other: "key", then a newline, then nothing give
    // "key\n". A write of zero bytes succeeds.
    EXPECT_EQ(0, Platform::WriteFile(fd, "key", 3));
    EXPECT_EQ(0, Platform::WriteFile(fd, "\n", 1));
    EXPECT_EQ(0, Platform::WriteFile(fd, "", 0));
    EXPECT_EQ(0, Platform::SyncFile(fd));
    EXPECT_EQ(0, Platform::CloseFile(fd));
    std::ifstream written(folder.File("new"));
    EXPECT_EQ("key\n", std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(folder.File("new")).permissions());

    EXPECT_EQ(0, Platform::RemoveFile(folder.File("new")));
    // ENOENT on the second removal confirms that the first one really took the name away.
    EXPECT_EQ(ENOENT, Platform::RemoveFile(folder.File("new")));
}

// Leaks are reported with the stack of the code that allocated, not of the platform unit:
// the first frame is the caller's.
__attribute__((noinline)) int CaptureFromHere(void** frames, int capacity, void*& returnAddress)
{
    // Level 0 is the address this function returns to. It belongs to the test that called it only
    // because the function is kept from being inlined.
    returnAddress = __builtin_return_address(0);
    return Platform::CaptureStack(frames, capacity);
}

TEST(PlatformStackTest, CaptureStackBeginsAtItsCaller)
{
    void* frames[8] = {};
    void* returnAddress = nullptr;
    ASSERT_GE(CaptureFromHere(frames, 8, returnAddress), 2);
    // frames[0] lies in CaptureFromHere; the one after it is where CaptureFromHere returns to.
    EXPECT_EQ(returnAddress, frames[1]);

    // A capacity of zero or less captures nothing, and a small one is filled exactly. The array
    // below has two slots, so no case may ask for more than two.
    const struct
    {
        int capacity;
        int most;
    } cases[] = {{0, 0}, {-1, 0}, {1, 1}, {2, 2}};
    for (const auto& c : cases)
    {
        void* few[2] = {nullptr, nullptr};
        EXPECT_EQ(c.most, CaptureFromHere(few, c.capacity, returnAddress)) << c.capacity;
    }
}

TEST(PlatformLibraryTest, OpensALibraryAndFindsItsSymbolsOrSaysWhyNot)
{
    std::string error;
    EXPECT_EQ(nullptr, Platform::OpenLibrary("/nonexistent/libnothing.so", error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/libnothing.so")) << error;

    // Drops the text of the failed call, so the emptiness check below speaks for the successful
    // one alone.
    error.clear();
    void* library = Platform::OpenLibrary("libc.so.6", error);
    ASSERT_NE(nullptr, library) << error;
    EXPECT_TRUE(error.empty()) << error;
    void* getPid = Platform::FindLibrarySymbol(library, "getpid");
    ASSERT_NE(nullptr, getPid);
    EXPECT_EQ(nullptr, Platform::FindLibrarySymbol(library, "NoSuchSymbolAnywhere"));
    // The dynamic linker names what it exported.
    EXPECT_NE(nullptr, Platform::FindSymbolAt(getPid));
}

} // namespace
} // namespace Korvix
