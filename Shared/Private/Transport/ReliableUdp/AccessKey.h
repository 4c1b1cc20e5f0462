#pragma once

// The access key of the reliable-UDP layer, its text form and its file.
//
// An access key is 32 random bytes. Servers and clients that hold the same key run the
// key exchange of SecureChannel.h on every connection; without a key nothing changes.
// Its text form is the standard base64 of the 32 bytes with padding (44 characters), as
// the writer below puts it into a key file followed by a newline; readers accept
// surrounding blanks, so a trailing newline or CR LF and pasted spaces do no harm.
//
// The key file is read the way ssh reads a private key: it must be a regular file that
// nobody but its owner can read or write (no permission bits for group or others), so a
// key that others could read, or swap for their own, is refused instead of used. A new
// key file is created with mode 0600 and never over an existing path: overwriting would
// silently lock out every client that holds the old key, and creating exclusively also
// refuses a link planted where the file is to go.
//
// Threads: an AccessKey is a value; the functions touch nothing shared. Nothing here logs:
// a failure comes back as one line of text for the caller to log.

#include <cstddef>
#include <string>

namespace Korvix
{

class AccessKey
{
public:
    static constexpr size_t kSize = 32;

    // No key.
    AccessKey();
    // The bytes are wiped when the key is cleared, replaced or destroyed.
    ~AccessKey();
    AccessKey(const AccessKey& other);
    AccessKey& operator=(const AccessKey& other);

    bool IsSet() const { return m_set; }
    // kSize bytes; only meaningful when IsSet.
    const unsigned char* Bytes() const { return m_bytes; }
    void Clear();

    // A fresh key from the operating system's random source. False only when the crypto
    // library cannot start.
    static bool Generate(AccessKey& key);

    // The key of a pairing link from the two keys of a visual pairing offer, which both
    // sides hold: BLAKE2b-256 over a label and both keys as 4 big-endian bytes each, the
    // offer's local key first. Two keys of 31 random bits make at most 62 bits of secret,
    // however long the result: enough that nobody guesses it by connecting, not enough
    // against a search offline by someone who took part in the exchange as the other
    // side. No key when both are 0 (an offer without keys); false when the crypto library
    // cannot start.
    static bool FromPairingKeys(int localKey, int remoteKey, AccessKey& key);

    // Parses the text form. On failure `key` is left unchanged and `error` says why, as
    // a sentence about "The access key".
    static bool FromText(const std::string& text, AccessKey& key, std::string& error);
    // The text form, without a newline.
    std::string ToText() const;

    // Two keys are equal when both are unset or both hold the same bytes (compared in
    // constant time).
    bool operator==(const AccessKey& other) const;
    bool operator!=(const AccessKey& other) const { return !(*this == other); }

private:
    friend bool ReadAccessKeyFile(const std::string& path, AccessKey& key, std::string& error);

    // Parses the text form; `subject` begins the error sentence.
    static bool Parse(const char* text, size_t length, const std::string& subject, AccessKey& key,
                      std::string& error);

    unsigned char m_bytes[kSize];
    bool m_set;
};

// Reads the key file at `path`. False, with `error` naming the path and the reason, when
// the file cannot be read, is not a regular file, is open to group or others, or does not
// hold the text form of a key.
bool ReadAccessKeyFile(const std::string& path, AccessKey& key, std::string& error);

// Writes a fresh random key to a new file at `path` with mode 0600, followed by a
// newline. False, with `error` naming the path and the reason, when the path exists or
// the file cannot be written; nothing is left behind then.
bool WriteNewAccessKeyFile(const std::string& path, std::string& error);

} // namespace Korvix
