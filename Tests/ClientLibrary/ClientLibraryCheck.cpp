// The client library as an application uses it: only libGatherwellClient and the public
// headers (this program's include path holds nothing else). A sharing manager comes up,
// reads its settings, reaches its managers, logs through the host's writer while it lives
// and not after, and goes down cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "Public/ClientConfig.h"
#include "Public/Log.h"
#include "Public/RoomManager.h"
#include "Public/SessionManager.h"
#include "Public/Settings.h"
#include "Public/SharingManager.h"

namespace
{

class RecordingWriter : public Korvix::LogWriter
{
public:
    void WriteLogEntry(Korvix::LogSeverity severity, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
    }

    size_t Count(const std::string& fragment) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t count = 0;
        for (const std::string& line : m_lines)
        {
            count += line.find(fragment) != std::string::npos ? 1 : 0;
        }
        return count;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A UDP port with nothing on it a moment ago.
unsigned short UnusedPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

TEST(ClientLibraryCheck, ASharingManagerComesUpAndGoesDownThroughThePublicInterface)
{
    const unsigned short port = UnusedPort();
    ASSERT_NE(port, 0);

    RecordingWriter writer;
    {
        Korvix::ref_ptr<Korvix::ClientConfig> config(new Korvix::ClientConfig(Korvix::ClientRole::Primary));
        ASSERT_TRUE(config->SetServerAddress("127.0.0.1"));
        ASSERT_TRUE(config->SetServerPort(port));
        config->SetProfilerEnabled(false);
        config->SetLogWriter(&writer);

        Korvix::ref_ptr<Korvix::SharingManager> client = Korvix::SharingManager::Create(config);
        ASSERT_TRUE(client);
        for (int frame = 0; frame < 3; ++frame)
        {
            client->Update();
        }

        EXPECT_EQ(client->GetSettings()->GetServerAddress()->GetString(), "127.0.0.1");
        EXPECT_EQ(client->GetSettings()->GetServerPort(), port);
        ASSERT_TRUE(client->GetSessionManager());
        EXPECT_FALSE(client->GetSessionManager()->IsServerConnected());
        ASSERT_TRUE(client->GetRoomManager());
        EXPECT_EQ(client->GetRoomManager()->GetRoomCount(), 0);
        ASSERT_TRUE(client->GetPairingManager());
        EXPECT_FALSE(client->GetPairingManager()->IsConnected());
        EXPECT_TRUE(client->GetRootSyncObject());
        EXPECT_NE(client->GetLocalUser()->GetID(), -1);
        EXPECT_EQ(writer.Count("Connecting to Server at 127.0.0.1:" + std::to_string(port)), 1u);
    }

    // Teardown says so through the host's writer, which is then let go.
    EXPECT_EQ(writer.Count("SharingManager shutting down"), 1u);
    Korvix::Log::Info("after the client");
    EXPECT_EQ(writer.Count("after the client"), 0u);
}

} // namespace
