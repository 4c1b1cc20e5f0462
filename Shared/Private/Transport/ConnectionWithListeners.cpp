/*
 * Forwards registrations to two separate tables: the plain pair changes m_listeners without a
 * lock, the Async pair changes m_asyncListeners under m_asyncMutex.
 */
#include "Private/Transport/ConnectionWithListeners.h"

namespace Korvix
{

void ConnectionWithListeners::AddListener(unsigned char messageType, NetworkConnectionListener* listener)
{
    m_listeners.Add(messageType, listener);
}

void ConnectionWithListeners::RemoveListener(unsigned char messageType, NetworkConnectionListener* listener)
{
    m_listeners.Remove(messageType, listener);
}

void ConnectionWithListeners::AddListenerAsync(unsigned char messageType, NetworkConnectionListener* listener)
{
    ScopedLock lock(m_asyncMutex);
    m_asyncListeners.Add(messageType, listener);
}

void ConnectionWithListeners::RemoveListenerAsync(unsigned char messageType, NetworkConnectionListener* listener)
{
    // Waits while a delivery holds the mutex, so removal cannot overlap a listener call.
    ScopedLock lock(m_asyncMutex);
    m_asyncListeners.Remove(messageType, listener);
}

} // namespace Korvix
