#pragma once

#include "Public/RefCounted.h"

namespace Korvix
{

class XSocket;

// The one listener of a socket. The socket keeps a plain pointer and never deletes it:
// the registrant releases the registration receipt before it goes away.
//
// Every call but OnMessageReceivedAsync runs on the host thread (the thread that calls
// the socket manager's Update). OnMessageReceivedAsync runs on the thread that does the
// manager's network work (its network thread; for a manager without one, the host thread
// inside Update, before the packet's OnMessageReceived) while the socket manager holds its
// peer lock: it must not release sockets, receipts or anything else that reaches the
// socket manager.
class XSocketListener
{
public:
    enum FailureReason : int32_t
    {
        AttemptFailed = 0,
        AlreadyConnected = 1,
        NoFreeConnections = 2,
        Other = 3,
        AccessKeyRefused = 4,  // the remote did not take our access key, or proved none
        AccessKeyRequired = 5, // the remote requires an access key, and this side has none
    };

    virtual void OnConnected(const ref_ptr<XSocket>& socket) = 0;
    virtual void OnConnectionFailed(const ref_ptr<XSocket>& socket, FailureReason reason) = 0;
    virtual void OnDisconnected(const ref_ptr<XSocket>& socket) = 0;
    // The whole packet, its message identifier byte first; valid during the call only.
    virtual void OnMessageReceived(const ref_ptr<XSocket>& socket, const unsigned char* data, unsigned int size) = 0;
    // The same packet, earlier, on the thread of the network work (see above).
    virtual void OnMessageReceivedAsync(const ref_ptr<XSocket>& socket, const unsigned char* data,
                                        unsigned int size) = 0;

protected:
    // A socket never deletes its listener.
    ~XSocketListener() {}
};

// Receives the sockets that a socket manager accepted on a port registered with
// XSocketManager::AcceptConnections. Called on the host thread from Update, with a socket
// that already knows its remote address (and is normally connected). The listener must
// keep a reference: a socket that nobody holds when the call returns is destroyed, which
// closes its connection.
class IncomingXSocketListener
{
public:
    virtual void OnNewConnection(const ref_ptr<XSocket>& socket) = 0;

    // The port could not be opened (another program holds it, for example): the receipt
    // is inert and no connection will come. Called once, on the host thread from Update,
    // unless the receipt was released first.
    virtual void OnListenFailed(unsigned short port) {}

protected:
    ~IncomingXSocketListener() {}
};

} // namespace Korvix
