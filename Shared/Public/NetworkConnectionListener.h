#pragma once

#include "Public/Listener.h"
#include "Public/NetworkInMessage.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class NetworkConnection;

// Told about one connection: its connection events and the messages of the identifiers it
// was registered for. Every operation has an empty default, so a listener overrides only
// what it needs. Destroying a listener removes it from every list it is registered in.
//
// The message reader is lent for the call only and reads the received bytes in place; its
// identifier byte has already been consumed.
class NetworkConnectionListener : public Listener
{
public:
    virtual ~NetworkConnectionListener() {}

    virtual void OnConnected(const ref_ptr<NetworkConnection>& connection) {}
    virtual void OnConnectFailed(const ref_ptr<NetworkConnection>& connection) {}
    virtual void OnDisconnected(const ref_ptr<NetworkConnection>& connection) {}
    virtual void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) {}
};

} // namespace Korvix
