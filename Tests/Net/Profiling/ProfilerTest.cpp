// ctest: labels=net,tsan lock=fixed-ports
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Private/Profiling/ProfileManagerImpl.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Private/Utils/Platform.h"
#include "Public/Log.h"
#include "Public/Profile.h"
#include "Server/Core/PortProbe.h"
#include "Support/ProfilerViewer.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

using Korvix::Test::ProfiledRange;
using Korvix::Test::ProfiledThread;
using Korvix::Test::ProfilerFrame;
using Korvix::Test::ProfilerViewer;
using Clock = std::chrono::steady_clock;

const unsigned short kDiscoveryPort = 20605;

// One thread that runs the tasks it is given, each to completion before Run returns, so
// that ranges can be opened and closed on a thread other than the test's.
class Worker
{
public:
    Worker() : m_stop(false), m_thread([this]() { Loop(); }) {}
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void Run(const std::function<void()>& task)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_task = task;
        m_wake.notify_all();
        m_done.wait(lock, [this]() { return !m_task; });
    }

    uint64_t ThreadID()
    {
        uint64_t id = 0;
        Run([&id]() { id = Platform::GetThreadID(); });
        return id;
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_wake.wait(lock, [this]() { return m_stop || m_task; });
            if (m_task)
            {
                m_task();
                m_task = nullptr;
                m_done.notify_all();
            }
            else if (m_stop)
            {
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::function<void()> m_task;
    bool m_stop;
    std::thread m_thread;
};

std::vector<std::string> Names(const ProfiledThread& thread)
{
    std::vector<std::string> names;
    for (const ProfiledRange& range : thread.ranges)
    {
        names.push_back(range.name);
    }
    return names;
}

std::vector<int> Parents(const ProfiledThread& thread)
{
    std::vector<int> parents;
    for (const ProfiledRange& range : thread.ranges)
    {
        parents.push_back(range.parent);
    }
    return parents;
}

// Thread blocks ascend by thread ID, and every parent is -1 or an earlier range.
void ExpectWellFormed(const ProfilerFrame& frame)
{
    for (size_t t = 0; t < frame.threads.size(); ++t)
    {
        if (t > 0)
        {
            EXPECT_LT(frame.threads[t - 1].threadID, frame.threads[t].threadID);
        }
        const std::vector<ProfiledRange>& ranges = frame.threads[t].ranges;
        for (size_t i = 0; i < ranges.size(); ++i)
        {
            EXPECT_TRUE(ranges[i].parent == -1 || (ranges[i].parent >= 0 && static_cast<size_t>(ranges[i].parent) < i))
                << ranges[i].name << " at " << i << " has parent " << ranges[i].parent;
        }
    }
}

// The duration field of a range that was still open when its frame went out.
uint64_t OpenDuration(const ProfiledRange& range)
{
    return uint64_t(0) - range.start;
}

class ProfilerTest : public ::testing::Test
{
protected:
    void Start(SystemRole role)
    {
        m_host = XSocketManager::Create();
        m_profiler = new ProfileManagerImpl(m_host, role);
    }

    void Stop()
    {
        m_profiler = nullptr;
        m_host = nullptr;
    }

    // Each round pumps the profiler's socket manager, then the viewers', then, with
    // `update`, runs one profiler frame, until `done` holds or the deadline passes.
    template <typename Predicate>
    bool Pump(std::vector<ProfilerViewer*> viewers, bool update, Predicate done,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;)
        {
            m_host->Update();
            for (ProfilerViewer* viewer : viewers)
            {
                viewer->Manager()->Update();
            }
            if (update)
            {
                m_profiler->Update();
            }
            if (done())
            {
                return true;
            }
            if (Clock::now() >= deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Connects the viewer and runs frames until the first one arrives, then until the
    // viewer has every frame sent so far: the last one carries a marker range.
    bool ConnectViewer(ProfilerViewer& viewer, unsigned short port)
    {
        viewer.Connect(port);
        if (!Pump({&viewer}, true, [&]() { return !viewer.Frames().empty(); }))
        {
            return false;
        }
        Profile::BeginRange("caught up");
        Profile::EndRange();
        m_profiler->Update();
        return Pump({&viewer}, false, [&]() { return viewer.Frames().back().HasRange("caught up"); });
    }

    // Runs exactly one profiler frame and waits for the viewer to receive it.
    ProfilerFrame UpdateAndReceive(ProfilerViewer& viewer)
    {
        const size_t received = viewer.Frames().size();
        m_profiler->Update();
        EXPECT_TRUE(Pump({&viewer}, false, [&]() { return viewer.Frames().size() > received; }));
        return viewer.Frames().empty() ? ProfilerFrame() : viewer.Frames().back();
    }

    // Pings the discovery port from a peer of its own, again every 200 ms; the answer's
    // body, or empty when none came within `wait`.
    std::string PingDiscovery(std::chrono::milliseconds wait)
    {
        RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
        RakNet::SocketDescriptor descriptor(0, nullptr);
        EXPECT_EQ(RakNet::RAKNET_STARTED,
                  peer->Startup(1, &descriptor, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>()));
        RakNet::BitStream scratch;
        std::string answer;
        const Clock::time_point deadline = Clock::now() + wait;
        Clock::time_point nextPing = Clock::now();
        while (answer.empty() && Clock::now() < deadline)
        {
            if (Clock::now() >= nextPing)
            {
                peer->Ping("127.0.0.1", kDiscoveryPort, false);
                nextPing = Clock::now() + std::chrono::milliseconds(200);
            }
            m_host->Update();
            peer->RunUpdateCycle(scratch);
            for (RakNet::Packet* packet = peer->Receive(); packet != nullptr; packet = peer->Receive())
            {
                // [28][4-byte time][answer]
                if (packet->length > 5 && packet->data[0] == RakNet::ID_UNCONNECTED_PONG)
                {
                    answer.assign(reinterpret_cast<const char*>(packet->data) + 5, packet->length - 5);
                }
                peer->DeallocatePacket(packet);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        RakNet::RakPeerInterface::DestroyInstance(peer);
        return answer;
    }

    Korvix::Test::ScopedTestLogger m_log;
    ref_ptr<XSocketManager> m_host;
    ref_ptr<ProfileManagerImpl> m_profiler;
};

TEST_F(ProfilerTest, EachUpdateSendsOneFrameOfNestedRangesAndLogLines)
{
    Start(SystemRole::PrimaryClient);

    // Without a viewer nothing is recorded and nothing is sent.
    Profile::BeginRange("before viewer");
    KVX_LOG_INFO("logged before viewer");
    Profile::EndRange();
    m_profiler->Update();

    ProfilerViewer viewer;
    ASSERT_TRUE(ConnectViewer(viewer, 20608));

    const int kFrames = 4;
    for (int i = 0; i < kFrames; ++i)
    {
        {
            ScopedProfile outer("outer " + std::to_string(i));
            {
                ScopedProfile inner("inner");
            }
            Profile::BeginRange("sibling");
            Profile::EndRange();
        }
        KVX_LOG_WARNING("frame marker %d", i);
        m_profiler->Update();
    }
    const std::string last = "outer " + std::to_string(kFrames - 1);
    ASSERT_TRUE(Pump({&viewer}, false, [&]() {
        return viewer.FindFrame([&](const ProfilerFrame& f) { return f.HasRange(last); }) != nullptr;
    }));
    EXPECT_EQ(0, viewer.MalformedCount());

    const std::vector<ProfilerFrame>& frames = viewer.Frames();
    size_t first = 0;
    while (first < frames.size() && !frames[first].HasRange("outer 0"))
    {
        ++first;
    }
    ASSERT_LE(first + kFrames, frames.size());

    const uint64_t self = Platform::GetThreadID();
    for (int i = 0; i < kFrames; ++i)
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        const ProfilerFrame& frame = frames[first + i];
        ExpectWellFormed(frame);

        // The host thread's block: the frame range spanning from the previous Update, the
        // time that Update spent sending, then this frame's own ranges. Only the first
        // frame also holds the socket managers' "Update" ranges from catching up.
        const ProfiledThread* host = frame.FindThread(self);
        ASSERT_NE(nullptr, host);
        const std::string outerName = "outer " + std::to_string(i);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Profile Frame", ""},
            {"Send Profiling Data", "Profile Frame"},
            {outerName, "Profile Frame"},
            {"inner", outerName},
            {"sibling", outerName},
        };
        std::vector<std::pair<std::string, std::string>> actual;
        for (const ProfiledRange& range : host->ranges)
        {
            const std::string parent = range.parent >= 0 ? host->ranges[range.parent].name : "";
            if (range.name == "Update" && i == 0)
            {
                EXPECT_EQ("Profile Frame", parent);
                continue;
            }
            actual.emplace_back(range.name, parent);
        }
        EXPECT_EQ(expected, actual);
        EXPECT_EQ(-1, host->ranges[0].parent);
        const ProfiledRange& whole = host->ranges[0];
        const ProfiledRange& outer = host->ranges[host->IndexOf(outerName)];
        EXPECT_LT(static_cast<int64_t>(whole.duration), int64_t(1) << 40); // closed, not negated
        EXPECT_LE(whole.start, outer.start);
        EXPECT_LE(outer.start + outer.duration, whole.start + whole.duration);

        // Exactly this frame's line, as the logger formatted it.
        int markers = 0;
        for (const Korvix::Test::ProfiledLogLine& line : frame.logLines)
        {
            if (line.text.find("frame marker") != std::string::npos)
            {
                ++markers;
                EXPECT_EQ(1, line.severity);
                EXPECT_EQ(0u, line.text.find("Gatherwell ["));
                EXPECT_NE(std::string::npos, line.text.find("]: frame marker " + std::to_string(i)));
            }
        }
        EXPECT_EQ(1, markers);
    }

    for (const ProfilerFrame& frame : frames)
    {
        EXPECT_FALSE(frame.HasRange("before viewer"));
        EXPECT_FALSE(frame.HasLogLine("logged before viewer"));
    }
}

TEST_F(ProfilerTest, OtherThreadsHaveTheirOwnBlocks)
{
    Start(SystemRole::SecondaryClient);
    Worker worker;
    const uint64_t workerID = worker.ThreadID();
    worker.Run([]() { Profile::BeginRange("opened before viewer"); });

    ProfilerViewer viewer;
    ASSERT_TRUE(ConnectViewer(viewer, 20609));

    // Its closing call finds nothing open: the thread is sent with no range at all.
    worker.Run([]() { Profile::EndRange(); });
    ProfilerFrame frame = UpdateAndReceive(viewer);
    const ProfiledThread* block = frame.FindThread(workerID);
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(block->ranges.empty());

    // Ranges still open at send time go out with their start negated as duration.
    worker.Run([]() {
        Profile::BeginRange("decode image");
        Profile::BeginRange("step");
        Profile::EndRange();
        Profile::BeginRange("left open");
    });
    frame = UpdateAndReceive(viewer);
    ExpectWellFormed(frame);
    block = frame.FindThread(workerID);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ((std::vector<std::string>{"decode image", "step", "left open"}), Names(*block));
    EXPECT_EQ((std::vector<int>{-1, 0, 0}), Parents(*block));
    EXPECT_EQ(OpenDuration(block->ranges[0]), block->ranges[0].duration);
    EXPECT_LT(static_cast<int64_t>(block->ranges[1].duration), int64_t(1) << 40);
    EXPECT_EQ(OpenDuration(block->ranges[2]), block->ranges[2].duration);
    ASSERT_NE(nullptr, frame.FindThread(Platform::GetThreadID()));
    EXPECT_EQ(0, frame.FindThread(Platform::GetThreadID())->IndexOf("Profile Frame"));

    // They are never closed afterwards: the closing calls find an emptied list.
    worker.Run([]() {
        Profile::EndRange();
        Profile::EndRange();
    });
    frame = UpdateAndReceive(viewer);
    block = frame.FindThread(workerID);
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(block->ranges.empty());

    // A thread that did nothing since the previous frame is left out.
    frame = UpdateAndReceive(viewer);
    EXPECT_EQ(nullptr, frame.FindThread(workerID));
    EXPECT_EQ(0, viewer.MalformedCount());
}

TEST_F(ProfilerTest, OneViewerAtATimeAndLogLinesWaitForTheNext)
{
    Start(static_cast<SystemRole>(1));
    ProfilerViewer first;
    ASSERT_TRUE(ConnectViewer(first, 20607));

    ProfilerViewer second;
    second.Connect(20607);
    ASSERT_TRUE(Pump({&first, &second}, true, [&]() { return second.HasFailed(); }));
    EXPECT_FALSE(second.IsConnected());
    const size_t received = first.Frames().size();
    ASSERT_TRUE(Pump({&first, &second}, true, [&]() { return first.Frames().size() >= received + 3; }));
    EXPECT_TRUE(first.IsConnected());

    // What the leaving viewer had not been sent: its ranges are dropped, its log lines kept.
    Profile::BeginRange("dropped with the viewer");
    Profile::EndRange();
    KVX_LOG_INFO("kept for the next viewer");
    first.Disconnect();

    // The slot frees once the leaving viewer's close reaches the profiler; a viewer that
    // knocks before then is refused like the second one and knocks again. No frame is run
    // until the next viewer is in, so nothing can go to the leaving connection.
    ProfilerViewer third;
    third.Connect(20607);
    ASSERT_TRUE(Pump({&first, &third}, false, [&]() {
        if (third.HasFailed())
        {
            third.Connect(20607);
        }
        return third.IsConnected();
    }));
    ASSERT_TRUE(Pump({&first, &third}, true, [&]() { return !third.Frames().empty(); }));
    EXPECT_TRUE(third.Frames()[0].HasLogLine("kept for the next viewer"));
    ASSERT_TRUE(Pump({&third}, true, [&]() { return third.Frames().size() >= 3; }));
    for (const ProfilerFrame& frame : third.Frames())
    {
        EXPECT_FALSE(frame.HasRange("dropped with the viewer"));
        ExpectWellFormed(frame);
    }
    EXPECT_FALSE(third.Frames()[1].HasLogLine("kept for the next viewer"));
}

TEST_F(ProfilerTest, RoleChoosesThePortAndOnlyTheServerAnswersDiscovery)
{
    struct Case
    {
        int role;
        unsigned short port;
        bool answersDiscovery;
    };
    const Case cases[] = {
        {0, 20607, true}, {1, 20607, false}, {2, 20608, false}, {3, 20609, false}, {4, 20609, false},
    };
    std::string expectedName = Platform::GetLocalMachineNetworkName().substr(0, 128);
    expectedName.resize(128, '\0');

    for (const Case& c : cases)
    {
        SCOPED_TRACE("role " + std::to_string(c.role));
        Start(static_cast<SystemRole>(c.role));
        {
            ProfilerViewer viewer;
            ASSERT_TRUE(ConnectViewer(viewer, c.port));
        }
        if (c.answersDiscovery)
        {
            const std::string answer = PingDiscovery(std::chrono::milliseconds(10000));
            ASSERT_EQ(129u, answer.size());
            EXPECT_EQ(expectedName, answer.substr(0, 128));
            EXPECT_EQ(0, answer[128]);
        }
        else
        {
            // The viewer's connection is the marker: the profiler asks its network thread
            // for the discovery port, when it asks at all, before the viewer's port. Once
            // the viewer is connected, a discovery port still free was never taken, and
            // nothing there can answer a ping.
            EXPECT_TRUE(IsUdpPortFree(kDiscoveryPort)) << "something listens for discovery pings";
        }
        Stop();
    }
}

// Writing an overlong text logs an error, which comes back to the profiler's own log
// list while the frame is being built.
TEST_F(ProfilerTest, OverlongTextsAreCutAndTheFrameStillGoesOut)
{
    Start(SystemRole::PrimaryClient);
    ProfilerViewer viewer;
    ASSERT_TRUE(ConnectViewer(viewer, 20608));

    Log::Info(std::string(70000, 'x').c_str());
    Profile::BeginRange(std::string(70000, 'r'));
    Profile::EndRange();
    ProfilerFrame frame = UpdateAndReceive(viewer);
    EXPECT_TRUE(frame.HasLogLine(std::string(65535, 'x')));
    EXPECT_FALSE(frame.HasLogLine(std::string(65536, 'x')));
    const ProfiledThread* host = frame.FindThread(Platform::GetThreadID());
    ASSERT_NE(nullptr, host);
    EXPECT_LE(0, host->IndexOf(std::string(65535, 'r')));

    // The reports of the cuts go out with the next frame.
    frame = UpdateAndReceive(viewer);
    int errors = 0;
    for (const Korvix::Test::ProfiledLogLine& line : frame.logLines)
    {
        errors += line.severity == static_cast<uint8_t>(LogSeverity::Error) ? 1 : 0;
    }
    EXPECT_EQ(2, errors);
    EXPECT_EQ(0, viewer.MalformedCount());
}

// Records from several threads while frames are cut and sent: every frame stays
// well formed, whatever point of a thread's work it was cut at.
TEST_F(ProfilerTest, ManyThreadsRecordWhileFramesAreSent)
{
    Start(SystemRole::PrimaryClient);
    ProfilerViewer viewer;
    ASSERT_TRUE(ConnectViewer(viewer, 20608));

    std::atomic<bool> stop(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
    {
        threads.emplace_back([&stop]() {
            for (int i = 0; !stop; ++i)
            {
                ScopedProfile work("work");
                {
                    ScopedProfile inner("inner");
                }
                if (i % 64 == 0)
                {
                    ref_ptr<ProfileManager> profiler = GetProfileManager();
                    profiler->Log(LogSeverity::Info, "worker line");
                }
                std::this_thread::yield();
            }
        });
    }
    const size_t received = viewer.Frames().size();
    const bool enough = Pump({&viewer}, true, [&]() { return viewer.Frames().size() >= received + 30; });
    stop = true;
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    ASSERT_TRUE(enough);

    EXPECT_EQ(0, viewer.MalformedCount());
    bool sawWork = false;
    bool sawLine = false;
    for (const ProfilerFrame& frame : viewer.Frames())
    {
        ExpectWellFormed(frame);
        sawWork = sawWork || frame.HasRange("work");
        sawLine = sawLine || frame.HasLogLine("worker line");
    }
    EXPECT_TRUE(sawWork);
    EXPECT_TRUE(sawLine);
}

TEST(ProfilerInstanceTest, SecondProfilerIsRefusedAndTheFirstStays)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<ProfileManagerImpl> first(new ProfileManagerImpl(ref_ptr<XSocketManager>(), SystemRole::PrimaryClient));
    EXPECT_TRUE(log.Writer().Contains("Failed to start listening for incoming profiler connections.  This usually "
                                      "means another app is already using the port"));
    ref_ptr<ProfileManagerImpl> second(new ProfileManagerImpl(ref_ptr<XSocketManager>(), SystemRole::PrimaryClient));
    EXPECT_EQ(1u, log.Writer().Count("A profiler already exists", static_cast<int>(LogSeverity::Error)));
    EXPECT_EQ(first, ProfileManagerImpl::GetInstance());
    EXPECT_EQ(first.get(), GetProfileManager().get());
    {
        // An owner holding the interface finds the per-frame side through reflection.
        const ref_ptr<ProfileManager> asInterface = GetProfileManager();
        EXPECT_EQ("ProfileManagerImpl", asInterface->GetTypeInfo().GetName());
        EXPECT_EQ(static_cast<IUpdateable*>(first.get()), reflection_cast<IUpdateable>(asInterface));
    }

    second = nullptr;
    EXPECT_EQ(first, ProfileManagerImpl::GetInstance());
    first = nullptr;
    EXPECT_FALSE(ProfileManagerImpl::GetInstance());
    EXPECT_FALSE(GetProfileManager());
}

// Threads look the profiler up while it is created and destroyed again and again: none
// may reach one whose destruction has begun.
TEST(ProfilerInstanceTest, LookupsRaceWithCreationAndDestruction)
{
    std::atomic<bool> stop(false);
    std::atomic<int> running(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
    {
        threads.emplace_back([&stop, &running]() {
            ++running;
            while (!stop)
            {
                ScopedProfile range("racing");
                ref_ptr<ProfileManager> profiler = GetProfileManager();
                if (profiler)
                {
                    profiler->Log(LogSeverity::Info, "racing line");
                }
                std::this_thread::yield();
            }
        });
    }
    while (running < 3)
    {
        std::this_thread::yield();
    }
    for (int i = 0; i < 200; ++i)
    {
        ref_ptr<ProfileManagerImpl> profiler(
            new ProfileManagerImpl(ref_ptr<XSocketManager>(), SystemRole::SecondaryClient));
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_FALSE(ProfileManagerImpl::GetInstance());
}

} // namespace
} // namespace Korvix
