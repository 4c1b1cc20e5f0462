#pragma once

#include <string>

#include "Public/ClientRole.h"
#include "Public/Log.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// The start-up configuration that the application fills before it creates the sharing
// manager. It is read only while the sharing manager and its client context are being
// built; changing it later has no effect on a running client.
//
// Host thread only.
class ClientConfig : public AtomicRefCounted
{
public:
    static constexpr int kDefaultServerPort = 20602;

    // Defaults: server "localhost" on port 20602, no log writer, no voice, profiler on.
    explicit ClientConfig(ClientRole role);
    ~ClientConfig() override;

    ClientRole GetRole() const;

    std::string GetServerAddress() const;
    // A secondary device never talks to the server itself: refused with a warning.
    bool SetServerAddress(const std::string& address);

    int GetServerPort() const;
    // Refused with a warning on a secondary device, and with an error line for a value
    // that is not a port (outside 1 to 65535).
    bool SetServerPort(int port);

    // The host's log sink; not owned: the host keeps it alive while the client runs.
    LogWriter* GetLogWriter() const;
    void SetLogWriter(LogWriter* logWriter);

    // Whether the client creates its (receive-only) voice path.
    bool GetIsAudioEndpoint() const;
    void SetIsAudioEndpoint(bool isAudioEndpoint);

    bool GetProfilerEnabled() const;
    void SetProfilerEnabled(bool enabled);

    // The server's access key, as the text of its key file (the base64 of 32 bytes;
    // surrounding blanks and the line end do no harm); an empty text sets none. With a
    // key, every connection of the client (to the session list, the sessions and a direct
    // pairing, and the profiler's) runs the key exchange and is sealed; a server without
    // the same key refuses it, and a keyed server refuses a client without one. A text
    // that is not a key is refused with an error line and the key stays as it was. The
    // settings entry "AccessKeyFile" overrides it. None by default.
    bool SetAccessKey(const std::string& keyText);

private:
    // Read by the sharing manager when it starts.
    friend class SharingManagerImpl;
    std::string m_accessKeyText; // checked when set; empty for none

    std::string m_serverAddress;
    int m_serverPort;
    LogWriter* m_logWriter;
    ClientRole m_role;
    bool m_isAudioEndpoint;
    bool m_profilerEnabled;
};

} // namespace Korvix
