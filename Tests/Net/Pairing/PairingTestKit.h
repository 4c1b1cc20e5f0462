#pragma once

// Pieces for the pairing tests: a pair maker whose answers a test sets, a listener that
// records how pairings end, and a client (context and pairing manager) advanced as the
// client core advances it.

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "Client/Core/Pairing/PairingManagerImpl.h"
#include "Private/ClientContext/ClientContext.h"
#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/NetworkMessagePool.h"
#include "Public/ClientConfig.h"
#include "Public/NetworkHandshake.h"
#include "Support/PumpUntil.h"

namespace Korvix
{
namespace Test
{

// A maker whose every answer the test sets. An address "<null>" is answered with null.
class FakeMaker : public PairMaker
{
public:
    bool IsReceiver() override { return m_receiver; }
    int GetAddressCount() override { return static_cast<int>(m_addresses.size()); }
    ref_ptr<XString> GetAddress(int index) override
    {
        if (index < 0 || static_cast<size_t>(index) >= m_addresses.size() || m_addresses[index] == "<null>")
        {
            return nullptr;
        }
        return new XString(m_addresses[index]);
    }
    unsigned short GetPort() override { return m_port; }
    bool IsReadyToConnect() override
    {
        ++m_readyAsked;
        return m_ready;
    }
    int GetLocalKey() override { return m_localKey; }
    int GetRemoteKey() override { return m_remoteKey; }

    bool m_receiver = false;
    std::vector<std::string> m_addresses;
    unsigned short m_port = 0;
    bool m_ready = true;
    int m_localKey = 0;
    int m_remoteKey = 0;
    int m_readyAsked = 0;
};

inline ref_ptr<FakeMaker> Receiver(unsigned short port, bool ready = true)
{
    ref_ptr<FakeMaker> maker(new FakeMaker());
    maker->m_receiver = true;
    maker->m_port = port;
    maker->m_ready = ready;
    return maker;
}

inline ref_ptr<FakeMaker> Connector(const std::vector<std::string>& addresses, unsigned short port,
                                    bool ready = true)
{
    ref_ptr<FakeMaker> maker(new FakeMaker());
    maker->m_addresses = addresses;
    maker->m_port = port;
    maker->m_ready = ready;
    return maker;
}

// Records "succeeded" and "failed:<code>"; the hook runs inside the call, after the
// record.
class RecordingPairingListener : public PairingListener
{
public:
    void PairingConnectionSucceeded() override
    {
        m_events.push_back("succeeded");
        if (m_hook)
        {
            m_hook();
        }
    }
    void PairingConnectionFailed(PairingResult result) override
    {
        m_events.push_back("failed:" + std::to_string(static_cast<int>(result)));
        if (m_hook)
        {
            m_hook();
        }
    }

    std::vector<std::string> m_events;
    std::function<void()> m_hook;
};

// A client's context and pairing manager.
struct PairingClient
{
    explicit PairingClient(ClientRole role)
        : m_context(new ClientContext(new ClientConfig(role))), m_pairing(new PairingManagerImpl(m_context))
    {
    }
    ~PairingClient()
    {
        m_pairing = nullptr;
        m_context = nullptr;
    }

    // What the client core advances each frame, in its order.
    std::vector<IUpdateable*> Updateables() const
    {
        return {m_context->GetXSocketManager().get(), m_context->GetInternalSyncManager().get(),
                m_context->GetSyncManager().get(), m_pairing.get()};
    }

    const ref_ptr<User>& LocalUser() const { return m_context->GetLocalUser(); }
    bool IsPaired() const { return m_context->GetPairedConnection()->IsConnected(); }

    ref_ptr<const ClientContext> m_context;
    ref_ptr<PairingManagerImpl> m_pairing;
};

// The far side of a pairing as a test wants it: accepts every connection on a port, runs
// the given handshake logic on each, and keeps every socket whose handshake succeeded in
// a connection of its own, counting how many of those were closed since.
class TestReceiver : public IncomingXSocketListener, public NetworkConnectionListener
{
public:
    TestReceiver(const ref_ptr<XSocketManager>& manager, unsigned short port, const ref_ptr<HandshakeLogic>& logic)
        : m_logic(logic)
    {
        m_receipt = manager->AcceptConnections(port, 8, this);
    }
    ~TestReceiver() override
    {
        m_receipt = nullptr;
        m_handshakes.clear();
        for (const ref_ptr<NetworkConnection>& connection : m_connections)
        {
            connection->RemoveListener(MessageID::ConnectionEvents, this);
            connection->SetSocket(nullptr);
        }
    }

    void OnNewConnection(const ref_ptr<XSocket>& socket) override
    {
        ++m_accepted;
        m_handshakes[socket->GetID()] =
            new NetworkHandshake(socket, m_logic, CreateCallback3(this, &TestReceiver::OnHandshakeComplete));
    }
    void OnDisconnected(const ref_ptr<NetworkConnection>&) override { ++m_closed; }

    int m_accepted = 0;
    int m_succeeded = 0;
    int m_failed = 0;
    int m_closed = 0;

private:
    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long id, HandshakeResult result)
    {
        const ref_ptr<NetworkHandshake> keep = m_handshakes[id];
        m_handshakes.erase(id);
        if (result != HandshakeResult::Success)
        {
            ++m_failed;
            return;
        }
        ++m_succeeded;
        ref_ptr<NetworkConnection> connection(
            new NetworkConnectionImpl(ref_ptr_ts<NetworkMessagePool>(new NetworkMessagePool(4))));
        connection->AddListener(MessageID::ConnectionEvents, this);
        connection->SetSocket(socket);
        m_connections.push_back(connection);
    }

    ref_ptr<HandshakeLogic> m_logic;
    ref_ptr<Receipt> m_receipt;
    std::map<unsigned long long, ref_ptr<NetworkHandshake>> m_handshakes;
    std::vector<ref_ptr<NetworkConnection>> m_connections;
};

// Advances every client's frame, and any other updateables, until `done` or the deadline.
template <typename Predicate>
bool PumpClients(std::initializer_list<const PairingClient*> clients, Predicate done,
                 std::vector<IUpdateable*> others = {},
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(15000))
{
    std::vector<IUpdateable*> updateables;
    for (const PairingClient* client : clients)
    {
        const std::vector<IUpdateable*> frame = client->Updateables();
        updateables.insert(updateables.end(), frame.begin(), frame.end());
    }
    updateables.insert(updateables.end(), others.begin(), others.end());
    return PumpUntil(updateables, done, timeout);
}

} // namespace Test
} // namespace Korvix
