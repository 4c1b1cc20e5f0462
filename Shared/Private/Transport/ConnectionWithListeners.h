#pragma once

#include "Private/Transport/ConnectionListenerTable.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/Utils/Mutex.h"

namespace Korvix
{

// The listener registration of a connection, written once for every connection kind
// (socket, tunnel, and the tests' in-memory pair): one table for the listeners told on
// the thread that drives the connection, and one for those told on the network thread.
//
// Threads: AddListener and RemoveListener belong to the driving thread, as does m_listeners.
// The asynchronous pair may be called on any thread; m_asyncListeners is guarded by
// m_asyncMutex, which the subclass also holds across each asynchronous delivery, so that
// a listener removed under it is never told afterwards.
class ConnectionWithListeners : public NetworkConnection
{
public:
    void AddListener(unsigned char messageType, NetworkConnectionListener* listener) override;
    void RemoveListener(unsigned char messageType, NetworkConnectionListener* listener) override;
    void AddListenerAsync(unsigned char messageType, NetworkConnectionListener* listener) override;
    void RemoveListenerAsync(unsigned char messageType, NetworkConnectionListener* listener) override;

protected:
    ConnectionWithListeners() {}
    ConnectionWithListeners(const ConnectionWithListeners&) = delete;
    ConnectionWithListeners& operator=(const ConnectionWithListeners&) = delete;

    ConnectionListenerTable m_listeners;
    ConnectionListenerTable m_asyncListeners; // guarded by m_asyncMutex
    Mutex m_asyncMutex;                        // guards m_asyncListeners and their deliveries
};

} // namespace Korvix
