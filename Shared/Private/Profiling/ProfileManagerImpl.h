#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Public/Utils/Mutex.h"
#include "Public/IUpdateable.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/ProfileManager.h"
#include "Public/Receipt.h"
#include "Public/SystemRole.h"
#include "Public/XSocketListener.h"
#include "Public/XSocketManager.h"

namespace Korvix
{

// One profiled range on the process's monotonic clock. Both times stay at the clock's
// epoch (zero) until set, so a range that is still open has an end of zero.
class ProfileEntry
{
public:
    typedef std::chrono::steady_clock Clock;

    ProfileEntry();
    ProfileEntry(const std::string& name, int parent);

    void Start() { m_startTime = GetTimeNow(); }
    void End() { m_endTime = GetTimeNow(); }
    static Clock::time_point GetTimeNow() { return Clock::now(); }

    const std::string& GetName() const { return m_name; }
    int GetParent() const { return m_parent; }
    // Nanoseconds since the clock's epoch.
    int64_t GetStartTime() const;
    // End minus start in nanoseconds; for an open range, the start time negated.
    int64_t GetDuration() const;

private:
    std::string m_name;
    Clock::time_point m_startTime;
    Clock::time_point m_endTime;
    int32_t m_parent;
};

// The process profiler. It listens for one profiler viewer on the port of its role
// (20607 for roles 0 and 1, 20608 for 2, 20609 for 3 and above); a role-0 profiler also
// makes the socket manager answer discovery pings on 20605, which is what makes a session
// server visible on the local network.
//
// While a viewer is connected, ranges and log lines from every thread are recorded, and
// each Update sends everything recorded since the previous one as one ProfilerStream
// message (148) and starts afresh:
//   [148][thread count: int32]
//     per thread, ascending thread ID: [thread ID: uint64][range count: uint32]
//       per range, in opening order: [name: string][start ns: uint64][duration ns: uint64]
//                                    [parent index: int32, -1 at top level]
//   [log count: uint32] per line: [severity: uint8][text: string]
// Without a viewer every recording call returns after one test of the connected flag.
//
// Update, the socket callbacks and the connection callbacks run on the owner's thread,
// the one that drives the socket manager. Recording may happen on any thread.
class ProfileManagerImpl : public ProfileManager,
                           public IncomingXSocketListener,
                           public NetworkConnectionListener,
                           public IUpdateable
{
public:
    KVX_REFLECTION_DECLARE(ProfileManagerImpl)

    static const unsigned short kDiscoveryPort = 20605;
    static const unsigned short kRole01Port = 20607;
    static const unsigned short kRole2Port = 20608;
    static const unsigned short kRole3Port = 20609;
    static const unsigned int kMessagePoolSize = 50;

    // Registers the profiler as the process's instance and starts listening for a viewer.
    // Without a socket manager nothing listens and no viewer can connect. While another
    // profiler is registered, this one is refused: it logs an error, does not register
    // and does not listen.
    ProfileManagerImpl(const ref_ptr<XSocketManager>& socketManager, SystemRole role);
    ~ProfileManagerImpl() override;

    // The process profiler, or null. Never one whose destruction has begun.
    static ref_ptr<ProfileManagerImpl> GetInstance();

    // The viewer's port for a role.
    static unsigned short GetListeningPort(SystemRole role);

    // ProfileManager
    void BeginRange(const std::string& name) override;
    void EndRange() override;
    void Log(LogSeverity severity, const std::string& text) override;

    // IUpdateable: sends one frame to a connected viewer.
    void Update() override;

    // A viewer is connected: the owner should update at least every kFrameIntervalMS.
    bool IsViewerConnected() const { return m_connected.load(std::memory_order_acquire) != 0; }
    static const unsigned int kFrameIntervalMS = 10;

    // IncomingXSocketListener
    void OnNewConnection(const ref_ptr<XSocket>& socket) override;

    // NetworkConnectionListener; whatever the viewer sends is ignored.
    void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;

private:
    class ThreadInfo : public AtomicRefCounted
    {
    public:
        explicit ThreadInfo(uint64_t threadID) : m_threadID(threadID), m_currentIndex(-1) {}

        // Guarded by m_mutex.
        std::vector<ProfileEntry> m_ranges;
        Mutex m_mutex;
        const uint64_t m_threadID;
        // Position of the innermost open range, or -1. Guarded by m_mutex.
        int32_t m_currentIndex;
    };

    struct LogEntry
    {
        LogSeverity m_severity;
        std::string m_text;
    };

    typedef std::map<uint64_t, ref_ptr<ThreadInfo>> ThreadTable;

    ref_ptr<ThreadInfo> GetLocalThreadInfo();

    ThreadTable m_threadTable;
    Mutex m_threadTableMutex;
    std::vector<LogEntry> m_logEntries;
    Mutex m_logMutex;
    ref_ptr<XSocketManager> m_socketManager;
    ref_ptr<NetworkConnection> m_viewerConnection;
    ref_ptr<Receipt> m_listenReceipt;
    ref_ptr<Receipt> m_discoveryReceipt;
    // Read on every thread without a lock; written on the owner's thread only.
    std::atomic<int32_t> m_connected;
    // False for a profiler refused because another one was registered.
    bool m_registered;
};

} // namespace Korvix
