#pragma once

// Keeps one element tree identical with every peer it is connected to, over one message
// identifier (MessageID::SyncData for the application's tree, MessageID::InternalSyncData
// for the system's own). Local changes to the tree are sent on the next Update; changes
// from peers are transformed against the local ones that the peer has not yet seen,
// applied, relayed to the other peers and announced to the element listeners.
//
// Not safe for concurrent use: a manager is created, updated and given its network
// callbacks on one thread (the host thread on a client, the session's thread on the
// server).

#include "Public/AuthorityLevel.h"
#include "Public/IUpdateable.h"
#include "Public/MessageTypes.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"

namespace Korvix
{

class NetworkConnection;
class ObjectElement;
class SyncListener;
class User;

namespace Sync
{

class SyncManager : public RefCounted, public Reflection::KvxObject, public IUpdateable
{
public:
    KVX_REFLECTION_DECLARE(SyncManager)

    // localUser must not be null.
    static ref_ptr<SyncManager> Create(MessageID messageID, AuthorityLevel authorityLevel,
                                       const ref_ptr<User>& localUser);

    virtual ~SyncManager() {}

    // Sets the one listener. Refuses (false, with a log line) a null listener, a second
    // listener, and a listener registered anywhere else. The registration keeps the
    // manager alive until the listener is destroyed.
    virtual bool RegisterListener(SyncListener* listener) = 0;
    // Lets go of the listener, if one is registered, without calling it: for the owner
    // that shuts the client down (the registration would otherwise keep the manager).
    virtual void ReleaseListener() = 0;

    // Makes the connection a peer: the identity exchange starts as soon as it is
    // connected, then the whole tree and every later change follow.
    virtual void AddConnection(const ref_ptr<NetworkConnection>& connection) = 0;
    // Ends a peer; the objects of its user go when its identity had been accepted (on the
    // server only that user's, on a client everything owned by another user).
    virtual void RemoveConnection(const ref_ptr<NetworkConnection>& connection) = 0;

    virtual ref_ptr<ObjectElement> GetRootObject() = 0;

    // True when nothing waits to be sent, applied or acknowledged on any peer.
    virtual bool IsFullySynced() const = 0;

    virtual const ref_ptr<User>& GetLocalUser() const = 0;

    // Logs the peers' counters and the whole tree.
    virtual void PrintSyncData() const = 0;
};

} // namespace Sync
} // namespace Korvix
