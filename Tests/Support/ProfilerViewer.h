#pragma once

// A minimal profiler viewer for tests: connects to a profiler's port with a socket
// manager of its own (no handshake), and parses every ProfilerStream message (148) it
// receives into a frame.

#include <cstdint>
#include <string>
#include <vector>

#include "Public/Receipt.h"
#include "Public/XSocket.h"
#include "Public/XSocketListener.h"
#include "Public/XSocketManager.h"

namespace Korvix
{
class AccessKey;

namespace Test
{

struct ProfiledRange
{
    std::string name;
    uint64_t start;
    uint64_t duration; // for a range still open when sent: the start negated
    int32_t parent;
};

struct ProfiledThread
{
    uint64_t threadID;
    std::vector<ProfiledRange> ranges;

    // Index of the first range with that name, or -1.
    int IndexOf(const std::string& name) const;
};

struct ProfiledLogLine
{
    uint8_t severity;
    std::string text;
};

struct ProfilerFrame
{
    std::vector<ProfiledThread> threads;
    std::vector<ProfiledLogLine> logLines;

    const ProfiledThread* FindThread(uint64_t threadID) const;
    // True when some thread has a range of that name.
    bool HasRange(const std::string& name) const;
    // True when some log line contains the fragment.
    bool HasLogLine(const std::string& fragment) const;
};

// Parses one whole message, identifier byte first. False when it is not a 148 message,
// is cut short, or has bytes left over.
bool ParseProfilerFrame(const unsigned char* data, unsigned int size, ProfilerFrame& frame);

// Everything runs on the thread that pumps Manager().
class ProfilerViewer : public XSocketListener
{
public:
    ProfilerViewer();
    ~ProfilerViewer();
    ProfilerViewer(const ProfilerViewer&) = delete;
    ProfilerViewer& operator=(const ProfilerViewer&) = delete;

    void Connect(unsigned short port);
    // Closes the connection (the profiler is told) and forgets the socket.
    void Disconnect();

    // The viewer's socket manager, to be pumped by the test.
    XSocketManager* Manager() const { return m_manager.get(); }

    bool IsConnected() const { return m_socket && m_socket->IsConnected(); }
    bool HasFailed() const { return m_failed; }
    // Why the last attempt failed; meaningful once HasFailed.
    FailureReason GetFailureReason() const { return m_failureReason; }
    // The access key of the connections made from now on (unset for none).
    void SetAccessKey(const AccessKey& key);
    bool WasDisconnected() const { return m_disconnected; }
    const std::vector<ProfilerFrame>& Frames() const { return m_frames; }
    // Messages that did not parse as a frame.
    int MalformedCount() const { return m_malformed; }

    // The first received frame for which `predicate` holds, or null.
    template <typename Predicate>
    const ProfilerFrame* FindFrame(Predicate predicate) const
    {
        for (const ProfilerFrame& frame : m_frames)
        {
            if (predicate(frame))
            {
                return &frame;
            }
        }
        return nullptr;
    }

    // XSocketListener
    void OnConnected(const ref_ptr<XSocket>& socket) override;
    void OnConnectionFailed(const ref_ptr<XSocket>& socket, FailureReason reason) override;
    void OnDisconnected(const ref_ptr<XSocket>& socket) override;
    void OnMessageReceived(const ref_ptr<XSocket>& socket, const unsigned char* data, unsigned int size) override;
    void OnMessageReceivedAsync(const ref_ptr<XSocket>& socket, const unsigned char* data,
                                unsigned int size) override;

private:
    ref_ptr<XSocketManager> m_manager;
    ref_ptr<XSocket> m_socket;
    ref_ptr<Receipt> m_receipt;
    bool m_failed;
    FailureReason m_failureReason = Other;
    bool m_disconnected;
    int m_malformed;
    std::vector<ProfilerFrame> m_frames;
};

} // namespace Test
} // namespace Korvix
