#pragma once

// Pieces for tests that connect real socket managers over loopback: a handshake logic
// that exchanges a token, one end of a connection that runs the handshake on each new
// socket and hands the socket to its NetworkConnectionImpl, and a listener that records
// what it hears from any thread.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/NetworkMessagePool.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/NetworkHandshake.h"
#include "Public/XSocketManager.h"

namespace Korvix
{
namespace Test
{

// Sends one 32-bit token and accepts the peer's when it equals the expected one.
class TokenHandshakeLogic : public HandshakeLogic
{
public:
    TokenHandshakeLogic(int sent, int expected) : m_sent(sent), m_expected(expected) {}

    void CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const override { message->Write(m_sent); }
    bool ValidateIncomingMessage(NetworkInMessage& message) const override
    {
        const int token = message.ReadInt32();
        return !message.HasFailed() && token == m_expected;
    }

private:
    int m_sent;
    int m_expected;
};

// One end of a connection. Host thread only.
class ConnectionEnd : public IncomingXSocketListener
{
public:
    explicit ConnectionEnd(const ref_ptr<HandshakeLogic>& logic)
        : m_connection(new NetworkConnectionImpl(ref_ptr_ts<NetworkMessagePool>(new NetworkMessagePool(8)))),
          m_logic(logic)
    {
    }

    void Open(const ref_ptr<XSocketManager>& manager, unsigned short port)
    {
        Start(manager->OpenConnection("127.0.0.1", port));
    }

    void Listen(const ref_ptr<XSocketManager>& manager, unsigned short port)
    {
        m_acceptReceipt = manager->AcceptConnections(port, 4, this);
    }

    void OnNewConnection(const ref_ptr<XSocket>& socket) override { Start(socket); }

    const ref_ptr<NetworkConnectionImpl>& Connection() const { return m_connection; }
    const std::vector<HandshakeResult>& Results() const { return m_results; }
    bool Succeeded() const { return !m_results.empty() && m_results.back() == HandshakeResult::Success; }

    // Stops listening and lets go of the connection (and with it the socket).
    void Close()
    {
        m_acceptReceipt = nullptr;
        m_handshake = nullptr;
        m_connection->SetSocket(nullptr);
    }

private:
    void Start(const ref_ptr<XSocket>& socket)
    {
        m_handshake = new NetworkHandshake(socket, m_logic, CreateCallback3(this, &ConnectionEnd::OnHandshakeComplete));
    }

    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result)
    {
        m_handshake = nullptr;
        m_results.push_back(result);
        if (result == HandshakeResult::Success)
        {
            m_connection->SetSocket(socket);
        }
    }

    ref_ptr<NetworkConnectionImpl> m_connection;
    ref_ptr<HandshakeLogic> m_logic;
    ref_ptr<NetworkHandshake> m_handshake;
    ref_ptr<Receipt> m_acceptReceipt;
    std::vector<HandshakeResult> m_results;
};

// Records connection events and message bodies; safe to read while another thread
// delivers.
class RecordingConnectionListener : public NetworkConnectionListener
{
public:
    typedef std::vector<unsigned char> Bytes;

    void OnConnected(const ref_ptr<NetworkConnection>&) override { ++m_connected; }
    void OnConnectFailed(const ref_ptr<NetworkConnection>&) override { ++m_failed; }
    void OnDisconnected(const ref_ptr<NetworkConnection>&) override { ++m_disconnected; }
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override
    {
        Bytes body(message.GetUnreadBitsCount() / 8);
        message.ReadArray(body.data(), static_cast<unsigned int>(body.size()));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodies.push_back(body);
        m_identifiers.push_back(message.GetData()[0]);
        m_threads.push_back(std::this_thread::get_id());
        m_messageCount = static_cast<int>(m_bodies.size());
    }

    int MessageCount() const { return m_messageCount.load(); }
    std::vector<Bytes> Bodies() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }
    std::vector<unsigned char> Identifiers() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_identifiers;
    }
    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

    std::atomic<int> m_connected{0};
    std::atomic<int> m_failed{0};
    std::atomic<int> m_disconnected{0};

private:
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_bodies;
    std::vector<unsigned char> m_identifiers;
    std::vector<std::thread::id> m_threads;
    std::atomic<int> m_messageCount{0};
};

// A message of `id` whose body is `body`, from the connection's pool.
inline ref_ptr<NetworkOutMessage> MakeRawMessage(const ref_ptr<NetworkConnection>& connection, unsigned char id,
                                                 const std::vector<unsigned char>& body)
{
    ref_ptr<NetworkOutMessage> msg = connection->CreateMessage(id);
    if (!body.empty())
    {
        msg->WriteArray(body.data(), static_cast<unsigned int>(body.size()));
    }
    return msg;
}

} // namespace Test
} // namespace Korvix
