#pragma once

#include "Private/Transport/TunnelConnection.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// Sits on a primary device between its session connection and its paired connection.
// Every tunnel data frame that arrives on one of them is relayed to the other as it
// arrives, on the network thread, byte for byte and with the send parameters of its own
// header. Both ends are told with tunnel control messages whether the other end is
// reachable: RemoteConnected whenever both are connected, RemoteDisconnected when one
// goes (and when the bridge itself goes while both are up).
//
// Created and destroyed on the host thread. The bridge holds both connections.
class TunnelBridge : public RefCounted, public NetworkConnectionListener
{
public:
    TunnelBridge(const ref_ptr<NetworkConnection>& first, const ref_ptr<NetworkConnection>& second);
    ~TunnelBridge() override;

    TunnelBridge(const TunnelBridge&) = delete;
    TunnelBridge& operator=(const TunnelBridge&) = delete;

    // Connection events arrive on the host thread, tunnel data on the network thread.
    void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnConnectFailed(const ref_ptr<NetworkConnection>& connection) override;
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

private:
    void SendConnectionMessages();
    bool IsConnected() const;
    void SendTunnelControlMessage(const ref_ptr<NetworkConnection>& connection, TunnelMsgType type) const;
    ref_ptr<NetworkConnection> GetOtherConnection(const ref_ptr<NetworkConnection>& connection);

    ref_ptr<NetworkConnection> m_connections[2];
};

} // namespace Korvix
