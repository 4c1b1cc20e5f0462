#pragma once

#include <string>

#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// The six values a client may take from the plain-text file "KorvixConfig.txt" in its
// working directory: the session-list server's address and port, a viewer address and
// port (kept for the application; nothing in the client reads them), an override of
// the local user's name, and "AccessKeyFile", the path of a file that holds the server's
// access key (read as the server reads it: refused when group or others may read it),
// which replaces the key of the client's configuration. The sharing manager applies its configuration first and reads
// the file over it, so the file wins; the file is never written.
//
// File format: one "Key Value" per line, split at spaces only; further words are
// ignored. A key beginning with "#" or "//" makes the line a comment. Unknown keys, lines
// without a value and empty lines are skipped. At most 255 characters of a line are
// read, and a longer line ends the reading. Line ends may be LF or CRLF. The last line
// of a key wins.
//
// Ports keep the low 16 bits of their decimal value (70000 gives 4464, -1 gives 65535);
// one that comes out as 0 is refused with an error line and the port stays as it was.
//
// Host thread only.
class Settings : public AtomicRefCounted
{
public:
    static const char* const kSettingsFileName;
    static const char* const kServerAddressSettingName;
    static const char* const kServerPortSettingName;
    static const char* const kViewerAddressSettingName;
    static const char* const kViewerPortSettingName;
    static const char* const kUserNameOverride;
    static const char* const kAccessKeyFileSettingName;

    // Server address empty, server port 20602, viewer "localhost" on 20603, user name
    // "UnknownUser".
    Settings();
    ~Settings() override;

    const ref_ptr<XString>& GetServerAddress() const;
    int GetServerPort() const;
    const ref_ptr<XString>& GetViewerAddress() const;
    int GetViewerPort() const;
    const ref_ptr<XString>& GetLocalUserName() const;
    // Empty unless the file names one.
    const ref_ptr<XString>& GetAccessKeyFile() const;

    // Applies one value to the setting named by `key`; any other key does nothing.
    void ApplySetting(const std::string& key, const std::string& value);

    // Reads kSettingsFileName from the working directory.
    bool LoadSettings();
    // True when the file could be opened, whatever its lines held; false, with nothing
    // changed, when it could not.
    bool LoadSettings(const std::string& path);

private:
    // Sets `port` from decimal text; false (logged) when the result would be port 0.
    static bool ApplyPort(const char* name, const std::string& value, int& port);

    ref_ptr<XString> m_serverAddress;
    int m_serverPort;
    ref_ptr<XString> m_viewerAddress;
    int m_viewerPort;
    ref_ptr<XString> m_localUserName;
    ref_ptr<XString> m_accessKeyFile;
};

} // namespace Korvix
