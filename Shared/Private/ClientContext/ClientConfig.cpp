/*
 * Holds a client's settings: setters check and store, getters read back. The role given to the
 * constructor gates the server address and port, which can be changed only when it is Primary. A
 * setter that refuses returns false, logs the reason and leaves the old value in place. Nothing
 * here takes a lock.
 */
#include "Public/ClientConfig.h"

#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Public/Log.h"

namespace Korvix
{

ClientConfig::ClientConfig(ClientRole role)
    : m_serverAddress("localhost")
    , m_serverPort(kDefaultServerPort)
    , m_logWriter(nullptr)
    , m_role(role)
    , m_isAudioEndpoint(false)
    , m_profilerEnabled(true)
{
}

ClientConfig::~ClientConfig()
{
}

ClientRole ClientConfig::GetRole() const
{
    return m_role;
}

std::string ClientConfig::GetServerAddress() const
{
    return m_serverAddress;
}

// On a primary the text is stored as given, with no check of its form.
bool ClientConfig::SetServerAddress(const std::string& address)
{
    if (m_role != ClientRole::Primary)
    {
        KVX_LOG_WARNING("Cannot set the server address on a client with a secondary role");
        return false;
    }
    m_serverAddress = address;
    return true;
}

int ClientConfig::GetServerPort() const
{
    return m_serverPort;
}

// The role is tested before the range, so a secondary gets the role warning even for a port such
// as 0.
bool ClientConfig::SetServerPort(int port)
{
    if (m_role != ClientRole::Primary)
    {
        KVX_LOG_WARNING("Cannot set the server port on a client with a secondary role");
        return false;
    }
    // The port is later handed to the socket manager as a 16-bit value, where 0 is a
    // programming error and a wider value would silently name another port.
    if (port <= 0 || port > 65535)
    {
        KVX_LOG_ERROR("Refusing server port %i: a port must be 1 to 65535", port);
        return false;
    }
    m_serverPort = port;
    return true;
}

LogWriter* ClientConfig::GetLogWriter() const
{
    return m_logWriter;
}

void ClientConfig::SetLogWriter(LogWriter* logWriter)
{
    m_logWriter = logWriter;
}

bool ClientConfig::GetIsAudioEndpoint() const
{
    return m_isAudioEndpoint;
}

void ClientConfig::SetIsAudioEndpoint(bool isAudioEndpoint)
{
    m_isAudioEndpoint = isAudioEndpoint;
}

bool ClientConfig::GetProfilerEnabled() const
{
    return m_profilerEnabled;
}

void ClientConfig::SetProfilerEnabled(bool enabled)
{
    m_profilerEnabled = enabled;
}

// Only the text is kept; the parsed key serves as a check and is dropped. Text made up of nothing
// but spaces, tabs and line ends clears the key and counts as success, while a refused text leaves
// the earlier key in place.
bool ClientConfig::SetAccessKey(const std::string& keyText)
{
    if (keyText.find_first_not_of(" \t\r\n") == std::string::npos)
    {
        m_accessKeyText.clear();
        return true;
    }
    AccessKey key;
    std::string error;
    if (!AccessKey::FromText(keyText, key, error))
    {
        // The text may be most of a key: never log it.
        KVX_LOG_ERROR("Refusing the access key: %s", error.c_str());
        return false;
    }
    m_accessKeyText = keyText;
    return true;
}

} // namespace Korvix
