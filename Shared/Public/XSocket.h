#pragma once

#include <cstdint>
#include <string>

#include "Public/MessageTypes.h"
#include "Public/Receipt.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"
#include "Public/XSocketListener.h"

namespace Korvix
{

// One remote endpoint of a socket manager: an outgoing connection (returned at once by
// XSocketManager::OpenConnection, still connecting) or a connection accepted on a
// listening port. Only the socket manager makes sockets.
//
// All operations but Send belong to the host thread. Send may be called from any thread
// and hands the bytes straight to the reliable-UDP layer, which copies them.
//
// Releasing the last reference closes the connection (with a notice to the remote side
// while it is still connected).
class XSocket : public AtomicRefCounted, public Reflection::KvxObject
{
public:
    KVX_REFLECTION_DECLARE(XSocket)

    enum Status : int32_t
    {
        Disconnected = 0, // the attempt failed or the connection ended
        Connecting = 2,   // every socket starts here
        Connected = 3,
    };

    // Unique within the process and never reused: the first socket gets 1.
    virtual uint64_t GetID() const = 0;

    // Sends one whole message. The socket must be connected: callers test IsConnected
    // first. The send parameters go to the reliable-UDP layer unchanged. False when the
    // layer did not take the message (it has logged why).
    virtual bool Send(const unsigned char* data, unsigned int size, MessagePriority priority,
                      MessageReliability reliability, MessageChannel channel) = 0;

    // Makes `listener` the socket's one listener until the returned receipt is released.
    // The receipt holds a reference to the socket. Registering while another listener is
    // registered is a programming error.
    virtual ref_ptr<Receipt> RegisterListener(XSocketListener* listener) = 0;

    // Bytes sent on this socket that the remote has not yet acknowledged: held back by the
    // transport until the remote makes room, or sent and in flight. 0 once the remote has
    // everything, and for a socket that is not (or no longer) connected. Cheap: one lookup
    // in the transport. Any thread. A socket that does not send through the reliable-UDP
    // layer has nothing waiting.
    virtual uint64_t GetBytesWaitingToSend() const { return 0; }

    virtual Status GetStatus() const = 0;
    virtual bool IsConnected() const = 0;

    // For an outgoing socket, the name and port given to OpenConnection until the
    // connection answers; afterwards, and for an accepted socket, the remote address as
    // dotted text and its port.
    virtual const std::string& GetRemoteSystemName() const = 0;
    virtual unsigned short GetRemoteSystemPort() const = 0;
};

} // namespace Korvix
