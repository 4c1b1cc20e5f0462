#pragma once

#include "Public/AudioManager.h"
#include "Public/ClientConfig.h"
#include "Public/NetworkConnection.h"
#include "Public/ObjectElement.h"
#include "Public/PairingManager.h"
#include "Public/RefCounted.h"
#include "Public/RoomManager.h"
#include "Public/SessionManager.h"
#include "Public/Settings.h"
#include "Public/SyncListener.h"
#include "Public/User.h"
#include "Public/UserPresenceManager.h"
#include "Public/XString.h"

namespace Korvix
{

// The client library's entry object. The application creates one from a configuration,
// calls Update once per frame on its own thread (the host thread), reaches every other
// client service through the getters, and releases it to shut the client down.
//
// A primary client keeps itself connected to the session-list server: a lost connection
// or a failed attempt is retried at once, but never sooner than 3 s after the previous
// attempt started. A server that rejects the handshake (another protocol version) is not
// tried again until SetServerConnectionInfo names a server.
//
// Every operation, and every listener callback of the client, runs on the host thread.
class SharingManager : public AtomicRefCounted
{
public:
    // The configuration is read during the call only.
    static ref_ptr<SharingManager> Create(const ref_ptr<ClientConfig>& config);

    virtual ~SharingManager() {}

    // Null on a secondary client.
    virtual const ref_ptr<SessionManager>& GetSessionManager() = 0;
    virtual const ref_ptr<UserPresenceManager>& GetUserPresenceManager() = 0;
    // Null unless the configuration made the client a voice endpoint.
    virtual const ref_ptr<AudioManager>& GetAudioManager() = 0;
    // Pairs this client with its other device (direct or visual pair makers); never null.
    virtual const ref_ptr<PairingManager>& GetPairingManager() = 0;
    virtual const ref_ptr<RoomManager>& GetRoomManager() = 0;
    // The root of the application's shared tree.
    virtual ref_ptr<ObjectElement> GetRootSyncObject() = 0;
    // The one listener of the application's tree; false (logged) when one is registered.
    virtual bool RegisterSyncListener(SyncListener* listener) = 0;
    // The frame's work, in this order: received messages and connection events, the
    // system's tree, the application's tree, pairing, the side-cars, then the profiler.
    virtual void Update() = 0;
    virtual ref_ptr<NetworkConnection> GetPairedConnection() = 0;
    // The connection of the joined session (not the session-list connection); it exists
    // whether or not a session is joined.
    virtual ref_ptr<NetworkConnection> GetServerConnection() = 0;
    virtual const ref_ptr<Settings>& GetSettings() = 0;
    // Leaves the current session and connects to another session-list server. The port
    // keeps its low 16 bits; a null address, or a port that comes out as 0, is refused
    // with an error line and changes nothing. A secondary client has no server: refused
    // with a warning.
    virtual void SetServerConnectionInfo(const ref_ptr<XString>& address, unsigned int port) = 0;
    virtual ref_ptr<User> GetLocalUser() = 0;
    // Renames the local user (1 to 30 bytes), tells the paired device and the server.
    virtual void SetUserName(const ref_ptr<XString>& name) = 0;

    // Blocks the host thread until Update has something to do: a message or connection
    // event has arrived, or the reconnection timer is due; or at most maxMilliseconds.
    // True when woken by one of these, false when the time ran out. For a host without a
    // frame loop of its own, in place of polling Update.
    virtual bool WaitUntilUpdateDue(unsigned int maxMilliseconds) = 0;
};

} // namespace Korvix
