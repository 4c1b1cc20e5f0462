/*
 * Turns a profiler's messages into frames that a test can search. Connect opens a loopback socket
 * and registers the viewer as its listener; while the test pumps the manager, ParseProfilerFrame
 * reads each message, which then lands in m_frames or adds to the malformed count. An access key
 * is stored on the socket manager, so it has to be set before the Connect it is meant for.
 */
#include "Support/ProfilerViewer.h"

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Public/MessageTypes.h"

namespace Korvix
{
namespace Test
{

int ProfiledThread::IndexOf(const std::string& name) const
{
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        if (ranges[i].name == name)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const ProfiledThread* ProfilerFrame::FindThread(uint64_t threadID) const
{
    for (const ProfiledThread& thread : threads)
    {
        if (thread.threadID == threadID)
        {
            return &thread;
        }
    }
    return nullptr;
}

bool ProfilerFrame::HasRange(const std::string& name) const
{
    for (const ProfiledThread& thread : threads)
    {
        if (thread.IndexOf(name) >= 0)
        {
            return true;
        }
    }
    return false;
}

// An empty fragment matches as soon as the frame holds one log line.
bool ProfilerFrame::HasLogLine(const std::string& fragment) const
{
    for (const ProfiledLogLine& line : logLines)
    {
        if (line.text.find(fragment) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// Checks each count against the bytes left before sizing a vector from it, so a corrupt count
// cannot trigger a huge allocation. On false the frame may be partly filled; OnMessageReceived
// then discards it.
bool ParseProfilerFrame(const unsigned char* data, unsigned int size, ProfilerFrame& frame)
{
    NetworkInMessageImpl in(data, size);
    if (in.ReadByte() != MessageID::ProfilerStream)
    {
        return false;
    }
    // Smallest thread block: ID and range count; smallest range: empty name, three numbers.
    const int threadCount = in.ReadInt32();
    // With 100 bytes left, 8 threads pass (96 bytes) and 9 are refused (108). The product is
    // 64-bit because a large count times 12 would wrap in 32 bits.
    if (in.HasFailed() || threadCount < 0 || static_cast<uint64_t>(threadCount) * 12u > in.GetUnreadBitsCount() / 8u)
    {
        return false;
    }
    frame.threads.resize(static_cast<size_t>(threadCount));
    for (ProfiledThread& thread : frame.threads)
    {
        thread.threadID = in.ReadUInt64();
        const unsigned int rangeCount = in.ReadUInt32();
        // Divides instead of multiplying, so no count can overflow: 440 unread bits (55 bytes)
        // allow at most 2 ranges of 22 bytes.
        if (in.HasFailed() || rangeCount > in.GetUnreadBitsCount() / (22u * 8u))
        {
            return false;
        }
        thread.ranges.resize(rangeCount);
        for (ProfiledRange& range : thread.ranges)
        {
            // Reads in this loop are not checked one by one; the HasFailed test of the next thread
            // or of the log count covers them.
            range.name = in.ReadStdString();
            range.start = in.ReadUInt64();
            range.duration = in.ReadUInt64();
            range.parent = in.ReadInt32();
        }
    }
    const unsigned int logCount = in.ReadUInt32();
    if (in.HasFailed() || logCount > in.GetUnreadBitsCount() / (3u * 8u))
    {
        return false;
    }
    frame.logLines.resize(logCount);
    for (ProfiledLogLine& line : frame.logLines)
    {
        line.severity = in.ReadByte();
        line.text = in.ReadStdString();
    }
    return !in.HasFailed() && in.GetUnreadBitsCount() == 0;
}

ProfilerViewer::ProfilerViewer()
    : m_manager(XSocketManager::Create()), m_failed(false), m_disconnected(false), m_malformed(0)
{
}

ProfilerViewer::~ProfilerViewer()
{
    Disconnect();
}

void ProfilerViewer::Connect(unsigned short port)
{
    // Drops the earlier socket before the flags are reset for the new attempt. Frames and the
    // malformed count carry over from one connection to the next.
    Disconnect();
    m_failed = false;
    m_disconnected = false;
    m_socket = m_manager->OpenConnection("127.0.0.1", port);
    m_receipt = m_socket->RegisterListener(this);
}

void ProfilerViewer::Disconnect()
{
    m_receipt = nullptr;
    m_socket = nullptr;
}

void ProfilerViewer::OnConnected(const ref_ptr<XSocket>& socket) {}

void ProfilerViewer::OnConnectionFailed(const ref_ptr<XSocket>& socket, FailureReason reason)
{
    m_failed = true;
    m_failureReason = reason;
}

void ProfilerViewer::SetAccessKey(const AccessKey& key)
{
    XSocketManagerImpl* manager = reflection_cast<XSocketManagerImpl>(m_manager);
    if (manager != nullptr)
    {
        manager->SetAccessKey(key);
    }
}

void ProfilerViewer::OnDisconnected(const ref_ptr<XSocket>& socket)
{
    m_disconnected = true;
}

void ProfilerViewer::OnMessageReceived(const ref_ptr<XSocket>& socket, const unsigned char* data, unsigned int size)
{
    ProfilerFrame frame;
    if (ParseProfilerFrame(data, size, frame))
    {
        // Growing m_frames can move its elements, so a pointer from FindFrame holds only until the
        // next frame is stored.
        m_frames.push_back(std::move(frame));
    }
    else
    {
        ++m_malformed;
    }
}

void ProfilerViewer::OnMessageReceivedAsync(const ref_ptr<XSocket>& socket, const unsigned char* data,
                                            unsigned int size)
{
}

} // namespace Test
} // namespace Korvix
