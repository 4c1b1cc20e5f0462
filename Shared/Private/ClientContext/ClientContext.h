#pragma once

#include "Private/Sessions/SessionEnvironment.h"
#include "Public/AudioManager.h"
#include "Public/ClientConfig.h"
#include "Public/ClientRole.h"
#include "Public/NetworkConnection.h"
#include "Public/RefCounted.h"
#include "Public/SyncManager.h"
#include "Public/User.h"
#include "Public/UserPresenceManager.h"
#include "Public/XSocketManager.h"

namespace Korvix
{

// The hub of a client: it owns the socket manager, the client's three connections, the
// local user, the two sync managers, presence and, when enabled, voice. Everything is
// built by the constructor and never replaced afterwards (the objects themselves change
// state: connections gain and lose sockets, the user changes name), so every getter
// returns the same object for the whole life of the context.
//
// A primary client has a session-list connection and its own session connection; a
// secondary has no session-list connection, and its session connection is a tunnel
// through the paired primary.
//
// Host thread only; the constructor starts the socket manager's network thread.
class ClientContext : public SessionEnvironment
{
public:
    static constexpr unsigned int kMessagePoolSize = 50;

    // A null configuration builds a primary client with the default configuration.
    explicit ClientContext(const ref_ptr<ClientConfig>& config);
    ~ClientContext() override;

    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    const ref_ptr<XSocketManager>& GetXSocketManager() const override;
    // Null on a secondary client.
    const ref_ptr<NetworkConnection>& GetSessionListConnection() const override;
    // The connection a joined session uses: on a primary a plain connection whose socket
    // the joining session supplies, on a secondary a tunnel over the paired connection.
    const ref_ptr<NetworkConnection>& GetSessionConnection() const override;
    // Has no socket until pairing succeeds.
    const ref_ptr<NetworkConnection>& GetPairedConnection() const override;
    // The application's tree (MessageID::SyncData).
    const ref_ptr<Sync::SyncManager>& GetSyncManager() const override;
    // The system's own tree, rooms and anchors (MessageID::InternalSyncData).
    const ref_ptr<Sync::SyncManager>& GetInternalSyncManager() const override;
    // The leader on a primary, the follower on a secondary.
    const ref_ptr<UserPresenceManager>& GetUserPresenceManager() const;
    // Null unless the configuration enabled voice.
    const ref_ptr<AudioManager>& GetAudioManager() const;
    // The one local user, shared with the sync managers, presence and the sessions.
    const ref_ptr<User>& GetLocalUser() const override;
    ClientRole GetClientRole() const;
    bool IsPrimaryClient() const;
    // A sync manager's next Update has work without anything new arriving (changes to
    // send, received operations left by the last slice, an acknowledgement held back).
    bool HasSyncWorkPending() const;

private:
    // Declaration order is release order reversed: the user goes first, the socket
    // manager last, once every connection (and so every socket) is gone.
    ref_ptr<XSocketManager> m_socketManager;
    ref_ptr<NetworkConnection> m_sessionListConnection;
    ref_ptr<NetworkConnection> m_sessionConnection;
    ref_ptr<NetworkConnection> m_pairedConnection;
    ref_ptr<Sync::SyncManager> m_syncManager;
    ref_ptr<Sync::SyncManager> m_internalSyncManager;
    ref_ptr<UserPresenceManager> m_userPresenceManager;
    ref_ptr<AudioManager> m_audioManager;
    ref_ptr<User> m_localUser;
    ClientRole m_role;
};

} // namespace Korvix
