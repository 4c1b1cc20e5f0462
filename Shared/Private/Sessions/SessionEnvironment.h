#pragma once

// What a client's sessions and session manager use of the client around them: its socket
// manager, its connections, its two sync managers and its local user. The client context
// implements it; the sessions know nothing else of the client, which is built above them.
//
// Every getter returns the same object for the whole life of the environment. Host
// thread only.

#include "Public/NetworkConnection.h"
#include "Public/RefCounted.h"
#include "Public/SyncManager.h"
#include "Public/User.h"
#include "Public/XSocketManager.h"

namespace Korvix
{

class SessionEnvironment : public AtomicRefCounted
{
public:
    virtual const ref_ptr<XSocketManager>& GetXSocketManager() const = 0;
    // Null on a secondary client.
    virtual const ref_ptr<NetworkConnection>& GetSessionListConnection() const = 0;
    // The connection a joined session uses.
    virtual const ref_ptr<NetworkConnection>& GetSessionConnection() const = 0;
    // The connection to the paired secondary; has no socket until pairing succeeds.
    virtual const ref_ptr<NetworkConnection>& GetPairedConnection() const = 0;
    // The application's tree and the system's own tree: a joined session is added to both.
    virtual const ref_ptr<Sync::SyncManager>& GetSyncManager() const = 0;
    virtual const ref_ptr<Sync::SyncManager>& GetInternalSyncManager() const = 0;
    virtual const ref_ptr<User>& GetLocalUser() const = 0;
};

} // namespace Korvix
