#pragma once

#include <string>
#include <vector>

#include "Public/IPAddressV4.h"
#include "Public/IUpdateable.h"
#include "Public/Receipt.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"
#include "Public/SystemRole.h"
#include "Public/Utils/Event.h"
#include "Public/XSocket.h"
#include "Public/XSocketListener.h"

namespace Korvix
{

// The one door to the network: opens outgoing connections, listens on ports, answers LAN
// discovery pings, and owns the network thread that drives every reliable-UDP peer of
// the manager and hands received packets over to the host thread.
//
// The host thread is the one thread that calls Update and the operations below, and
// releases sockets and receipts; socket listeners are called on it from Update.
//
// The manager lives until its owner, every socket it made and every receipt it handed
// out are gone; its network thread stops with it.
class XSocketManager : public AtomicRefCounted, public Reflection::KvxObject, public IUpdateable
{
public:
    KVX_REFLECTION_DECLARE(XSocketManager)

    // A new manager whose network thread is already running.
    static ref_ptr<XSocketManager> Create();

    // The machine's local IPv4 addresses, in the reliable-UDP layer's order.
    static std::vector<IPAddressV4> GetLocalMachineAddresses();

    // Starts connecting to a host name or dotted address; never null. The socket is
    // Connecting; success or failure reaches its listener later, from Update. Port 0 is a
    // programming error.
    virtual ref_ptr<XSocket> OpenConnection(const std::string& remoteName, unsigned short remotePort) = 0;

    // Accepts up to maxConnections connections on `port` while the receipt lives; each
    // becomes a new socket handed to listener->OnNewConnection. Releasing the receipt
    // stops listening; sockets already accepted keep working. A port that cannot be
    // opened is logged as an error and reported to listener->OnListenFailed from a later
    // Update; the receipt is then inert.
    virtual ref_ptr<Receipt> AcceptConnections(unsigned short port, unsigned short maxConnections,
                                               IncomingXSocketListener* listener) = 0;

    // While the receipt lives, unconnected pings to `port` are answered with this
    // machine's 129-byte description: the host name in a zero-filled 128-byte field, then
    // the role byte.
    virtual ref_ptr<Receipt> AcceptDiscoveryPings(unsigned short port, SystemRole role) = 0;

    // This machine's address as the remote side of `socket` sees it, as dotted text; empty
    // for a socket of another kind or one that has no peer yet.
    virtual std::string GetLocalAddressForRemoteClient(const ref_ptr<XSocket>& socket) const = 0;

    // Set by the network thread after every packet it reads; never reset by the manager.
    // A host thread may wait on it instead of polling.
    virtual Event& GetMessageArrivedEvent() = 0;
};

} // namespace Korvix
