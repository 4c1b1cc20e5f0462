/*
 * Makes, derives, parses and stores 32-byte secret keys, and wipes the working copies it makes of
 * them. Text and file input both end in Parse, which writes the key only after its last check has
 * passed. Creating a file runs the other way: a random key is generated, turned into text and
 * written to a path that must not exist yet. The functions that produce a key start the crypto
 * library first and fail if it does not start.
 */
#include "Private/Transport/ReliableUdp/AccessKey.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Private/Transport/ReliableUdp/CryptoLibrary.h"
#include "Private/Utils/Platform.h"

namespace Korvix
{

namespace
{

// Longer texts are refused before decoding: a key's text is 44 characters.
const size_t kMaxTextLength = 1024;
// A key file is its text and a line end; anything much larger is not a key file.
const size_t kMaxFileSize = 4096;

// A buffer that is wiped before its memory is given back.
class WipedBuffer
{
public:
    explicit WipedBuffer(size_t size) : m_bytes(size) {}
    ~WipedBuffer()
    {
        if (!m_bytes.empty())
        {
            // A plain memset just before the memory is freed could be optimised away;
            // sodium_memzero is not.
            sodium_memzero(m_bytes.data(), m_bytes.size());
        }
    }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;

    unsigned char* Data() { return m_bytes.data(); }
    size_t Size() const { return m_bytes.size(); }

private:
    std::vector<unsigned char> m_bytes;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Format(const char* format, const std::string& a, const std::string& b = std::string())
{
    char line[1024];
    // snprintf cuts a longer message at 1023 characters and still terminates it. A format with a
    // single %s ignores the second string.
    std::snprintf(line, sizeof(line), format, a.c_str(), b.c_str());
    return line;
}

} // namespace

AccessKey::AccessKey() : m_set(false)
{
    sodium_memzero(m_bytes, sizeof(m_bytes));
}

AccessKey::~AccessKey()
{
    sodium_memzero(m_bytes, sizeof(m_bytes));
}

AccessKey::AccessKey(const AccessKey& other) : m_set(other.m_set)
{
    std::memcpy(m_bytes, other.m_bytes, sizeof(m_bytes));
}

AccessKey& AccessKey::operator=(const AccessKey& other)
{
    // memcpy on overlapping memory is undefined, so assigning a key to itself must skip the copy.
    if (this != &other)
    {
        std::memcpy(m_bytes, other.m_bytes, sizeof(m_bytes));
        m_set = other.m_set;
    }
    return *this;
}

void AccessKey::Clear()
{
    sodium_memzero(m_bytes, sizeof(m_bytes));
    m_set = false;
}

bool AccessKey::Generate(AccessKey& key)
{
    if (!StartCryptoLibrary())
    {
        return false;
    }
    randombytes_buf(key.m_bytes, sizeof(key.m_bytes));
    key.m_set = true;
    return true;
}

bool AccessKey::FromPairingKeys(int localKey, int remoteKey, AccessKey& key)
{
    // Cleared first, so the early returns below leave no earlier key in place. With both inputs 0
    // the result is success with an unset key, which callers must tell apart through IsSet.
    key.Clear();
    if (localKey == 0 && remoteKey == 0)
    {
        return true;
    }
    if (!StartCryptoLibrary())
    {
        return false;
    }
    static const char kLabel[] = "Gatherwell pairing offer key";
    unsigned char keys[8];
    // Unsigned copies make the shifts well defined for negative keys too. Fixed byte positions
    // give both sides the same input whatever their byte order: a local key of 258 becomes 0, 0,
    // 1, 2.
    const uint32_t values[2] = {static_cast<uint32_t>(localKey), static_cast<uint32_t>(remoteKey)};
    for (int i = 0; i < 2; ++i)
    {
        keys[4 * i + 0] = static_cast<unsigned char>(values[i] >> 24);
        keys[4 * i + 1] = static_cast<unsigned char>(values[i] >> 16);
        keys[4 * i + 2] = static_cast<unsigned char>(values[i] >> 8);
        keys[4 * i + 3] = static_cast<unsigned char>(values[i]);
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kSize);
    // sizeof counts the label's terminating zero, so that byte is hashed too. Both sides must hash
    // identical bytes in the same order; changing the label, its length or the order of the keys
    // gives a different key.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kLabel), sizeof(kLabel));
    crypto_generichash_update(&state, keys, sizeof(keys));
    crypto_generichash_final(&state, key.m_bytes, kSize);
    // The hash state and the byte copies are derived from the secret, so neither may stay on the
    // stack.
    sodium_memzero(&state, sizeof(state));
    sodium_memzero(keys, sizeof(keys));
    key.m_set = true;
    return true;
}

bool AccessKey::FromText(const std::string& text, AccessKey& key, std::string& error)
{
    if (!StartCryptoLibrary())
    {
        error = "The crypto library cannot start";
        return false;
    }
    return Parse(text.data(), text.size(), "The access key", key, error);
}

std::string AccessKey::ToText() const
{
    if (!m_set)
    {
        return std::string();
    }
    // The macro counts the terminating zero: 45 bytes for the 44 characters of a 32-byte key.
    char text[sodium_base64_ENCODED_LEN(kSize, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof(text), m_bytes, kSize, sodium_base64_VARIANT_ORIGINAL);
    std::string result(text);
    sodium_memzero(text, sizeof(text));
    return result;
}

bool AccessKey::operator==(const AccessKey& other) const
{
    if (m_set != other.m_set)
    {
        return false;
    }
    // Two unset keys are equal without a look at their bytes.
    return !m_set || sodium_memcmp(m_bytes, other.m_bytes, kSize) == 0;
}

// Trims blanks, bounds the length, decodes into a wiped buffer and copies into the key last, so a
// failure at any step leaves the key as it was. The crypto library must have been started by the
// caller.
bool AccessKey::Parse(const char* text, size_t length, const std::string& subject, AccessKey& key,
                      std::string& error)
{
    size_t begin = 0;
    size_t end = length;
    while (begin < end && IsBlank(text[begin]))
    {
        ++begin;
    }
    // The bound on begin stops this loop when the text is all blanks, which then shows as an empty
    // range.
    while (end > begin && IsBlank(text[end - 1]))
    {
        --end;
    }
    if (begin == end)
    {
        error = subject + " is empty";
        return false;
    }
    if (end - begin > kMaxTextLength)
    {
        error = subject + " is not base64 text of a key: it is far too long";
        return false;
    }
    // Room for whatever the text decodes to, so that a wrong length can be told from
    // text that is not base64 at all.
    WipedBuffer decoded((end - begin) / 4 * 3 + 3);
    size_t decodedLength = 0;
    // No characters are set to be ignored and no end pointer is passed, so a blank inside the text
    // or anything left over after it is an error. For 44 characters the buffer has 44 / 4 * 3 + 3
    // = 36 bytes, more than the 32 needed.
    if (sodium_base642bin(decoded.Data(), decoded.Size(), text + begin, end - begin, nullptr, &decodedLength, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
    {
        error = subject + " is not base64 text";
        return false;
    }
    // Valid base64 of the wrong size ends here: 24 characters that decode to 16 bytes get a
    // message with both lengths.
    if (decodedLength != kSize)
    {
        error = subject + " decodes to " + std::to_string(decodedLength) + " bytes; an access key has " +
                std::to_string(kSize);
        return false;
    }
    std::memcpy(key.m_bytes, decoded.Data(), kSize);
    key.m_set = true;
    return true;
}

bool ReadAccessKeyFile(const std::string& path, AccessKey& key, std::string& error)
{
    if (!StartCryptoLibrary())
    {
        error = "The crypto library cannot start";
        return false;
    }
    // Opened without waiting, so that a FIFO put in the file's place is refused instead of
    // waited on.
    int fd = -1;
    int failure = Platform::OpenFileToRead(path, fd);
    if (failure != 0)
    {
        error = Format("Cannot open the access key file %s: %s", path, std::strerror(failure));
        return false;
    }
    // The checks look at the file that was opened, not at whatever the path names later.
    Platform::FileStatus status;
    failure = Platform::GetFileStatus(fd, status);
    if (failure != 0)
    {
        error = Format("Cannot read the access key file %s: %s", path, std::strerror(failure));
        Platform::CloseFile(fd);
        return false;
    }
    if (!status.regular)
    {
        error = Format("The access key file %s is not a regular file", path);
        Platform::CloseFile(fd);
        return false;
    }
    // The mask covers the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
    // refused.
    if ((status.permissions & 077) != 0)
    {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", status.permissions);
        error = Format("The access key file %s is open to others (mode %s); it must be readable by its owner only "
                       "(chmod 600)",
                       path, mode);
        Platform::CloseFile(fd);
        return false;
    }
    // One byte more than the limit, so that a file over it shows as a length of 4097 instead of
    // being cut to a size that looks acceptable.
    WipedBuffer contents(kMaxFileSize + 1);
    size_t length = 0;
    failure = Platform::ReadFile(fd, contents.Data(), contents.Size(), length);
    // Closed before the result is looked at, so the returns below have no descriptor left to
    // release.
    Platform::CloseFile(fd);
    if (failure != 0)
    {
        error = Format("Cannot read the access key file %s: %s", path, std::strerror(failure));
        return false;
    }
    if (length > kMaxFileSize)
    {
        error = Format("The access key file %s is too large to hold a key", path);
        return false;
    }
    return AccessKey::Parse(reinterpret_cast<const char*>(contents.Data()), length, "The access key file " + path,
                            key, error);
}

bool WriteNewAccessKeyFile(const std::string& path, std::string& error)
{
    // The key is made before the file, so a crypto library that does not start leaves no empty
    // file behind.
    AccessKey key;
    if (!AccessKey::Generate(key))
    {
        error = "The crypto library cannot start";
        return false;
    }
    // Never over an existing file, nor through a link in its place.
    int fd = -1;
    int failure = Platform::CreateNewFile(path, fd);
    if (failure != 0)
    {
        if (failure == EEXIST)
        {
            error = Format("The access key file %s already exists; remove it or choose another path", path);
        }
        else
        {
            error = Format("Cannot create the access key file %s: %s", path, std::strerror(failure));
        }
        return false;
    }
    // The line end goes in a write of its own: appending it could leave an unwiped copy of
    // the key's text behind in memory.
    std::string text = key.ToText();
    static const char kLineEnd = '\n';
    // Exactly 0600, whatever the umask took away.
    failure = Platform::SetFilePermissions(fd, 0600);
    // Each step runs only if those before it succeeded, so failure keeps the first error for the
    // message.
    if (failure == 0)
    {
        failure = Platform::WriteFile(fd, text.data(), text.size());
    }
    if (failure == 0)
    {
        failure = Platform::WriteFile(fd, &kLineEnd, 1);
    }
    if (failure == 0)
    {
        // Synced before success is reported, so that write errors which surface late are still
        // caught here.
        failure = Platform::SyncFile(fd);
    }
    // The file is closed whatever happened before, but a close error counts only when nothing
    // failed earlier.
    const int closeFailure = Platform::CloseFile(fd);
    if (failure == 0)
    {
        failure = closeFailure;
    }
    // Wiped ahead of both returns. The key was just generated, so the text is not empty and its
    // first character exists.
    sodium_memzero(&text[0], text.size());
    if (failure != 0)
    {
        error = Format("Cannot write the access key file %s: %s", path, std::strerror(failure));
        // The exclusive create succeeded, so the file removed here is the one this call made.
        Platform::RemoveFile(path);
        return false;
    }
    return true;
}

} // namespace Korvix
