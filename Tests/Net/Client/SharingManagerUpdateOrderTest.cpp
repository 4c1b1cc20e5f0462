// ctest: labels=net lock=fixed-ports
//
// The order of a sharing manager's frame, read from its own profiler stream: within the
// "SharingManager Update" range, the socket manager, then the system's tree (149), then
// the application's tree (140), then the side-cars; and the profiler's frame goes out
// only after that range has closed. Which tree is which shows in the listeners that run
// inside them: a room arriving from the other client is announced inside the first tree
// update, a change of the application's tree inside the second.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Private/Utils/Platform.h"
#include "Public/Profile.h"
#include "Public/SyncListener.h"
#include "Support/ProfilerViewer.h"
#include "Support/ScopedWorkingDirectory.h"
#include "Harness/ServerTestDriver.h"
#include "Support/SharingClientAgent.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ProfiledRange;
using Korvix::Test::ProfiledThread;
using Korvix::Test::ProfilerFrame;
using Korvix::Test::SharingClientAgent;

namespace
{

const std::chrono::milliseconds kWait(20000);
const char kRoomEvent[] = "room listener";
const char kTreeEvent[] = "tree listener";

ref_ptr<ClientConfig> ServerConfig(bool profiler)
{
    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Primary));
    config->SetServerAddress("127.0.0.1");
    config->SetServerPort(20602);
    config->SetProfilerEnabled(profiler);
    return config;
}

// Marks, with a range of its own, where in the frame a listener ran.
class MarkingRoomListener : public RoomManagerListener
{
public:
    void OnRoomAdded(const ref_ptr<Room>& room) override
    {
        Profile::BeginRange(kRoomEvent);
        Profile::EndRange();
    }
};

class MarkingSyncListener : public SyncListener
{
public:
    void OnSyncChangesBegin() override
    {
        Profile::BeginRange(kTreeEvent);
        Profile::EndRange();
    }
};

// Another client advanced in the same loop.
struct Advance : public IUpdateable
{
    explicit Advance(SharingClientAgent& agent) : m_agent(agent) {}
    void Update() override { m_agent.Update(); }
    SharingClientAgent& m_agent;
};

// The ranges directly under `parent`, by index. (The profiler's own frame range holds the
// others at the top.)
std::vector<int> ChildrenOf(const ProfiledThread& thread, int parent)
{
    std::vector<int> children;
    for (size_t i = 0; i < thread.ranges.size(); ++i)
    {
        if (thread.ranges[i].parent == parent)
        {
            children.push_back(static_cast<int>(i));
        }
    }
    return children;
}

// The ancestor of range `index` that lies directly under `top`, or -1.
int BranchUnder(const ProfiledThread& thread, int index, int top)
{
    while (index >= 0 && thread.ranges[index].parent != top)
    {
        index = thread.ranges[index].parent;
    }
    return index;
}

TEST(SharingManagerUpdateOrderTest, AFrameRunsItsPartsInOrderAndIsSentAfterItCloses)
{
    Korvix::Test::ScopedWorkingDirectory directory;
    std::filesystem::create_directories("SideCars");
    std::filesystem::copy_file(std::string(GW_TEST_SIDECARS) + "/GoodSideCar.so", "SideCars/GoodSideCar.so");
    chmod("SideCars/GoodSideCar.so", 0755);

    Korvix::Test::ScopedTestLogger log;
    Korvix::Test::ServerProcess server;
    ASSERT_TRUE(server.Start(GW_SERVER_PROGRAM)) << server.Output();

    SharingClientAgent watched(ServerConfig(true));
    SharingClientAgent other(ServerConfig(false));
    Advance advanceOther(other);
    watched.Impl().SetupSideCars();
    ASSERT_EQ(watched.Impl().GetSideCars().size(), 1u);

    Korvix::Test::ProfilerViewer viewer;
    viewer.Connect(20608);
    const auto pump = [&](const std::function<bool()>& done) {
        return watched.PumpUntil(done, kWait, {&advanceOther, viewer.Manager()});
    };
    ASSERT_TRUE(pump([&] { return watched.HasEvent("added:Default") && other.HasEvent("added:Default"); }));
    ASSERT_TRUE(watched.Execute("create-session Order"));
    ASSERT_TRUE(pump([&] { return watched.HasEvent("Order:joinSucceeded") && other.FindSession("Order"); }));
    ASSERT_TRUE(other.Execute("join Order"));
    ASSERT_TRUE(pump([&] { return other.HasEvent("Order:joinSucceeded") && viewer.IsConnected(); }));

    MarkingRoomListener roomListener;
    MarkingSyncListener syncListener;
    watched.Manager()->GetRoomManager()->AddListener(&roomListener);
    ASSERT_TRUE(watched.Manager()->RegisterSyncListener(&syncListener));

    // The other client changes both trees; the watched one hears both.
    ASSERT_TRUE(other.Execute("create-room 3 0"));
    ASSERT_TRUE(other.Execute("set-int marker 1"));
    const uint64_t host = Platform::GetThreadID();
    const auto seen = [&](const char* name) {
        return viewer.FindFrame([&](const ProfilerFrame& frame) {
                   const ProfiledThread* thread = frame.FindThread(host);
                   return thread != nullptr && thread->IndexOf(name) >= 0;
               }) != nullptr;
    };
    ASSERT_TRUE(pump([&] { return seen(kRoomEvent) && seen(kTreeEvent); }));

    const std::vector<std::string> expectedParts = {"Update", "SyncManager Update", "SyncManager Update",
                                                    "Update Sidecars"};
    int framesChecked = 0;
    for (const ProfilerFrame& frame : viewer.Frames())
    {
        const ProfiledThread* thread = frame.FindThread(host);
        if (thread == nullptr || thread->IndexOf("SharingManager Update") < 0)
        {
            continue;
        }
        // Both clients run on this thread; each of their frames has the same parts.
        for (int top = 0; top < static_cast<int>(thread->ranges.size()); ++top)
        {
            const ProfiledRange& range = thread->ranges[top];
            if (range.name != "SharingManager Update")
            {
                continue;
            }
            ++framesChecked;
            // Closed before the frame was sent: a range still open carries its start negated.
            EXPECT_GE(static_cast<int64_t>(range.duration), 0);

            std::vector<std::string> parts;
            std::vector<int> partIndices;
            for (int child : ChildrenOf(*thread, top))
            {
                if (thread->ranges[child].name != "ConnectToServer")
                {
                    parts.push_back(thread->ranges[child].name);
                    partIndices.push_back(child);
                }
            }
            ASSERT_EQ(parts, expectedParts);

            for (size_t i = 0; i < thread->ranges.size(); ++i)
            {
                const std::string& name = thread->ranges[i].name;
                const int branch = BranchUnder(*thread, static_cast<int>(i), top);
                if (branch < 0)
                {
                    // Not inside this frame's range.
                    continue;
                }
                if (name == kRoomEvent)
                {
                    EXPECT_EQ(branch, partIndices[1]) << "the system's tree is updated first";
                }
                else if (name == kTreeEvent)
                {
                    EXPECT_EQ(branch, partIndices[2]) << "the application's tree is updated second";
                }
                else if (name == "GoodSideCar Update")
                {
                    EXPECT_EQ(branch, partIndices[3]);
                }
            }
        }
    }
    EXPECT_GT(framesChecked, 0);
    EXPECT_EQ(server.QuitAndCheck(), "");
}

} // namespace
