#pragma once

// The session's relays of application messages between its clients: a client wraps a
// message in a broadcast envelope (135) to reach every other connection of the session,
// or in a send-to envelope (136) to reach one user's primary device, its paired secondary
// device, or both. The relays unwrap the envelope and send the inner message with the
// sender's priority, reliability and channel.
//
// Only application messages (identifiers 151-255) are forwarded, and only with send
// parameters the transport accepts: otherwise a client could forge the server's own
// messages (session control, sync, voice, rooms) to the others. Anything else is refused
// with a warning.
//
// Session thread only: connections are added, removed and heard there.

#include <map>
#include <utility>
#include <vector>

#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// The first identifier a client may use for its own messages.
static const unsigned char kFirstApplicationMessageID = 151;

class BroadcastForwarder : public RefCounted, public NetworkConnectionListener
{
public:
    BroadcastForwarder();
    ~BroadcastForwarder() override;

    // Listens for broadcast envelopes on the connection and makes it a target.
    void AddConnection(const ref_ptr<NetworkConnection>& connection);
    // Undoes AddConnection; a connection never added changes nothing.
    void RemoveConnection(const ref_ptr<NetworkConnection>& connection);

    // Sends the inner message to every connected target but the source.
    void OnMessageReceived(const ref_ptr<NetworkConnection>& source, NetworkInMessage& message) override;

private:
    std::vector<ref_ptr<NetworkConnection>> m_connections;
};

class SendToForwarder : public RefCounted, public NetworkConnectionListener
{
public:
    SendToForwarder();
    ~SendToForwarder() override;

    // Listens for send-to envelopes on both connections of the user and makes them the
    // targets of that user ID, replacing an earlier pair under the ID.
    void AddUser(int userID, const ref_ptr<NetworkConnection>& primary, const ref_ptr<NetworkConnection>& secondary);
    // Undoes AddUser; an ID not held changes nothing.
    void RemoveUser(int userID);

    // Sends the inner message to the target user's primary (role 0), secondary (role 1)
    // or both (role 255, primary first). An unknown user or another role sends nothing.
    void OnMessageReceived(const ref_ptr<NetworkConnection>& source, NetworkInMessage& message) override;

private:
    typedef std::pair<ref_ptr<NetworkConnection>, ref_ptr<NetworkConnection>> ConnectionPair;

    std::map<int, ConnectionPair> m_connections;
};

} // namespace Korvix
