#pragma once

#include "Public/ClientRole.h"
#include "Public/MessageTypes.h"
#include "Public/NetworkOutMessage.h"
#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

class NetworkConnectionListener;
class User;
class XSocket;

// A connection to one remote process: sends whole messages to it and hands each received
// message to the listeners registered for the message's identifier (its first byte).
//
// Listeners registered with AddListener are called on the thread that drives the socket
// manager (the host thread); those registered with AddListenerAsync receive messages on
// the network thread as they arrive, and connection events on the host thread. A listener
// registered under any identifier below MessageID::ConnectionEvents is filed under it and
// hears connection events only. A listener is told each connection event once per
// registration.
//
// Besides plain sends, a client of a session has two envelopes that the session server
// unpacks and forwards: Broadcast (to every other client of the session) and SendTo (to
// the connections of one user). Receivers see only the inner message.
class NetworkConnection : public AtomicRefCounted
{
public:
    virtual ~NetworkConnection() {}

    virtual bool IsConnected() const = 0;

    // Random, fixed for the connection's life, whatever sockets it goes through.
    virtual unsigned long long GetConnectionGUID() const = 0;

    // With releaseMessage true the message goes back to the pool afterwards, also when
    // nothing could be sent; the caller must not use it again. True when the transport
    // took the message; false when it was dropped (not connected, or refused by the
    // reliable-UDP layer), which has been logged.
    virtual bool Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority = MessagePriority::Medium,
                      MessageReliability reliability = MessageReliability::ReliableOrdered,
                      MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) = 0;

    // role: ClientRole::Primary or ClientRole::Secondary for one of the user's devices,
    // ClientRole::Unspecified for both.
    virtual void SendTo(const ref_ptr<User>& user, ClientRole role, const ref_ptr<NetworkOutMessage>& msg,
                        MessagePriority priority = MessagePriority::Medium,
                        MessageReliability reliability = MessageReliability::ReliableOrdered,
                        MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) = 0;

    virtual void Broadcast(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority = MessagePriority::Medium,
                           MessageReliability reliability = MessageReliability::ReliableOrdered,
                           MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) = 0;

    virtual void AddListener(unsigned char messageType, NetworkConnectionListener* listener) = 0;
    virtual void RemoveListener(unsigned char messageType, NetworkConnectionListener* listener) = 0;

    // May be called from any thread, but not from inside an asynchronous delivery of the
    // same connection. An asynchronous listener must keep the connection alive (hold a
    // reference to it) for as long as it is registered.
    virtual void AddListenerAsync(unsigned char messageType, NetworkConnectionListener* listener) = 0;
    virtual void RemoveListenerAsync(unsigned char messageType, NetworkConnectionListener* listener) = 0;

    // An empty message from the pool, with messageType written as its first byte.
    virtual ref_ptr<NetworkOutMessage> CreateMessage(unsigned char messageType) = 0;
    // Gives an unsent message back to the pool; the caller must not use it afterwards.
    virtual void ReturnMessage(const ref_ptr<NetworkOutMessage>& msg) = 0;

    virtual void Disconnect() = 0;

    // The remote system's name, or null without a socket.
    virtual ref_ptr<XString> GetRemoteAddress() const = 0;

    virtual const ref_ptr<XSocket>& GetSocket() const = 0;
    // Hands the connection the socket of a completed handshake (null drops the current
    // one). Listeners hear OnConnected at once when the socket is already connected.
    virtual void SetSocket(const ref_ptr<XSocket>& socket) = 0;
};

} // namespace Korvix
