// ctest: labels=unit
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Support/TempFolder.h"

namespace Korvix
{
namespace
{

// The text of the key whose 32 bytes are 0, 1, ..., 31.
const char* const kCountingKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Decodes through AccessKey::FromText, so tests that compare with this key also rely on the
// decoder; ReadsTheTextFormAndWritesItBack checks the 32 bytes one by one. EXPECT_TRUE is used
// because the ASSERT macros can't be used in a function that returns a value.
AccessKey CountingKey()
{
    AccessKey key;
    std::string error;
    EXPECT_TRUE(AccessKey::FromText(kCountingKeyText, key, error)) << error;
    return key;
}

using Test::TempFolder;

// Binary mode keeps line ends as they are, so sizes and last characters can be checked exactly. A
// path that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets the mode with chmod after writing, because the mode a new file gets is cut by the process
// umask, while chmod sets just the bits asked for. A failed ASSERT_EQ here leaves this helper
// only; the calling test goes on.
void WriteFile(const std::string& path, const std::string& contents, mode_t mode)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes and before a test reads it.
    std::ofstream(path, std::ios::binary) << contents;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// What a file holds and what the reader must make of it. An empty `error` means the
// counting key is read.
struct FileCase
{
    const char* name;
    std::string contents;
    mode_t mode;
    // A part of the expected message, not all of it; the test looks for it with find.
    std::string error;
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class AccessKeyFileReadTest : public ::testing::TestWithParam<FileCase>
{
};

// Runs once per FileCase in a folder of its own. A refusal must return false, leave the key unset
// and name both the path and the reason.
TEST_P(AccessKeyFileReadTest, ReadsOnlyAPrivateFileHoldingOneKey)
{
    const FileCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder.File("key");
    WriteFile(path, c.contents, c.mode);

    // Starts unset, so IsSet() staying false after a refusal shows that nothing was stored.
    AccessKey key;
    std::string error;
    const bool read = ReadAccessKeyFile(path, key, error);

    if (c.error.empty())
    {
        EXPECT_TRUE(read) << error;
        EXPECT_TRUE(key == CountingKey());
    }
    else
    {
        EXPECT_FALSE(read);
        EXPECT_FALSE(key.IsSet());
        EXPECT_NE(std::string::npos, error.find("The access key file " + path)) << error;
        EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
}

// A std::string rather than the pointer, so that the cases can join text to it with + and cut it
// with substr.
const std::string kText = kCountingKeyText;

// Several refused texts are close to a valid one. The key text has 44 characters, the last a
// padding sign: cutting to 43 drops the padding, and foreign_character puts an underscore in its
// place. thirty_three_bytes also has 44 characters, but without padding they decode to 11 groups
// of 3 bytes, so the length of the text alone can't decide. two_keys shows that blanks are dropped
// at the ends only, not between two keys.
INSTANTIATE_TEST_SUITE_P(
    Files, AccessKeyFileReadTest,
    ::testing::Values(
        FileCase{"owner_only_with_newline", kText + "\n", 0600, ""},
        FileCase{"owner_only_with_crlf", kText + "\r\n", 0600, ""},
        FileCase{"owner_only_bare", kText, 0600, ""},
        FileCase{"owner_read_only", kText + "\n", 0400, ""},
        FileCase{"surrounded_by_blanks", "  \t" + kText + " \n\n", 0600, ""},
        FileCase{"group_readable", kText + "\n", 0640, "is open to others (mode 0640)"},
        FileCase{"world_readable", kText + "\n", 0644, "is open to others (mode 0644)"},
        FileCase{"only_others_read", kText + "\n", 0604, "is open to others (mode 0604)"},
        // As ssh: any access for others is refused, so nobody else can swap the key.
        FileCase{"group_writable", kText + "\n", 0620, "is open to others (mode 0620)"},
        FileCase{"empty", "", 0600, "is empty"},
        FileCase{"only_a_newline", "\n", 0600, "is empty"},
        FileCase{"not_base64", "this is not a key\n", 0600, "is not base64 text"},
        FileCase{"padding_missing", kText.substr(0, 43) + "\n", 0600, "is not base64 text"},
        FileCase{"two_keys", kText + "\n" + kText + "\n", 0600, "is not base64 text"},
        FileCase{"foreign_character", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8_", 0600, "is not base64 text"},
        FileCase{"sixteen_bytes", "AAECAwQFBgcICQoLDA0ODw==\n", 0600, "decodes to 16 bytes; an access key has 32"},
        FileCase{"thirty_three_bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n", 0600,
                 "decodes to 33 bytes; an access key has 32"},
        FileCase{"far_too_large", std::string(5000, 'A'), 0600, "is too large to hold a key"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// The folder (0700) and the fifo (0600) give nothing to others, so the refusal has to come from
// the file type. Opening a fifo for reading normally waits for a writer; none comes here, so a
// reader that waited would hang this test.
TEST(AccessKeyFileTest, RefusesWhatIsNotARegularFile)
{
    TempFolder folder;
    const std::string directory = folder.File("folder");
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    const std::string fifo = folder.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

    // The last element is spelled out as a std::string because the elements of a braced list in a
    // range-for must share one type.
    for (const std::string& path : {directory, fifo, std::string("/dev/null")})
    {
        AccessKey key;
        std::string error;
        EXPECT_FALSE(ReadAccessKeyFile(path, key, error)) << path;
        EXPECT_EQ("The access key file " + path + " is not a regular file", error);
        EXPECT_FALSE(key.IsSet());
    }
}

// The end of the message is the system's own text for a path that does not exist, so the reason
// for the failed open has to reach the caller.
TEST(AccessKeyFileTest, AMissingFileSaysSo)
{
    TempFolder folder;
    const std::string path = folder.File("absent");
    AccessKey key;
    std::string error;
    EXPECT_FALSE(ReadAccessKeyFile(path, key, error));
    EXPECT_EQ("Cannot open the access key file " + path + ": No such file or directory", error);
}

// The text is a valid key, and only mode 0644 makes the read fail. The key passed in must not be
// cleared on that path.
TEST(AccessKeyFileTest, AFailedReadLeavesAKeyAlreadyHeld)
{
    TempFolder folder;
    const std::string path = folder.File("key");
    WriteFile(path, kText + "\n", 0644);
    AccessKey key = CountingKey();
    std::string error;
    EXPECT_FALSE(ReadAccessKeyFile(path, key, error));
    EXPECT_TRUE(key == CountingKey());
}

// Writes a new key file under the given umask, restoring the previous one afterwards.
bool WriteUnderUmask(mode_t mask, const std::string& path, std::string& error)
{
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so it is put back before returning, ahead of any assertion that could end the
    // calling test.
    const mode_t previous = umask(mask);
    const bool written = WriteNewAccessKeyFile(path, error);
    umask(previous);
    return written;
}

TEST(AccessKeyFileTest, WritesAFreshKeyWithModeSixHundredWhateverTheUmask)
{
    TempFolder folder;
    AccessKey keys[2];
    // Mask 0 removes nothing, so a file created with wider rights would show them; 0077 removes
    // all rights of group and others.
    const mode_t masks[2] = {0, 0077};
    for (int i = 0; i < 2; ++i)
    {
        const std::string path = folder.File("key" + std::to_string(i));
        std::string error;
        ASSERT_TRUE(WriteUnderUmask(masks[i], path, error)) << error;

        struct stat status;
        ASSERT_EQ(0, stat(path.c_str(), &status));
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // 07777 keeps the permission and special bits and drops the file type, which S_ISREG has
        // checked above.
        EXPECT_EQ(0600u, status.st_mode & 07777) << "umask " << masks[i];
        const std::string contents = ReadFile(path);
        // 32 bytes take 11 base64 groups of 4 characters, which makes 44, and the newline is the
        // 45th.
        EXPECT_EQ(45u, contents.size());
        EXPECT_EQ('\n', contents.back());

        // The written file must also pass the reader's own checks on mode and text.
        ASSERT_TRUE(ReadAccessKeyFile(path, keys[i], error)) << error;
        EXPECT_EQ(contents.substr(0, 44), keys[i].ToText());
    }
    // Two files written one after the other must hold different keys, so the writer can't be using
    // a fixed one.
    EXPECT_TRUE(keys[0] != keys[1]);
}

TEST(AccessKeyFileTest, NeverWritesOverAnExistingPath)
{
    TempFolder folder;
    const std::string path = folder.File("key");
    WriteFile(path, "keep me\n", 0600);
    const std::string link = folder.File("link");
    // The link's target does not exist, so a check that follows links would find nothing at this
    // path, and a plain create would make the target.
    ASSERT_EQ(0, symlink(folder.File("elsewhere").c_str(), link.c_str()));

    std::string error;
    EXPECT_FALSE(WriteNewAccessKeyFile(path, error));
    EXPECT_EQ("The access key file " + path + " already exists; remove it or choose another path", error);
    EXPECT_EQ("keep me\n", ReadFile(path));

    // A link in the file's place, even one that leads nowhere yet, is not followed.
    EXPECT_FALSE(WriteNewAccessKeyFile(link, error));
    EXPECT_NE(std::string::npos, error.find("already exists")) << error;
    // The target must still be absent, which shows that the refused write did not go through the
    // link.
    EXPECT_NE(0, access(folder.File("elsewhere").c_str(), F_OK));
}

// The parent folder is missing, and the writer reports that instead of creating it.
TEST(AccessKeyFileTest, AFolderThatDoesNotExistIsAnError)
{
    TempFolder folder;
    const std::string path = folder.File("missing/key");
    std::string error;
    EXPECT_FALSE(WriteNewAccessKeyFile(path, error));
    EXPECT_EQ("Cannot create the access key file " + path + ": No such file or directory", error);
}

TEST(AccessKeyTextTest, ReadsTheTextFormAndWritesItBack)
{
    for (const std::string& text : {kText, kText + "\n", kText + "\r\n", " " + kText + " "})
    {
        AccessKey key;
        std::string error;
        ASSERT_TRUE(AccessKey::FromText(text, key, error)) << error;
        EXPECT_EQ(kText, key.ToText());
        // Checks the decoded bytes themselves, since matching mistakes in decoding and encoding
        // would cancel out in the text comparison above.
        for (size_t i = 0; i < AccessKey::kSize; ++i)
        {
            EXPECT_EQ(i, key.Bytes()[i]);
        }
    }
}

TEST(AccessKeyTextTest, RefusedTextLeavesTheKeyAsItWas)
{
    // Here the whole message is compared, and it begins without a path because no file is
    // involved. The 2000 letters are well-formed base64 that would decode to 1500 bytes, yet the
    // expected message is about length, not about the decoded size.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "The access key is empty"},
        {"\r\n", "The access key is empty"},
        {"not a key", "The access key is not base64 text"},
        {kText.substr(1), "The access key is not base64 text"},
        {"AAECAwQFBgcICQoLDA0ODw==", "The access key decodes to 16 bytes; an access key has 32"},
        {std::string(2000, 'A'), "The access key is not base64 text of a key: it is far too long"},
    };
    for (const auto& c : cases)
    {
        AccessKey key = CountingKey();
        std::string error;
        EXPECT_FALSE(AccessKey::FromText(c.text, key, error)) << c.text;
        EXPECT_EQ(c.error, error);
        EXPECT_TRUE(key == CountingKey());
    }
}

// Two unset keys are equal, a generated key differs from an unset one, and a cleared copy equals
// an unset key again.
TEST(AccessKeyTextTest, KeysCompareByValue)
{
    AccessKey none;
    AccessKey other;
    EXPECT_FALSE(none.IsSet());
    EXPECT_TRUE(none == other);
    ASSERT_TRUE(AccessKey::Generate(other));
    EXPECT_TRUE(none != other);
    AccessKey copy = other;
    EXPECT_TRUE(copy == other);
    copy.Clear();
    EXPECT_FALSE(copy.IsSet());
    EXPECT_TRUE(copy == none);
    EXPECT_EQ("", copy.ToText());
}

} // namespace
} // namespace Korvix
