#pragma once

// One connection of the system's reliable-UDP layer, spoken directly with ENet, for
// benchmarks that play a peer the system must survive: a client that floods a port, a
// server that floods a client, many cheap connections. It speaks the layer's wire (the
// connect data carries the address dialled, the accepting side's first message is the
// one-byte acceptance marker, 32 ordering channels) and the session protocols' first
// steps (the schema-version handshake, a join, a sync identity), with the system's own
// message writers, so that what it sends is exactly what a real peer would send.
//
// Unlike the layer, it shows how much waits in ENet's queue (Idle), so that a flooder can
// send as fast as the connection takes messages without growing its own memory.
//
// One thread drives an instance: nothing here is locked. ENet must be initialised.

#include <enet/enet.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Transport/ReliableUdp/RakNetTypes.h"
#include "Public/MessageTypes.h"

namespace Korvix
{
namespace Bench
{

// ---- Messages --------------------------------------------------------------------------

inline std::vector<unsigned char> BytesOf(const NetworkOutMessageImpl& message)
{
    return std::vector<unsigned char>(message.GetData(), message.GetData() + message.GetSize());
}

// The first message of every session or session-list connection, on both sides.
inline std::vector<unsigned char> HandshakeMessage()
{
    NetworkOutMessageImpl message;
    message.Write(static_cast<unsigned char>(MessageID::HandshakePreamble));
    message.Write(kSessionSchemaVersion);
    return BytesOf(message);
}

// One session-control text (message 137).
inline std::vector<unsigned char> SessionControlMessage(const std::string& json)
{
    NetworkOutMessageImpl message;
    message.Write(static_cast<unsigned char>(MessageID::SessionControl));
    message.Write(json);
    return BytesOf(message);
}

// A sync peer's identity on the application tree's channel: a primary client's rank.
inline std::vector<unsigned char> SyncIdentityMessage(const std::string& userName, int userID, int systemID)
{
    NetworkOutMessageImpl message;
    message.Write(static_cast<unsigned char>(MessageID::SyncData));
    message.Write(static_cast<unsigned char>(0)); // identity
    message.Write(static_cast<unsigned char>(1)); // primary client
    message.Write(systemID);
    message.Write(userName);
    message.Write(userID);
    return BytesOf(message);
}

// A lone acknowledgement on the application tree's channel (15 bytes): a change list of one
// Ack entry whose counters say that nothing was sent and nothing received. A peer whose
// identity was accepted may send it any number of times.
inline std::vector<unsigned char> SyncAckMessage()
{
    NetworkOutMessageImpl message;
    message.Write(static_cast<unsigned char>(MessageID::SyncData));
    message.Write(static_cast<unsigned char>(1)); // change list
    message.Write(1);                             // one entry
    message.Write(0);                             // operations sent
    message.Write(0);                             // operations received
    message.Write(static_cast<unsigned char>(0)); // Ack
    return BytesOf(message);
}

// The "MsgType" of a session-control text, or empty.
inline std::string MessageTypeOfText(const std::string& text)
{
    try
    {
        return JSONMessage::CreateFromMessage(text)->GetStringValue(kSessionMessageTypeKey);
    }
    catch (...)
    {
        return std::string();
    }
}

// ---- The connection --------------------------------------------------------------------

class RawLayerPeer
{
public:
    typedef std::chrono::steady_clock Clock;

    RawLayerPeer() {}
    ~RawLayerPeer() { Close(); }
    RawLayerPeer(const RawLayerPeer&) = delete;
    RawLayerPeer& operator=(const RawLayerPeer&) = delete;

    // Client: connects to 127.0.0.1:`port` and waits until the remote layer accepts.
    bool Connect(unsigned short port, std::chrono::milliseconds timeout)
    {
        Close();
        m_host = enet_host_create(nullptr, 1, RakNet::kNumberOfOrderingChannels, 0, 0);
        if (m_host == nullptr)
        {
            return false;
        }
        ENetAddress address;
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = port;
        // As the layer does: the connect data is the address dialled.
        m_peer = enet_host_connect(m_host, &address, RakNet::kNumberOfOrderingChannels, address.host);
        if (m_peer == nullptr)
        {
            return false;
        }
        return ServiceUntil([this] { return m_accepted || m_closed; }, timeout) && m_accepted && !m_closed;
    }

    // Server: listens on `port` of every address.
    bool Listen(unsigned short port)
    {
        Close();
        ENetAddress address;
        address.host = ENET_HOST_ANY;
        address.port = port;
        m_host = enet_host_create(&address, 4, RakNet::kNumberOfOrderingChannels, 0, 0);
        m_listening = m_host != nullptr;
        return m_listening;
    }

    // Server: waits for one client, accepts it as the layer does and sends this side's
    // handshake message at once, as the system's accepting side does.
    bool Accept(std::chrono::milliseconds timeout)
    {
        return m_listening && ServiceUntil([this] { return m_peer != nullptr; }, timeout) && m_peer != nullptr;
    }

    // Sends this side's handshake message (a client; the server sent its own on accepting)
    // and waits for the other side's.
    bool Handshake(std::chrono::milliseconds timeout)
    {
        if (m_peer == nullptr)
        {
            return false;
        }
        if (!m_listening)
        {
            Queue(HandshakeMessage(), true);
        }
        return ServiceUntil([this] { return m_handshakeReceived || m_closed; }, timeout) && m_handshakeReceived &&
               !m_closed;
    }

    // A session client's join; true when the session accepts it.
    bool Join(const std::string& userName, int userID, std::chrono::milliseconds timeout)
    {
        Queue(SessionControlMessage(JoinSessionRequest(userName, userID, false).ToJSONString()), true);
        std::string reply;
        if (!WaitForText(JoinSessionReply::GetMessageType(), reply, timeout))
        {
            return false;
        }
        try
        {
            return JoinSessionReply(JSONMessage::CreateFromMessage(reply)).GetResult();
        }
        catch (...)
        {
            return false;
        }
    }

    // Waits for a session-control text of `type` (texts of other types are dropped).
    bool WaitForText(const std::string& type, std::string& text, std::chrono::milliseconds timeout)
    {
        return ServiceUntil([&] { return TakeText(type, text) || m_closed; }, timeout) && !text.empty();
    }

    // Takes the first kept text of `type`, dropping the texts before it.
    bool TakeText(const std::string& type, std::string& text)
    {
        while (!m_texts.empty())
        {
            const std::string front = m_texts.front();
            m_texts.pop_front();
            if (MessageTypeOfText(front) == type)
            {
                text = front;
                return true;
            }
        }
        return false;
    }

    // Queues one message; it leaves on the next Service or Flush. Reliable ones are
    // reliable and ordered, unreliable ones unsequenced (as the layer sends them).
    bool Queue(const std::vector<unsigned char>& bytes, bool reliable) { return Queue(bytes.data(), bytes.size(), reliable); }
    bool Queue(const unsigned char* data, size_t size, bool reliable, unsigned char channel = 0)
    {
        if (m_peer == nullptr || m_closed)
        {
            return false;
        }
        ENetPacket* packet =
            enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED);
        if (packet == nullptr)
        {
            return false;
        }
        if (enet_peer_send(m_peer, channel, packet) != 0)
        {
            enet_packet_destroy(packet);
            return false;
        }
        return true;
    }

    // Sends without ENet's congestion control, as a hostile peer may do with its own ENet:
    // the window of reliable data in flight is widened and the throttle never slows down.
    void Unthrottle()
    {
        if (m_peer != nullptr)
        {
            m_peer->windowSize = 16u * 1024u * 1024u;
            m_peer->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
            m_peer->packetThrottleDeceleration = 0;
        }
    }

    void Flush()
    {
        if (m_host != nullptr)
        {
            enet_host_flush(m_host);
        }
    }

    // Nothing waits in ENet's queue for this connection: what was queued has gone out
    // (reliable messages may still wait for their acknowledgement, within ENet's window).
    bool Idle() const { return m_peer == nullptr || enet_list_empty(&m_peer->outgoingCommands); }

    // Sends what is queued and handles what arrived, waiting at most `waitMs` for the first
    // event.
    void Service(unsigned int waitMs)
    {
        if (m_host == nullptr)
        {
            return;
        }
        ENetEvent event;
        int result = enet_host_service(m_host, &event, waitMs);
        while (result > 0)
        {
            Handle(event);
            result = enet_host_check_events(m_host, &event);
        }
    }

    bool ServiceUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (!done())
        {
            if (Clock::now() >= deadline)
            {
                return false;
            }
            Service(2);
        }
        return true;
    }

    bool IsConnected() const { return m_peer != nullptr && !m_closed; }
    // The remote closed the connection (true) or it was lost or refused (false).
    bool IsClosed() const { return m_closed; }
    bool ClosedByRemote() const { return m_closedByRemote; }
    Clock::time_point ClosedAt() const { return m_closedAt; }

    // The UDP port of this side, as the remote sees it in its log lines.
    unsigned short LocalPort() const
    {
        ENetAddress address;
        if (m_host == nullptr || enet_socket_get_address(m_host->socket, &address) != 0)
        {
            return 0;
        }
        return address.port;
    }

    long long ReceivedCount() const { return m_received; }
    // Session-control texts are kept (at most this many, the oldest dropped).
    size_t m_keptTextLimit = 64;
    // Called for every message received (the layer's marker excluded), before it is kept.
    std::function<void(const unsigned char*, size_t)> m_onMessage;

    // Closes the connection at once (the remote hears of it) and the socket.
    void Close()
    {
        if (m_host != nullptr)
        {
            if (m_peer != nullptr && !m_closed)
            {
                enet_peer_disconnect_now(m_peer, 0x47570001u);
            }
            enet_host_destroy(m_host);
        }
        m_host = nullptr;
        m_peer = nullptr;
        m_listening = false;
        m_accepted = false;
        m_handshakeReceived = false;
        m_closed = false;
        m_closedByRemote = false;
        m_texts.clear();
        m_received = 0;
    }

private:
    void Handle(const ENetEvent& event)
    {
        switch (event.type)
        {
        case ENET_EVENT_TYPE_CONNECT:
            if (!m_listening)
            {
                return; // a client is connected once the remote accepts
            }
            if (m_peer != nullptr)
            {
                enet_peer_disconnect_now(event.peer, 0x47570002u); // one client only
                return;
            }
            m_peer = event.peer;
            {
                const unsigned char marker = 1;
                Queue(&marker, 1, true);
            }
            Queue(HandshakeMessage(), true);
            Flush();
            return;
        case ENET_EVENT_TYPE_DISCONNECT:
            if (event.peer == m_peer && !m_closed)
            {
                m_closed = true;
                m_closedByRemote = event.data != 0;
                m_closedAt = Clock::now();
            }
            return;
        case ENET_EVENT_TYPE_RECEIVE:
            if (event.peer == m_peer && event.packet->dataLength > 0)
            {
                Received(event.packet->data, event.packet->dataLength);
            }
            enet_packet_destroy(event.packet);
            return;
        case ENET_EVENT_TYPE_NONE:
            return;
        }
    }

    void Received(const unsigned char* data, size_t size)
    {
        if (data[0] == 1 && size == 1)
        {
            m_accepted = true;
            return;
        }
        if (data[0] < MessageID::ConnectionEvents)
        {
            return;
        }
        // The remote sends nothing before it accepts, so any message accepts too.
        m_accepted = true;
        ++m_received;
        if (m_onMessage)
        {
            m_onMessage(data, size);
        }
        if (data[0] == MessageID::HandshakePreamble)
        {
            m_handshakeReceived = true;
        }
        else if (data[0] == MessageID::SessionControl && m_keptTextLimit > 0)
        {
            NetworkInMessageImpl reader(data, static_cast<unsigned int>(size));
            reader.ReadByte();
            const std::string text = reader.ReadStdString();
            if (!reader.HasFailed())
            {
                if (m_texts.size() >= m_keptTextLimit)
                {
                    m_texts.pop_front();
                }
                m_texts.push_back(text);
            }
        }
    }

    ENetHost* m_host = nullptr;
    ENetPeer* m_peer = nullptr;
    bool m_listening = false;
    bool m_accepted = false;
    bool m_handshakeReceived = false;
    bool m_closed = false;
    bool m_closedByRemote = false;
    Clock::time_point m_closedAt;
    std::deque<std::string> m_texts;
    long long m_received = 0;
};

} // namespace Bench
} // namespace Korvix
