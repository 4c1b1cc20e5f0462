#pragma once

// A test against the real GatherwellServer program: the server in a temporary working
// directory and a session-list client connected to it, both driven by the test's thread.
// The teardown checks that the server ends cleanly (status 0, no sanitizer report) and
// prints what it logged when the test failed. A test that needs the server started its
// own way overrides SetUp.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "Harness/ServerTestDriver.h"

namespace Korvix
{
namespace Test
{

class ServerFixture : public ::testing::Test
{
protected:
    static constexpr unsigned short kListPort = 20602;
    static constexpr unsigned short kDefaultPort = 20601;

    void SetUp() override { StartServer(); }

    void TearDown() override
    {
        EXPECT_EQ(m_server.QuitAndCheck(), "");
        if (HasFailure())
        {
            std::cout << "---- server output ----\n" << m_server.Output() << "-----------------------\n";
        }
    }

    void StartServer()
    {
        ASSERT_TRUE(m_server.Start(GW_SERVER_PROGRAM)) << m_server.Output();
        m_list.Connect(kListPort);
        ASSERT_TRUE(m_host.PumpUntil([&] { return m_list.IsConnected(); }, std::chrono::milliseconds(10000)));
    }

    // Asks for a new session on the fixture's list client and waits for the reply.
    CreatedSession CreateSession(const std::string& name, SessionType type = SessionType::PERSISTENT)
    {
        return RequestSession(m_host, m_list, name, type);
    }

    ServerProcess m_server;
    ClientHost m_host;
    ListClient m_list{m_host};
};

} // namespace Test
} // namespace Korvix
