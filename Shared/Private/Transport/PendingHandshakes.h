#pragma once

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>

#include "Public/NetworkHandshake.h"
#include "Public/XSocket.h"

namespace Korvix
{

// The connections of one listening port that are still in the connection handshake.
//
// A remote that connects and answers the transport's pings but never sends its handshake
// would hold a connection slot for as long as it likes, and enough of them deny the port
// to everyone. So each handshake has kDeadline to complete, and one source address may
// have at most kMaxPerAddress handshakes open on the port at once; a further connection
// from it is refused as it arrives. Every closure and refusal is one log line.
//
// Dropping a handshake drops its socket, which closes the connection. Host thread only
// (the thread that drives the port's socket manager).
class PendingHandshakes
{
public:
    typedef std::chrono::steady_clock Clock;

    static constexpr size_t kMaxPerAddress = 64;
    static constexpr std::chrono::milliseconds kDeadline{10000};

    // `owner` names the port in log lines ("Session list", "Session Default", ...).
    explicit PendingHandshakes(const std::string& owner);
    ~PendingHandshakes();

    PendingHandshakes(const PendingHandshakes&) = delete;
    PendingHandshakes& operator=(const PendingHandshakes&) = delete;

    // Starts the handshake on a newly accepted socket and keeps it, unless the socket's
    // address already has kMaxPerAddress handshakes open: then the socket is refused (the
    // caller drops it, which closes it) and false is returned.
    bool Start(const ref_ptr<XSocket>& socket, const ref_ptr<HandshakeLogic>& logic,
               const NetworkHandshake::CompletionCallback& callback);

    // Takes the handshake of a socket out of the table, for its completion callback to
    // hold while it runs; null when the table no longer has it.
    ref_ptr<NetworkHandshake> Take(unsigned long long socketID);

    // Closes every handshake whose deadline has passed.
    void CloseOverdue(Clock::time_point now);

    // The earliest deadline of the open handshakes; false when there are none.
    bool GetNextDeadline(Clock::time_point& deadline) const;

    size_t GetCount() const { return m_entries.size(); }

    // Closes every open handshake, silently.
    void Clear();

private:
    struct Entry
    {
        ref_ptr<NetworkHandshake> m_handshake;
        std::string m_address;
        Clock::time_point m_deadline;
    };

    void Forget(std::map<unsigned long long, Entry>::iterator it);

    std::string m_owner;
    // By socket ID. At most a port's connection limit, so a walk over all is cheap.
    std::map<unsigned long long, Entry> m_entries;
    std::unordered_map<std::string, size_t> m_perAddress;
};

} // namespace Korvix
