/*
 * Tracks sockets still in their handshake, limiting how many one address may have open and how
 * long each may take. Start files an entry and counts it under its address; Take and CloseOverdue
 * both remove entries through Forget, which keeps the entries and the counts in step. Clear
 * empties both tables at once.
 */
#include "Private/Transport/PendingHandshakes.h"

#include <vector>

#include "Public/Log.h"

namespace Korvix
{

constexpr std::chrono::milliseconds PendingHandshakes::kDeadline;

PendingHandshakes::PendingHandshakes(const std::string& owner) : m_owner(owner) {}

PendingHandshakes::~PendingHandshakes()
{
    Clear();
}

bool PendingHandshakes::Start(const ref_ptr<XSocket>& socket, const ref_ptr<HandshakeLogic>& logic,
                              const NetworkHandshake::CompletionCallback& callback)
{
    const std::string& address = socket->GetRemoteSystemName();
    size_t& open = m_perAddress[address];
    if (open >= kMaxPerAddress)
    {
        KVX_LOG_WARNING("%s: refused a connection from %s: %u of its connections are already in the handshake",
                        m_owner.c_str(), address.c_str(), static_cast<unsigned int>(open));
        // On refusal nothing is filed and the callback is not called; the return value is the sole
        // signal.
        return false;
    }
    ++open;

    // Filed before the handshake starts, in case it ends inside its constructor and its
    // callback takes the entry out.
    const unsigned long long socketID = socket->GetID();
    Entry& filed = m_entries[socketID];
    filed.m_address = address;
    filed.m_deadline = Clock::now() + kDeadline;
    ref_ptr<NetworkHandshake> handshake(new NetworkHandshake(socket, logic, callback));
    // Look the entry up again instead of using `filed`: if the callback has already called Take,
    // the entry is erased and that reference dangles.
    std::map<unsigned long long, Entry>::iterator it = m_entries.find(socketID);
    if (it != m_entries.end())
    {
        it->second.m_handshake = handshake;
    }
    return true;
}

ref_ptr<NetworkHandshake> PendingHandshakes::Take(unsigned long long socketID)
{
    std::map<unsigned long long, Entry>::iterator it = m_entries.find(socketID);
    if (it == m_entries.end())
    {
        return nullptr;
    }
    // This copy keeps the handshake alive once Forget erases the entry. It is null if Take runs
    // before Start has stored the handshake.
    const ref_ptr<NetworkHandshake> handshake = it->second.m_handshake;
    Forget(it);
    return handshake;
}

void PendingHandshakes::CloseOverdue(Clock::time_point now)
{
    // Dropped after the walk: dropping a handshake closes its socket.
    std::vector<ref_ptr<NetworkHandshake>> overdue;
    for (std::map<unsigned long long, Entry>::iterator it = m_entries.begin(); it != m_entries.end();)
    {
        // A deadline equal to `now` counts as overdue.
        if (it->second.m_deadline > now)
        {
            ++it;
            continue;
        }
        KVX_LOG_WARNING("%s: closing a connection from %s that did not complete its handshake within %lld s",
                        m_owner.c_str(), it->second.m_address.c_str(),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count()));
        overdue.push_back(it->second.m_handshake);
        // Step ahead first, since Forget invalidates `it`; erasing from a map leaves other
        // iterators valid.
        std::map<unsigned long long, Entry>::iterator next = std::next(it);
        Forget(it);
        it = next;
    }
    overdue.clear();
}

bool PendingHandshakes::GetNextDeadline(Clock::time_point& deadline) const
{
    bool found = false;
    for (const std::pair<const unsigned long long, Entry>& entry : m_entries)
    {
        // Entries are ordered by socket ID, not by deadline, so all are compared. With no entries,
        // `deadline` stays untouched and the result is false.
        if (!found || entry.second.m_deadline < deadline)
        {
            deadline = entry.second.m_deadline;
            found = true;
        }
    }
    return found;
}

void PendingHandshakes::Clear()
{
    std::map<unsigned long long, Entry> entries;
    // Both tables are empty before any handshake is dropped, so code that runs during the drop
    // cannot meet half-cleared entries.
    entries.swap(m_entries);
    m_perAddress.clear();
    entries.clear();
}

void PendingHandshakes::Forget(std::map<unsigned long long, Entry>::iterator it)
{
    std::unordered_map<std::string, size_t>::iterator count = m_perAddress.find(it->second.m_address);
    // An address leaves the table with its last entry: 2 becomes 1 and stays, 1 becomes 0 and is
    // erased. This must precede erasing the entry, which holds the address.
    if (count != m_perAddress.end() && --count->second == 0)
    {
        m_perAddress.erase(count);
    }
    m_entries.erase(it);
}

} // namespace Korvix
