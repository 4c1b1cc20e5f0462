#pragma once

// RakNet::SignaledEvent of our reliable-UDP layer (a compatible subset of RakNet,
// implemented over ENet): the wake-up event that one network thread waits on.
//
// It is an eventfd together with the UDP sockets of every peer started with it. A wait
// polls all of them, so the waiter wakes at once when SetEvent is called or when a
// datagram arrives on any of those sockets, and sleeps otherwise: no busy-waiting. A
// set event releases one wait and is clear again afterwards. The waiter does not read
// the sockets; the peers' update cycles do.
//
// This is the transport's platform unit for waiting: its whole concern is the eventfd
// and the poll over it and the sockets, and no other unit of the transport makes those
// calls (Platform/Sockets holds the address and port calls).

#include <vector>

#include "Public/Utils/Mutex.h"

namespace RakNet
{

class SignaledEvent
{
public:
    SignaledEvent();
    ~SignaledEvent();
    SignaledEvent(const SignaledEvent&) = delete;
    SignaledEvent& operator=(const SignaledEvent&) = delete;

    // Creates the eventfd; a second call does nothing.
    void InitEvent();
    // Closes it. Only while no other thread uses the event.
    void CloseEvent();

    // Wakes one wait (the current one, or the next). Any thread.
    void SetEvent();

    // Returns when the event is set (and clears it), when a datagram is waiting on one
    // of the registered sockets, or after `timeoutMs` milliseconds; a negative time-out
    // waits without a limit.
    void WaitOnEvent(int timeoutMs);

    // Used by the peers of the layer: a started peer registers its socket, and removes
    // it before the socket is closed. Removal wakes a wait in progress, so that it does
    // not go on polling a closed descriptor.
    void AddSocket(int socketDescriptor);
    void RemoveSocket(int socketDescriptor);

private:
    Korvix::Mutex m_mutex; // guards m_eventFd and m_sockets; held only for short copies
    int m_eventFd;
    std::vector<int> m_sockets;
};

} // namespace RakNet
