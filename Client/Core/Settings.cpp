#include "Public/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "Private/Utils/StringUtils.h"
#include "Public/Log.h"

namespace Korvix
{

const char* const Settings::kSettingsFileName = "KorvixConfig.txt";
const char* const Settings::kServerAddressSettingName = "ServerAddress";
const char* const Settings::kServerPortSettingName = "ServerPort";
const char* const Settings::kViewerAddressSettingName = "ViewerAddress";
const char* const Settings::kViewerPortSettingName = "ViewerPort";
const char* const Settings::kUserNameOverride = "UserNameOverride";
const char* const Settings::kAccessKeyFileSettingName = "AccessKeyFile";

namespace
{

const int kDefaultServerPort = 20602;
const int kDefaultViewerPort = 20603;
// Room for 255 characters and the terminating zero.
const std::streamsize kLineBufferSize = 256;

bool IsComment(const std::string& key)
{
    return key[0] == '#' || (key.size() >= 2 && key[0] == '/' && key[1] == '/');
}

} // namespace

Settings::Settings()
    : m_serverAddress(new XString())
    , m_serverPort(kDefaultServerPort)
    , m_viewerAddress(new XString("localhost"))
    , m_viewerPort(kDefaultViewerPort)
    , m_localUserName(new XString("UnknownUser"))
    , m_accessKeyFile(new XString())
{
}

Settings::~Settings()
{
}

const ref_ptr<XString>& Settings::GetServerAddress() const
{
    return m_serverAddress;
}

int Settings::GetServerPort() const
{
    return m_serverPort;
}

const ref_ptr<XString>& Settings::GetViewerAddress() const
{
    return m_viewerAddress;
}

int Settings::GetViewerPort() const
{
    return m_viewerPort;
}

const ref_ptr<XString>& Settings::GetLocalUserName() const
{
    return m_localUserName;
}

const ref_ptr<XString>& Settings::GetAccessKeyFile() const
{
    return m_accessKeyFile;
}

bool Settings::ApplyPort(const char* name, const std::string& value, int& port)
{
    // Read as strtol reads a decimal number (leading blanks and a sign allowed, digits up
    // to the first other character, none gives 0); a port keeps the low 16 bits. Out of
    // range, strtol saturates, and the saturated value is reduced like any other.
    const long number = std::strtol(value.c_str(), nullptr, 10);
    const int reduced = static_cast<int>(static_cast<unsigned long>(number) & 0xFFFFu);
    if (reduced == 0)
    {
        // Port 0 cannot be dialled: a file or a caller must not be able to name it.
        KVX_LOG_ERROR("Refusing %s \"%s\": it gives port 0; keeping port %i", name, value.c_str(), port);
        return false;
    }
    port = reduced;
    return true;
}

void Settings::ApplySetting(const std::string& key, const std::string& value)
{
    if (key == kServerAddressSettingName)
    {
        m_serverAddress = new XString(value);
    }
    else if (key == kServerPortSettingName)
    {
        ApplyPort(kServerPortSettingName, value, m_serverPort);
    }
    else if (key == kViewerAddressSettingName)
    {
        m_viewerAddress = new XString(value);
    }
    else if (key == kViewerPortSettingName)
    {
        ApplyPort(kViewerPortSettingName, value, m_viewerPort);
    }
    else if (key == kUserNameOverride)
    {
        m_localUserName = new XString(value);
    }
    else if (key == kAccessKeyFileSettingName)
    {
        m_accessKeyFile = new XString(value);
    }
}

bool Settings::LoadSettings()
{
    return LoadSettings(kSettingsFileName);
}

bool Settings::LoadSettings(const std::string& path)
{
    std::ifstream file(path.c_str());
    if (!file.is_open())
    {
        return false;
    }

    char line[kLineBufferSize];
    while (file.good())
    {
        // A line longer than the buffer fills it and sets the fail state: its first 255
        // characters are still handled, and the reading ends with it.
        line[0] = '\0';
        file.getline(line, kLineBufferSize);

        // A zero byte inside the line ends its text here.
        size_t length = std::strlen(line);
        // A file written with CRLF line ends (or converted to them twice): carriage
        // returns are part of the line end, not of the last value (an address with one
        // would never resolve).
        while (length > 0 && line[length - 1] == '\r')
        {
            line[--length] = '\0';
        }
        if (length == 0)
        {
            continue;
        }

        const std::vector<std::string> tokens = StringUtils::Tokenize(line, ' ');
        if (tokens.size() < 2 || IsComment(tokens[0]))
        {
            continue;
        }
        ApplySetting(tokens[0], tokens[1]);
    }
    return true;
}

} // namespace Korvix
