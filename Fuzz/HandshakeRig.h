#pragma once

// A socket and an owner for driving one NetworkHandshake by hand in the handshake fuzz
// targets: the socket keeps what the handshake sends and passes events on only while a
// listener is registered, as a real socket does; the owner records every completion and
// lets go of the handshake inside its callback, as the session and list servers do.

#include <cstdlib>
#include <string>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Public/Callback.h"
#include "Public/NetworkHandshake.h"
#include "Public/Receipt.h"
#include "Public/XSocket.h"

namespace Korvix
{
namespace FuzzRig
{

typedef std::vector<unsigned char> Bytes;

class HandshakeSocket : public XSocket
{
public:
    explicit HandshakeSocket(bool connected) : m_status(connected ? Connected : Connecting) {}

    uint64_t GetID() const override { return 77; }
    bool Send(const unsigned char* data, unsigned int size, MessagePriority, MessageReliability,
              MessageChannel) override
    {
        // Sending on a socket that is not connected is a fault of the caller.
        Check(m_status == Connected);
        m_sent.emplace_back(data, data + size);
        return true;
    }
    ref_ptr<Receipt> RegisterListener(XSocketListener* listener) override
    {
        Check(m_listener == nullptr);
        m_listener = listener;
        return CreateRegistrationReceipt(ref_ptr<HandshakeSocket>(this), &HandshakeSocket::Unregister, listener);
    }
    Status GetStatus() const override { return m_status; }
    bool IsConnected() const override { return m_status == Connected; }
    const std::string& GetRemoteSystemName() const override { return m_name; }
    unsigned short GetRemoteSystemPort() const override { return 1; }

    bool HasListener() const { return m_listener != nullptr; }
    const std::vector<Bytes>& Sent() const { return m_sent; }

    // The events of a socket, passed on when someone listens.
    void Connect()
    {
        if (m_status != Connecting)
        {
            return;
        }
        m_status = Connected;
        if (m_listener != nullptr)
        {
            m_listener->OnConnected(this);
        }
    }
    void Fail()
    {
        if (m_status != Connecting)
        {
            return;
        }
        m_status = Disconnected;
        if (m_listener != nullptr)
        {
            m_listener->OnConnectionFailed(this, XSocketListener::AttemptFailed);
        }
    }
    void Lose()
    {
        if (m_status != Connected)
        {
            return;
        }
        m_status = Disconnected;
        if (m_listener != nullptr)
        {
            m_listener->OnDisconnected(this);
        }
    }
    // Only a connected socket receives; the copy has exactly the message's size.
    void Receive(const Bytes& message)
    {
        if (m_status != Connected || m_listener == nullptr)
        {
            return;
        }
        const Bytes copy(message);
        m_listener->OnMessageReceivedAsync(this, copy.data(), static_cast<unsigned int>(copy.size()));
        if (m_listener != nullptr)
        {
            m_listener->OnMessageReceived(this, copy.data(), static_cast<unsigned int>(copy.size()));
        }
    }

private:
    void Unregister(XSocketListener*) { m_listener = nullptr; }

    Status m_status;
    XSocketListener* m_listener = nullptr;
    std::vector<Bytes> m_sent;
    std::string m_name = "fuzz";
};

struct Completion
{
    ref_ptr<XSocket> socket;
    unsigned long long socketID;
    HandshakeResult result;
};

class HandshakeOwner
{
public:
    void Start(const ref_ptr<XSocket>& socket, const ref_ptr<HandshakeLogic>& logic)
    {
        m_handshake = new NetworkHandshake(socket, logic, CreateCallback3(this, &HandshakeOwner::OnComplete));
    }
    void Drop() { m_handshake = nullptr; }
    bool Holds() const { return static_cast<bool>(m_handshake); }

    const std::vector<Completion>& Completions() const { return m_completions; }

private:
    void OnComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result)
    {
        m_handshake = nullptr;
        m_completions.push_back(Completion{socket, socketID, result});
    }

    ref_ptr<NetworkHandshake> m_handshake;
    std::vector<Completion> m_completions;
};

} // namespace FuzzRig
} // namespace Korvix
