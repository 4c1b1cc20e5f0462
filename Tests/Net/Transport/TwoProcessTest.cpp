// ctest: labels=net
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Public/XSocketManager.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/PumpUntil.h"
#include "Support/TestLog.h"

extern char** environ;

using namespace Korvix;
using Korvix::Test::ConnectionEnd;
using Korvix::Test::PumpUntil;
using Korvix::Test::RecordingConnectionListener;
using Korvix::Test::TokenHandshakeLogic;

// The test re-executes its own program as the second process, running only
// TwoProcessTest.DISABLED_EchoPeer with the flag below, which names the port to connect
// to. The echo side is disabled so that ctest does not list it as a test of its own that
// always skips.
namespace
{

const char kPeerFlag[] = "--two-process-peer-port=";
const unsigned char kRequest = 151;
const unsigned char kReply = 152;
const unsigned char kQuit = 153;
const int kRounds = 50;

// The port given to the second process, or 0 in the first (read from the command line,
// which gtest leaves as it is for flags it does not know).
unsigned short PeerPortFromCommandLine()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < cmdline.size())
    {
        const size_t end = cmdline.find('\0', start);
        const std::string arg = cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (arg.compare(0, sizeof(kPeerFlag) - 1, kPeerFlag) == 0)
        {
            return static_cast<unsigned short>(std::atoi(arg.c_str() + sizeof(kPeerFlag) - 1));
        }
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
    return 0;
}

// Answers each request with the same number plus one, and leaves on kQuit.
class Echo : public NetworkConnectionListener
{
public:
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override
    {
        if (message.GetData()[0] == kQuit)
        {
            m_quit = true;
            return;
        }
        const int value = message.ReadInt32();
        ref_ptr<NetworkOutMessage> reply = connection->CreateMessage(kReply);
        reply->Write(value + 1);
        connection->Send(reply);
    }
    bool m_quit = false;
};

TEST(TwoProcessTest, DISABLED_EchoPeer)
{
    const unsigned short port = PeerPortFromCommandLine();
    if (port == 0)
    {
        GTEST_SKIP() << "runs only as the second process of TwoProcessTest.ExchangeMessages";
    }

    ref_ptr<XSocketManager> manager = XSocketManager::Create();
    ConnectionEnd end(new TokenHandshakeLogic(22, 11));
    Echo echo;
    end.Connection()->AddListener(kRequest, &echo);
    end.Connection()->AddListener(kQuit, &echo);
    end.Open(manager, port);

    ASSERT_TRUE(PumpUntil({manager.get()}, [&] { return end.Succeeded(); }, std::chrono::seconds(15)));
    ASSERT_TRUE(PumpUntil({manager.get()}, [&] { return echo.m_quit; }, std::chrono::seconds(15)));
    end.Close();
}

// Waits for the child to end; false when it is still running at the deadline.
bool WaitForExit(pid_t child, int& status, std::chrono::seconds timeout)
{
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(TwoProcessTest, ExchangeMessages)
{
    if (PeerPortFromCommandLine() != 0)
    {
        GTEST_SKIP();
    }

    Korvix::Test::ScopedTestLogger log;
    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    ASSERT_NE(port, 0);

    ref_ptr<XSocketManager> manager = XSocketManager::Create();
    ConnectionEnd end(new TokenHandshakeLogic(11, 22));
    RecordingConnectionListener replies;
    end.Connection()->AddListener(kReply, &replies);
    end.Listen(manager, port);

    // The second process: this program again, running only the echo side.
    const std::string portFlag = std::string(kPeerFlag) + std::to_string(port);
    const std::string filter = "--gtest_filter=TwoProcessTest.DISABLED_EchoPeer";
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                               const_cast<char*>("--gtest_also_run_disabled_tests"),
                               const_cast<char*>(portFlag.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ), 0);

    bool exchanged = PumpUntil({manager.get()}, [&] { return end.Succeeded(); }, std::chrono::seconds(15));
    if (exchanged)
    {
        for (int i = 0; i < kRounds; ++i)
        {
            ref_ptr<NetworkOutMessage> msg = end.Connection()->CreateMessage(kRequest);
            msg->Write(i * 10);
            end.Connection()->Send(msg);
        }
        exchanged = PumpUntil({manager.get()}, [&] { return replies.MessageCount() == kRounds; },
                              std::chrono::seconds(15));
        end.Connection()->Send(end.Connection()->CreateMessage(kQuit));
        // Let the quit message leave before the connection goes.
        PumpUntil({manager.get()}, [&] { return replies.m_disconnected > 0; }, std::chrono::seconds(5));
    }

    int status = 0;
    if (!WaitForExit(child, status, std::chrono::seconds(20)))
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the second process did not end";
    }
    ASSERT_TRUE(exchanged) << "handshake or replies missing";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process status " << status;

    const std::vector<std::vector<unsigned char>> bodies = replies.Bodies();
    ASSERT_EQ(bodies.size(), static_cast<size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i)
    {
        const int expected = i * 10 + 1;
        const std::vector<unsigned char> bigEndian = {static_cast<unsigned char>(expected >> 24),
                                                      static_cast<unsigned char>(expected >> 16),
                                                      static_cast<unsigned char>(expected >> 8),
                                                      static_cast<unsigned char>(expected)};
        EXPECT_EQ(bodies[i], bigEndian) << "reply " << i;
    }
    end.Close();
}

} // namespace
