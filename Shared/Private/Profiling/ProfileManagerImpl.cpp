#include "Private/Profiling/ProfileManagerImpl.h"

#include <utility>

#include "Private/Foundation/InstanceSlot.h"
#include "Private/Foundation/TraceSink.h"
#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Utils/Platform.h"
#include "Public/Assert.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

KVX_REFLECTION_DEFINE(ProfileManager);
KVX_REFLECTION_DEFINE(ProfileManagerImpl, ProfileManager, IUpdateable);

// ---------------------------------------------------------------------------------------

ProfileEntry::ProfileEntry() : m_startTime(), m_endTime(), m_parent(-1) {}

ProfileEntry::ProfileEntry(const std::string& name, int parent)
    : m_name(name), m_startTime(), m_endTime(), m_parent(parent)
{
}

int64_t ProfileEntry::GetStartTime() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(m_startTime.time_since_epoch()).count();
}

int64_t ProfileEntry::GetDuration() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(m_endTime - m_startTime).count();
}

// ---------------------------------------------------------------------------------------

namespace
{
InstanceSlot<ProfileManagerImpl>& ProcessProfiler()
{
    return InstanceSlot<ProfileManagerImpl>::Forever();
}

// Hands the process's log lines and ranges to whichever profiler is registered when
// they come. Installed with the first profiler and never destroyed, so that a thread
// still inside it after that profiler is gone finds no profiler instead of freed memory.
class ProfilerTraceSink : public TraceSink
{
public:
    void OnLogLine(LogSeverity severity, const std::string& line) override
    {
        ref_ptr<ProfileManagerImpl> profiler = ProcessProfiler().Get();
        if (profiler)
        {
            profiler->Log(severity, line);
        }
    }

    void OnBeginRange(const std::string& name) override
    {
        ref_ptr<ProfileManagerImpl> profiler = ProcessProfiler().Get();
        if (profiler)
        {
            profiler->BeginRange(name);
        }
    }

    void OnEndRange() override
    {
        ref_ptr<ProfileManagerImpl> profiler = ProcessProfiler().Get();
        if (profiler)
        {
            profiler->EndRange();
        }
    }
};

void InstallProfilerTraceSink()
{
    static ProfilerTraceSink* s_sink = new ProfilerTraceSink();
    TraceSink::Install(s_sink);
}
} // namespace

unsigned short ProfileManagerImpl::GetListeningPort(SystemRole role)
{
    switch (static_cast<uint8_t>(role))
    {
    case 0:
    case 1:
        return kRole01Port;
    case 2:
        return kRole2Port;
    default:
        return kRole3Port;
    }
}

ProfileManagerImpl::ProfileManagerImpl(const ref_ptr<XSocketManager>& socketManager, SystemRole role)
    : m_socketManager(socketManager), m_connected(0), m_registered(false)
{
    // Taking the place at once settles two constructions racing for it. Nobody can reach
    // the half-built profiler through it: a lookup adds a reference only to an object
    // whose count is above zero, and the count stays zero until the owner holds the new
    // profiler.
    m_registered = ProcessProfiler().Claim(this);
    if (!m_registered)
    {
        // A second profiler would fight the first for its port and its place as the
        // process's instance; it stays inert instead.
        KVX_LOG_ERROR("A profiler already exists in this process; the new one is not started");
        return;
    }
    InstallProfilerTraceSink();

    ref_ptr_ts<NetworkMessagePool> pool(new NetworkMessagePool(kMessagePoolSize));
    m_viewerConnection = new NetworkConnectionImpl(pool);
    m_viewerConnection->AddListener(MessageID::ProfilerStream, this);

    if (m_socketManager)
    {
        if (static_cast<uint8_t>(role) == 0)
        {
            m_discoveryReceipt = m_socketManager->AcceptDiscoveryPings(kDiscoveryPort, role);
        }
        m_listenReceipt = m_socketManager->AcceptConnections(GetListeningPort(role), 1, this);
    }
    if (!m_listenReceipt)
    {
        KVX_LOG_WARNING("Failed to start listening for incoming profiler connections.  This usually means another "
                        "app is already using the port");
    }
}

ProfileManagerImpl::~ProfileManagerImpl()
{
    if (m_registered)
    {
        const bool released = ProcessProfiler().Release(this);
        KVX_ASSERT(released);
    }

    m_discoveryReceipt = nullptr;
    m_listenReceipt = nullptr;
    if (m_viewerConnection)
    {
        m_viewerConnection->RemoveListener(MessageID::ProfilerStream, this);
        m_viewerConnection = nullptr;
    }
    m_socketManager = nullptr;
    m_logEntries.clear();
    m_threadTable.clear();
}

ref_ptr<ProfileManagerImpl> ProfileManagerImpl::GetInstance()
{
    return ProcessProfiler().Get();
}

ref_ptr<ProfileManager> GetProfileManager()
{
    return ProfileManagerImpl::GetInstance();
}

ref_ptr<ProfileManagerImpl::ThreadInfo> ProfileManagerImpl::GetLocalThreadInfo()
{
    const uint64_t threadID = Platform::GetThreadID();
    ScopedLock lock(m_threadTableMutex);
    ref_ptr<ThreadInfo>& info = m_threadTable[threadID];
    if (!info)
    {
        info = new ThreadInfo(threadID);
    }
    return info;
}

void ProfileManagerImpl::BeginRange(const std::string& name)
{
    if (!IsViewerConnected())
    {
        return;
    }
    ref_ptr<ThreadInfo> info = GetLocalThreadInfo();
    ScopedLock lock(info->m_mutex);
    // The parent is read under the lock: Update or a disconnection may empty the list at
    // any moment, and a parent read before that would point past its end.
    info->m_ranges.emplace_back(name, info->m_currentIndex);
    info->m_ranges.back().Start();
    info->m_currentIndex = static_cast<int32_t>(info->m_ranges.size()) - 1;
}

void ProfileManagerImpl::EndRange()
{
    if (!IsViewerConnected())
    {
        return;
    }
    ref_ptr<ThreadInfo> info = GetLocalThreadInfo();
    ScopedLock lock(info->m_mutex);
    if (info->m_currentIndex < 0)
    {
        return;
    }
    ProfileEntry& entry = info->m_ranges[static_cast<size_t>(info->m_currentIndex)];
    entry.End();
    info->m_currentIndex = entry.GetParent();
}

void ProfileManagerImpl::Log(LogSeverity severity, const std::string& text)
{
    if (!IsViewerConnected())
    {
        return;
    }
    ScopedLock lock(m_logMutex);
    m_logEntries.push_back(LogEntry{severity, text});
}

void ProfileManagerImpl::OnNewConnection(const ref_ptr<XSocket>& socket)
{
    if (m_viewerConnection)
    {
        m_viewerConnection->SetSocket(socket);
    }
}

void ProfileManagerImpl::OnConnected(const ref_ptr<NetworkConnection>& connection)
{
    m_connected.store(1, std::memory_order_release);
}

void ProfileManagerImpl::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    m_connected.store(0, std::memory_order_release);

    // Open ranges are dropped; the log lines wait for the next viewer.
    ScopedLock tableLock(m_threadTableMutex);
    for (ThreadTable::value_type& item : m_threadTable)
    {
        ThreadInfo& info = *item.second;
        ScopedLock lock(info.m_mutex);
        info.m_ranges.clear();
        info.m_currentIndex = -1;
    }
}

void ProfileManagerImpl::Update()
{
    if (!IsViewerConnected())
    {
        return;
    }
    ref_ptr<NetworkOutMessage> message = m_viewerConnection->CreateMessage(MessageID::ProfilerStream);

    // Closes the "Profile Frame" range that the previous Update opened.
    EndRange();

    ProfileEntry sendEntry("Send Profiling Data", 0);
    sendEntry.Start();

    // Take what was recorded out of the shared state first and write it afterwards, with
    // no profiler lock held: writing may log (a text too long for its field), and that
    // line comes back here through Log.
    ThreadTable threads;
    {
        ScopedLock lock(m_threadTableMutex);
        threads.swap(m_threadTable);
    }
    std::vector<std::pair<uint64_t, std::vector<ProfileEntry>>> blocks;
    blocks.reserve(threads.size());
    for (ThreadTable::value_type& item : threads)
    {
        ThreadInfo& info = *item.second;
        ScopedLock lock(info.m_mutex);
        blocks.emplace_back(info.m_threadID, std::move(info.m_ranges));
        info.m_ranges.clear();
        info.m_currentIndex = -1;
    }
    threads.clear();

    std::vector<LogEntry> logEntries;
    {
        ScopedLock lock(m_logMutex);
        logEntries.swap(m_logEntries);
    }

    message->Write(static_cast<int>(blocks.size()));
    for (const std::pair<uint64_t, std::vector<ProfileEntry>>& block : blocks)
    {
        message->Write(static_cast<unsigned long long>(block.first));
        message->Write(static_cast<unsigned int>(block.second.size()));
        for (const ProfileEntry& entry : block.second)
        {
            message->Write(entry.GetName());
            message->Write(static_cast<unsigned long long>(entry.GetStartTime()));
            message->Write(static_cast<unsigned long long>(entry.GetDuration()));
            message->Write(static_cast<int>(entry.GetParent()));
        }
    }
    message->Write(static_cast<unsigned int>(logEntries.size()));
    for (const LogEntry& entry : logEntries)
    {
        message->Write(static_cast<unsigned char>(entry.m_severity));
        message->Write(entry.m_text);
    }

    BeginRange("Profile Frame");

    m_viewerConnection->Send(message, MessagePriority::Low, MessageReliability::ReliableOrdered,
                             MessageChannel::Profiler, true);

    // The time spent here goes out with the next frame, under its "Profile Frame".
    sendEntry.End();
    ref_ptr<ThreadInfo> info = GetLocalThreadInfo();
    ScopedLock lock(info->m_mutex);
    if (!info->m_ranges.empty())
    {
        info->m_ranges.push_back(std::move(sendEntry));
    }
}

} // namespace Korvix
