/*
 * Lets voice code run against a connection with no network under it. Outgoing messages are copied
 * into a list that a test reads back, and incoming ones are handed straight to the listeners
 * registered for their first byte, so their effects can be checked as soon as the delivering call
 * returns. The free functions go through the production writer and reader instead of a second copy
 * of the format, so what one produces can be fed to the other or to the fake connection. A whole
 * message here starts with its identifier byte; a body is what follows that byte.
 */
#pragma once

// In-memory stand-ins for the voice tests: a network connection that records what is
// sent on it and delivers bytes to its listeners, and helpers that build and read
// voice messages.

#include <vector>

#include "Private/Voice/AudioConnectionClient.h"
#include "Private/Transport/ConnectionListenerTable.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Public/AudioPacket.h"
#include "Public/ListenerList.h"
#include "Public/MessageTypes.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/XSocket.h"

namespace Korvix
{
namespace VoiceTest
{

using Bytes = std::vector<unsigned char>;

// Holds its own copy of the bytes, so it stays valid after the message object is gone or reused.
struct SentMessage
{
    Bytes bytes;
    MessagePriority priority;
    MessageReliability reliability;
    MessageChannel channel;
};

class FakeConnection : public NetworkConnection
{
public:
    explicit FakeConnection(unsigned long long guid, bool connected = true) : m_guid(guid), m_connected(connected) {}

    bool IsConnected() const override { return m_connected; }
    unsigned long long GetConnectionGUID() const override { return m_guid; }

    // Records and reports success even while m_connected is false. A test that finds nothing
    // recorded after a disconnect has therefore shown that the caller checked the connection state
    // itself.
    bool Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority, MessageReliability reliability,
              MessageChannel channel, bool releaseMessage) override
    {
        m_sent.push_back({Bytes(msg->GetData(), msg->GetData() + msg->GetSize()), priority, reliability, channel});
        return true;
    }
    // Does nothing, like Broadcast below, so Sent() lists what went through Send and nothing else.
    void SendTo(const ref_ptr<User>&, ClientRole, const ref_ptr<NetworkOutMessage>&, MessagePriority,
                MessageReliability, MessageChannel, bool) override
    {
    }
    void Broadcast(const ref_ptr<NetworkOutMessage>&, MessagePriority, MessageReliability, MessageChannel,
                   bool) override
    {
    }

    void AddListener(unsigned char messageType, NetworkConnectionListener* listener) override
    {
        m_listeners.Add(messageType, listener);
    }
    void RemoveListener(unsigned char messageType, NetworkConnectionListener* listener) override
    {
        m_listeners.Remove(messageType, listener);
    }
    // Asynchronous registration is ignored: a listener added this way is neither counted by
    // ListenerCount nor reached by Deliver.
    void AddListenerAsync(unsigned char, NetworkConnectionListener*) override {}
    void RemoveListenerAsync(unsigned char, NetworkConnectionListener*) override {}

    ref_ptr<NetworkOutMessage> CreateMessage(unsigned char messageType) override
    {
        ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
        // The identifier goes in first, which gives the recorded bytes the layout that Deliver and
        // ReadVoiceMessage expect.
        msg->Write(messageType);
        return msg;
    }
    void ReturnMessage(const ref_ptr<NetworkOutMessage>&) override {}
    void Disconnect() override {}
    ref_ptr<XString> GetRemoteAddress() const override { return nullptr; }
    // Stays null for the life of the object, because SetSocket ignores its argument.
    const ref_ptr<XSocket>& GetSocket() const override { return m_socket; }
    void SetSocket(const ref_ptr<XSocket>&) override {}

    // Hands a whole message (identifier first) to the listeners of its identifier.
    void Deliver(const Bytes& message)
    {
        // at() throws on an empty message, so a test has to supply at least the identifier.
        const ref_ptr<ListenerList<NetworkConnectionListener>> list =
            m_listeners.Find(ConnectionListenerTable::KeyFor(message.at(0)));
        if (!list)
        {
            return;
        }
        NetworkInMessageImpl in(message.data(), static_cast<unsigned int>(message.size()));
        // Steps over the identifier, so that listeners start reading at the body.
        in.ReadByte();
        NetworkInMessage& reader = in;
        list->NotifyListeners(&NetworkConnectionListener::OnMessageReceived, ref_ptr<NetworkConnection>(this), reader);
    }

    void SetConnected(bool connected)
    {
        // The state changes before the listeners are told, so one that asks IsConnected() during
        // the callback gets the new answer. The event goes out even when the state was already the
        // same.
        m_connected = connected;
        m_listeners.NotifyAll(connected ? &NetworkConnectionListener::OnConnected
                                        : &NetworkConnectionListener::OnDisconnected,
                              ref_ptr<NetworkConnection>(this));
    }

    // Differs from SetConnected(false) in the event alone: listeners get OnConnectFailed instead
    // of OnDisconnected.
    void FailConnect()
    {
        m_connected = false;
        m_listeners.NotifyAll(&NetworkConnectionListener::OnConnectFailed, ref_ptr<NetworkConnection>(this));
    }

    // An identifier with no list counts as 0, which lets a test check both that a listener
    // registered and that it left again.
    int ListenerCount(unsigned char messageType) const
    {
        const ref_ptr<ListenerList<NetworkConnectionListener>> list =
            m_listeners.Find(ConnectionListenerTable::KeyFor(messageType));
        return list ? list->GetListenerCount() : 0;
    }

    std::vector<SentMessage>& Sent() { return m_sent; }

private:
    unsigned long long m_guid;
    bool m_connected;
    ConnectionListenerTable m_listeners;
    std::vector<SentMessage> m_sent;
    ref_ptr<XSocket> m_socket;
};

// The whole message 143 that the writer makes of `packet`.
inline Bytes WriteVoiceMessage(ref_ptr<AudioPacket> packet)
{
    ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
    // The converter writes from the header size byte onwards, so the identifier has to be put in
    // front here.
    msg->Write(static_cast<unsigned char>(MessageID::AudioSamples));
    AudioConnectionClient::ConvertAudioPacketToNetworkOutMessage(packet, msg);
    return Bytes(msg->GetData(), msg->GetData() + msg->GetSize());
}

// Reads a whole message 143 into a packet of `capacity` floats; null when refused.
inline ref_ptr<AudioPacket> ReadVoiceMessage(const Bytes& message, unsigned int capacity = 2880,
                                             unsigned long long timeStamp = 0)
{
    NetworkInMessageImpl in(message.data(), static_cast<unsigned int>(message.size()));
    in.ReadByte();
    // The capacity decides what fits: 2880 floats hold three mono streams of 960 samples. The time
    // stamp is not part of the message and is supplied by the caller.
    ref_ptr<AudioPacket> packet = new AudioPacket(capacity);
    if (!AudioConnectionClient::ConvertNetworkInMessageToAudioPacket(in, timeStamp, packet))
    {
        return nullptr;
    }
    return packet;
}

// What a listener hears in the body of a message 143 (the bytes after its identifier)
// carrying one 960-sample tone: the tone's value; -1 when the samples differ among
// themselves, -2 when the body is refused or is not 960 samples long.
inline float HeardValue(const Bytes& body)
{
    // Puts back the identifier that ReadVoiceMessage skips.
    Bytes message(1, static_cast<unsigned char>(MessageID::AudioSamples));
    message.insert(message.end(), body.begin(), body.end());
    const ref_ptr<AudioPacket> packet = ReadVoiceMessage(message);
    if (!packet || packet->GetSampleCount() != 960)
    {
        return -2.0f;
    }
    const float* samples = packet->GetSamplePointerForStream(0, 0);
    for (unsigned int i = 1; i < 960; ++i)
    {
        // Exact comparison works because samples travel as raw floats, with no rounding. Tones of
        // -1 or -2 would be mistaken for the error results.
        if (samples[i] != samples[0])
        {
            return -1.0f;
        }
    }
    return samples[0];
}

// A 48 kHz packet of one stream and one channel of 960 samples, each `value`.
inline ref_ptr<AudioPacket> MakeTone(float value, unsigned long long timeStamp = 0, bool muted = false,
                                     unsigned int sequence = 0)
{
    ref_ptr<AudioPacket> packet = new AudioPacket(2880);
    // Muting sets the flag but the samples are still filled in, so a test can tell whether the
    // flag or the data decides a result.
    packet->Initialize(timeStamp, 1, 1, 960, 48000, muted, sequence);
    float* samples = packet->GetSamplePointerForStream(0, 0);
    for (unsigned int i = 0; i < 960; ++i)
    {
        samples[i] = value;
    }
    return packet;
}

} // namespace VoiceTest
} // namespace Korvix
