#pragma once

// A pair of connections joined in memory, for driving sync managers without sockets.
// Each direction is a FIFO queue: what one side sends waits on the other side until the
// test delivers it (DeliverOne, DeliverAll), so a test decides exactly when and in which
// order messages arrive, as a reliable ordered link would deliver them.
//
// Connection events follow NetworkConnectionImpl: Disconnect on a connected side tells
// its own listeners before it returns; the other side hears of it when the test delivers
// the close, after the messages sent before it (a graceful close). Drop loses the link
// at once on both sides, with whatever was still in flight.
//
// Listeners are called on the thread that calls the test controls; the queues are
// locked, so a side may send while another thread delivers.

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "Private/Transport/ConnectionWithListeners.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/XSocket.h"

namespace Korvix
{
namespace Test
{

class InMemoryConnection : public ConnectionWithListeners
{
public:
    typedef std::vector<unsigned char> Bytes;

    // Two ends of one link, connected or not yet.
    static std::pair<ref_ptr<InMemoryConnection>, ref_ptr<InMemoryConnection>> CreatePair(bool connected = true);

    ~InMemoryConnection() override;

    // NetworkConnection
    bool IsConnected() const override;
    unsigned long long GetConnectionGUID() const override { return m_guid; }
    bool Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority = MessagePriority::Medium,
              MessageReliability reliability = MessageReliability::ReliableOrdered,
              MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) override;
    void SendTo(const ref_ptr<User>& user, ClientRole role, const ref_ptr<NetworkOutMessage>& msg,
                MessagePriority priority = MessagePriority::Medium,
                MessageReliability reliability = MessageReliability::ReliableOrdered,
                MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) override;
    void Broadcast(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority = MessagePriority::Medium,
                   MessageReliability reliability = MessageReliability::ReliableOrdered,
                   MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) override;
    // Every listener is told on the thread of the test controls: an asynchronous
    // registration goes into the same table as a host-thread one.
    void AddListenerAsync(unsigned char messageType, NetworkConnectionListener* listener) override;
    void RemoveListenerAsync(unsigned char messageType, NetworkConnectionListener* listener) override;
    ref_ptr<NetworkOutMessage> CreateMessage(unsigned char messageType) override;
    void ReturnMessage(const ref_ptr<NetworkOutMessage>& msg) override;
    void Disconnect() override;
    ref_ptr<XString> GetRemoteAddress() const override;
    const ref_ptr<XSocket>& GetSocket() const override;
    void SetSocket(const ref_ptr<XSocket>& socket) override;

    // Test controls.

    // The other end of the link.
    ref_ptr<InMemoryConnection> GetPeer() const;
    // Entries (messages and a pending close) waiting to be delivered to this side.
    size_t GetPendingCount() const;
    // Delivers the oldest waiting entry to this side's listeners; false when none waits.
    bool DeliverOne();
    // Delivers until nothing waits; returns the number delivered.
    size_t DeliverAll();
    // Takes the waiting messages without delivering them (a pending close stays).
    std::vector<Bytes> TakePending();
    // Hands bytes (identifier first) to this side's listeners at once, as if the other
    // side had sent them.
    void Receive(const Bytes& bytes);
    // (Re)opens the link: both sides connected, both sides' listeners told.
    void Connect();
    // Loses the link: both sides disconnected at once, in-flight messages gone, both
    // sides' listeners told.
    void Drop();
    // From now on this side's sends fail as a transport that refuses a message would:
    // nothing is queued and Send returns false.
    void RefuseSends(bool refuse) { m_refuseSends = refuse; }

private:
    struct Entry
    {
        Bytes bytes;     // a message, identifier first
        bool isClose;    // the other side closed the link after the messages before it
    };

    // What both ends share.
    struct Link : public AtomicRefCounted
    {
        std::mutex mutex;
        bool open = false;
        std::deque<Entry> queues[2]; // queues[side]: waiting to be delivered to that side
        InMemoryConnection* ends[2] = {nullptr, nullptr};
    };

    InMemoryConnection(const ref_ptr<Link>& link, int side, bool connected);

    void Dispatch(const Bytes& bytes);
    // Tells every registration of this side about a connection event.
    void NotifyEvent(void (NetworkConnectionListener::*event)(const ref_ptr<NetworkConnection>&));

    ref_ptr<Link> m_link;
    const int m_side;
    bool m_connected; // guarded by the link's mutex
    bool m_refuseSends = false;
    const unsigned long long m_guid;
    ref_ptr<XSocket> m_noSocket;
};

} // namespace Test
} // namespace Korvix
