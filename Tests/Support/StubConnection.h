#pragma once

// A connection that a test, benchmark or fuzz target drives by hand: every listener goes
// into one list, whatever identifier it registers under; sends, asynchronous listeners
// and sockets do nothing. A subclass adds what its driver needs (what Send does, how
// received bytes reach the listeners, whether it is connected). Header-only: the
// benchmarks and fuzz targets link the shared library alone.
//
// Include it as "Support/StubConnection.h" from tests and as
// "Tests/Support/StubConnection.h" from benchmarks and fuzz targets.

#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Public/ListenerList.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/XSocket.h"

namespace Korvix
{
namespace Test
{

class StubConnection : public NetworkConnection
{
public:
    StubConnection() : m_listeners(ListenerList<NetworkConnectionListener>::Create()) {}

    void SendTo(const ref_ptr<User>&, ClientRole, const ref_ptr<NetworkOutMessage>&, MessagePriority,
                MessageReliability, MessageChannel, bool) override
    {
    }
    void Broadcast(const ref_ptr<NetworkOutMessage>&, MessagePriority, MessageReliability, MessageChannel,
                   bool) override
    {
    }
    void AddListener(unsigned char, NetworkConnectionListener* listener) override { m_listeners->AddListener(listener); }
    void RemoveListener(unsigned char, NetworkConnectionListener* listener) override
    {
        m_listeners->RemoveListener(listener);
    }
    void AddListenerAsync(unsigned char, NetworkConnectionListener*) override {}
    void RemoveListenerAsync(unsigned char, NetworkConnectionListener*) override {}
    ref_ptr<NetworkOutMessage> CreateMessage(unsigned char type) override
    {
        ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
        msg->Write(type);
        return msg;
    }
    void ReturnMessage(const ref_ptr<NetworkOutMessage>&) override {}
    const ref_ptr<XSocket>& GetSocket() const override { return m_socket; }
    void SetSocket(const ref_ptr<XSocket>&) override {}

protected:
    const ref_ptr<ListenerList<NetworkConnectionListener>> m_listeners;

private:
    ref_ptr<XSocket> m_socket;
};

} // namespace Test
} // namespace Korvix
