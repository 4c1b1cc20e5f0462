// The client library as an application uses it: only libGatherwellClient and its exported
// functions, called by name as a managed runtime calls them (this program sees none of
// the system's headers). A sharing manager comes up, reads its settings, reaches its
// managers, logs through the host's writer while it lives and not after, and goes down
// cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "BindingExports.h"
#include "FreeUdpPort.h"

namespace
{

// The host's log writer: a director of LogWriter whose callback keeps the lines.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

void WriteLogEntry(int severity, char* text)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.push_back(text);
}

size_t CountLines(const std::string& fragment)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    size_t count = 0;
    for (const std::string& line : g_lines)
    {
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Text results come back as whatever the string callback made of them: here a copy that
// the reader frees.
char* CopyText(const char* text)
{
    return strdup(text);
}

std::string TakeText(void* handle)
{
    if (handle == nullptr)
    {
        return "<null>";
    }
    std::string text(static_cast<char*>(handle));
    free(handle);
    return text;
}

std::string TextOf(void* xstring)
{
    std::string text = TakeText(GW_EXPORT(XString_GetString)(xstring));
    GW_EXPORT(delete_XString)(xstring);
    return text;
}

void IgnoreReport(const char*) {}
void IgnoreArgumentReport(const char*, const char*) {}

TEST(ClientLibraryCheck, ASharingManagerComesUpAndGoesDownThroughTheExports)
{
    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    ASSERT_NE(port, 0);

    SWIGRegisterExceptionCallbacks_GatherwellClient(IgnoreReport, IgnoreReport, IgnoreReport, IgnoreReport,
                                                    IgnoreReport, IgnoreReport, IgnoreReport, IgnoreReport,
                                                    IgnoreReport, IgnoreReport, IgnoreReport);
    SWIGRegisterExceptionArgumentCallbacks_GatherwellClient(IgnoreArgumentReport, IgnoreArgumentReport,
                                                            IgnoreArgumentReport);
    SWIGRegisterStringCallback_GatherwellClient(CopyText);

    void* writer = GW_EXPORT(new_LogWriter)();
    GW_EXPORT(LogWriter_director_connect)(writer, WriteLogEntry);
    {
        void* config = GW_EXPORT(new_ClientConfig)(0);
        ASSERT_EQ(GW_EXPORT(ClientConfig_SetServerAddress)(config, "127.0.0.1"), 1u);
        ASSERT_EQ(GW_EXPORT(ClientConfig_SetServerPort)(config, port), 1u);
        GW_EXPORT(ClientConfig_SetProfilerEnabled)(config, 0);
        GW_EXPORT(ClientConfig_SetLogWriter)(config, writer);

        void* client = GW_EXPORT(SharingManager_Create)(config);
        GW_EXPORT(delete_ClientConfig)(config);
        ASSERT_NE(client, nullptr);
        for (int frame = 0; frame < 3; ++frame)
        {
            GW_EXPORT(SharingManager_Update)(client);
        }

        void* settings = GW_EXPORT(SharingManager_GetSettings)(client);
        EXPECT_EQ(TextOf(GW_EXPORT(Settings_GetServerAddress)(settings)), "127.0.0.1");
        EXPECT_EQ(GW_EXPORT(Settings_GetServerPort)(settings), port);
        GW_EXPORT(delete_Settings)(settings);

        void* sessions = GW_EXPORT(SharingManager_GetSessionManager)(client);
        ASSERT_NE(sessions, nullptr);
        EXPECT_EQ(GW_EXPORT(SessionManager_IsServerConnected)(sessions), 0u);
        GW_EXPORT(delete_SessionManager)(sessions);

        void* rooms = GW_EXPORT(SharingManager_GetRoomManager)(client);
        ASSERT_NE(rooms, nullptr);
        EXPECT_EQ(GW_EXPORT(RoomManager_GetRoomCount)(rooms), 0);
        GW_EXPORT(delete_RoomManager)(rooms);

        void* pairing = GW_EXPORT(SharingManager_GetPairingManager)(client);
        EXPECT_NE(pairing, nullptr);
        GW_EXPORT(delete_PairingManager)(pairing);
        void* root = GW_EXPORT(SharingManager_GetRootSyncObject)(client);
        EXPECT_NE(root, nullptr);
        GW_EXPORT(delete_ObjectElement)(root);
        void* user = GW_EXPORT(SharingManager_GetLocalUser)(client);
        EXPECT_NE(GW_EXPORT(User_GetID)(user), -1);
        GW_EXPORT(delete_User)(user);
        EXPECT_EQ(CountLines("Connecting to Server at 127.0.0.1:" + std::to_string(port)), 1u);

        GW_EXPORT(delete_SharingManager)(client);
    }

    // Teardown says so through the host's writer, which is then let go.
    EXPECT_EQ(CountLines("SharingManager shutting down"), 1u);
    GW_EXPORT(Log_Info)("after the client");
    EXPECT_EQ(CountLines("after the client"), 0u);
    GW_EXPORT(delete_LogWriter)(writer);
}

} // namespace
