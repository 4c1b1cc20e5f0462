#pragma once

// The listeners of one connection, one list per message identifier. Every connection kind
// (socket, tunnel, in-memory pair) files its listeners the same way, so that a listener
// hears the same events whichever connection it is registered on.
//
// Listeners registered under an identifier below MessageID::ConnectionEvents (the
// reliable-UDP layer's own identifiers, which never reach a listener as messages) are filed
// under ConnectionEvents. A connection event is told to every list, so a listener
// registered under two identifiers hears it twice.
//
// Lists are made on first registration and never erased, so iterators over the table
// survive listeners that add lists while they are told.
//
// Not synchronised: the owner uses a table on one thread or under a lock of its own.

#include <map>
#include <vector>

#include "Public/ListenerList.h"
#include "Public/MessageTypes.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"

namespace Korvix
{

class ConnectionListenerTable
{
public:
    typedef ListenerList<NetworkConnectionListener> List;
    typedef void (NetworkConnectionListener::*ConnectionEvent)(const ref_ptr<NetworkConnection>&);

    // The identifier a registration under messageType is filed under.
    static unsigned char KeyFor(unsigned char messageType)
    {
        return messageType < MessageID::ConnectionEvents ? static_cast<unsigned char>(MessageID::ConnectionEvents)
                                                         : messageType;
    }

    // Listeners still registered are let go with the connection (a managed one may then
    // be released).
    ~ConnectionListenerTable()
    {
        for (ListMap::value_type& entry : m_lists)
        {
            entry.second->RemoveAllListeners();
        }
    }

    ConnectionListenerTable() {}
    ConnectionListenerTable(const ConnectionListenerTable&) = delete;
    ConnectionListenerTable& operator=(const ConnectionListenerTable&) = delete;

    void Add(unsigned char messageType, NetworkConnectionListener* listener)
    {
        ref_ptr<List>& list = m_lists[KeyFor(messageType)];
        if (!list)
        {
            list = List::Create();
        }
        list->AddListener(listener);
    }

    void Remove(unsigned char messageType, NetworkConnectionListener* listener)
    {
        const ListMap::iterator it = m_lists.find(KeyFor(messageType));
        if (it != m_lists.end())
        {
            it->second->RemoveListener(listener);
        }
    }

    // The list for a received message's identifier byte (taken as it is); null when no
    // listener was ever registered under it.
    ref_ptr<List> Find(unsigned char messageID) const
    {
        const ListMap::const_iterator it = m_lists.find(messageID);
        return it != m_lists.end() ? it->second : ref_ptr<List>();
    }

    // Tells every list about a connection event, walking the table as it is: a list that a
    // listener makes during the pass is told as well when it comes later in the table.
    void NotifyAll(ConnectionEvent event, const ref_ptr<NetworkConnection>& connection) const
    {
        for (ListMap::const_iterator it = m_lists.begin(); it != m_lists.end(); ++it)
        {
            const ref_ptr<List> list(it->second);
            list->NotifyListeners(event, connection);
        }
    }

    // The lists as they are now, for an owner that tells an event only to the lists that
    // existed before the pass.
    std::vector<ref_ptr<List>> Snapshot() const
    {
        std::vector<ref_ptr<List>> lists;
        lists.reserve(m_lists.size());
        for (const auto& entry : m_lists)
        {
            lists.push_back(entry.second);
        }
        return lists;
    }

private:
    typedef std::map<unsigned char, ref_ptr<List>> ListMap;

    ListMap m_lists;
};

} // namespace Korvix
