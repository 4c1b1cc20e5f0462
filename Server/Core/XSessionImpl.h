#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Transport/PendingHandshakes.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionDescriptorImpl.h"
#include "Private/Sessions/SessionMessageRouter.h"
#include "Public/Utils/Mutex.h"
#include "Public/HandshakeLogic.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/NetworkHandshake.h"
#include "Public/Receipt.h"
#include "Public/SyncManager.h"
#include "Public/Utils/MemberFuncThread.h"
#include "Public/XSocket.h"
#include "Public/XSocketListener.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Server/Core/Forwarding.h"
#include "Server/Core/XSession.h"

namespace Korvix
{

class AudioSessionProcessorServer;
class ServerRoomManager;

// One session hosted by the server. It listens on a port of its own with a socket
// manager and a thread of its own, which does both the session's network work (the socket
// manager is driven by it and has no network thread) and its logic; runs the session handshake with every client that
// connects; accepts or refuses each client's join; holds the authoritative copies of the
// application tree (140) and the internal tree (149, rooms and anchors); relays broadcast
// and addressed messages; keeps the rooms' anchors; mixes voice; and reports users joining,
// leaving and changing, and the session becoming empty, to its callback.
//
// Threads: everything of the session runs on its own thread, except construction,
// destruction, RegisterCallback (and the release of its receipt) and the getters of
// XSession and GetSessionDescriptor, which the owner calls from its thread.
class XSessionImpl : public XSession, public NetworkConnectionListener, public IncomingXSocketListener
{
public:
    static const unsigned short kMaxConnections = 500;

    // What the owner's thread may read of a joined user.
    struct UserEntry
    {
        std::string m_name;
        int m_id;
        bool m_muteState;
    };
    // A session that nobody has joined is handled as empty once it has been empty longer.
    static constexpr uint64_t kEmptyThresholdMS = 5000;
    // A client that completed the handshake has this long to ask to join; until then it
    // holds one of the port's connections.
    static constexpr std::chrono::milliseconds kJoinDeadline{30000};
    static const unsigned int kMessagePoolSize = 50;

    // Listens on `port` and starts the session's thread, unless the port is taken by
    // someone else: the session is then not OK, and its owner tries another port.
    // With an access key set, the port takes only connections that prove it.
    XSessionImpl(const std::string& name, unsigned short port, SessionType type, unsigned int id,
                 const AccessKey& key = AccessKey());

    // A session that neither listens nor runs a thread: its caller hands it connected
    // sockets (AdoptClient) and runs its passes (RunPass), all on one thread. For driving
    // the session's handling of what clients send without sockets, as the fuzz target does.
    struct Unattended
    {
    };
    XSessionImpl(const std::string& name, SessionType type, unsigned int id, Unattended);

    ~XSessionImpl() override;

    XSessionImpl(const XSessionImpl&) = delete;
    XSessionImpl& operator=(const XSessionImpl&) = delete;

    // Listening and its thread running.
    bool IsOK() const;

    // Unattended sessions only: a connected socket as a client that has completed the
    // session handshake, and one pass of the session's loop without waiting.
    void AdoptClient(const ref_ptr<XSocket>& socket);
    void RunPass();

    // Ends the session's thread and waits for it; afterwards the session does nothing
    // by itself. The owner calls it, from its own thread, before it lets go of the
    // session: a report in progress holds a reference to the session, and the release of
    // that reference must not be the last one, or the thread would wait for itself.
    void StopThread();
    unsigned short GetPort() const { return m_port; }

    // The session as the client behind `remote` (a socket of the session-list server)
    // sees it: the address is this machine's address as seen from that client.
    ref_ptr<SessionDescriptorImpl> GetSessionDescriptor(const ref_ptr<XSocket>& remote) const;

    // The bytes a session's entry takes in a session-list reply, for any client: the
    // address is measured at its longest.
    static size_t MeasureListEntry(const std::string& name, unsigned int id, SessionType type, unsigned short port,
                                   const std::vector<UserEntry>& users);

    // XSession
    ref_ptr<Receipt> RegisterCallback(SessionChangeCallback* callback) override;
    unsigned int GetID() const override { return m_id; }
    std::string GetName() const override { return m_name; }
    SessionType GetSessionType() const override { return m_type; }
    int GetUserCount() const override;
    std::string GetUserName(int index) const override;
    int GetUserID(int index) const override;
    bool GetUserMuteState(int index) const override;

    // NetworkConnectionListener: message 137 and the loss of a client's connection.
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

    // IncomingXSocketListener
    void OnNewConnection(const ref_ptr<XSocket>& socket) override;

private:
    // One client of the session, pending (handshake done, not joined) or joined.
    class RemoteClient : public RefCounted
    {
    public:
        // The client's own connection.
        ref_ptr<NetworkConnection> m_primaryConnection;
        // Its paired secondary device, tunnelled through the primary connection.
        ref_ptr<NetworkConnection> m_secondaryConnection;
        std::string m_userName;
        // Fixed at join: sync ownership and addressed messages use this ID for the
        // client's whole stay.
        int m_userID = 0;
        bool m_muteState = false;
        // Until it has joined: when the client is closed if it has not asked to join.
        PendingHandshakes::Clock::time_point m_joinDeadline;
    };

    typedef std::vector<ref_ptr<RemoteClient>> ClientList;

    // What both public constructors share: everything but listening and the thread.
    XSessionImpl(const std::string& name, unsigned short port, SessionType type, unsigned int id, Unattended);

    void ThreadFunc();
    void RegisterRouterHandlers();

    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result);
    void AddPendingClient(const ref_ptr<XSocket>& socket);
    // Closes the handshakes and the pending clients whose deadlines have passed.
    void CloseOverdueConnections();
    // Blocks until a datagram arrives at the session's port, StopThread is called, or the
    // next deadline falls due: the session's (the empty timer, a handshake or join
    // deadline, a sync peer due to be closed) or the transport's (retransmissions, pings,
    // time-outs); returns at once when a sync manager still has changes to send or
    // received operations to apply, or the last pass left received messages behind.
    void WaitForWork();

    void OnJoinSessionRequest(const JoinSessionRequest& request, const ref_ptr<NetworkConnection>& connection);
    void OnUserChangedSessionMsg(const UserChangedSessionMsg& message, const ref_ptr<NetworkConnection>& connection);

    // Handles the session as empty once per empty period: at once with `force` (the last
    // joined user left), otherwise when nobody has been joined for more than
    // kEmptyThresholdMS. Only from the session's loop, never from inside a callback.
    void CheckIfEmpty(bool force);

    // The client whose own connection is `connection`, or the end of the list.
    static ClientList::iterator FindClient(ClientList& clients, const ref_ptr<NetworkConnection>& connection);
    // Stops listening to a client's connection for session control and forgets it.
    void DropClient(const ref_ptr<RemoteClient>& client);
    // Undoes everything the join attached to a joined client's connections, then drops
    // it. With `userLeft` the user also leaves every room; the session's own teardown
    // skips that, its rooms going with it.
    void DetachJoinedClient(const ref_ptr<RemoteClient>& client, bool userLeft);
    // The joined users as the owner's thread may read them.
    std::vector<UserEntry> CollectUsers() const;
    void PublishUsers();
    // Asks the owner whether the session-list entry may grow to hold `users`; true when
    // there is no owner. Logs why not.
    bool ListEntryFits(const std::vector<UserEntry>& users, const char* what);

    // Called by the release of the receipt of RegisterCallback.
    void UnregisterCallback(SessionChangeCallback* callback);
    SessionChangeCallback* GetCallback() const { return m_callback.load(std::memory_order_acquire); }

    // Makes a joined client's connection a peer of the sync manager, with the user ID
    // accepted at join and no more than a primary's rank.
    static void AddSyncPeer(const ref_ptr<Sync::SyncManager>& syncManager,
                            const ref_ptr<NetworkConnection>& connection, int userID);

    ref_ptr_ts<NetworkMessagePool> m_messagePool;
    ref_ptr<BroadcastForwarder> m_broadcastForwarder;
    ref_ptr<SendToForwarder> m_sendToForwarder;
    ref_ptr<AudioSessionProcessorServer> m_audioProcessor;
    ClientList m_joinedClients;
    ClientList m_pendingClients;
    PendingHandshakes m_pendingConnections;
    SessionMessageRouter m_router;
    const std::string m_name;
    const unsigned int m_id;
    const SessionType m_type;
    ref_ptr<Receipt> m_listenReceipt;
    // Driven by the session's thread: no network thread of its own.
    ref_ptr<XSocketManagerImpl> m_socketManager;
    // Guards m_users: the joined users as the owner's thread sees them.
    mutable Mutex m_lock;
    std::vector<UserEntry> m_users;
    std::atomic<SessionChangeCallback*> m_callback;
    const unsigned short m_port;
    ref_ptr<Sync::SyncManager> m_appSyncManager;
    ref_ptr<Sync::SyncManager> m_internalSyncManager;
    ref_ptr<ServerRoomManager> m_roomManager;
    ref_ptr<MemberFuncThread> m_thread;
    // Listening and the thread started; fixed by the constructor.
    bool m_ready;
    // Steady-clock nanoseconds up to which empty time has been counted.
    int64_t m_lastCheckTime;
    uint64_t m_emptyTime;
    bool m_emptyHandled;
    // A joined user left during this pass; the loop handles the session as empty then.
    bool m_lastUserLeft;
    // An ad-hoc session that was handled as empty takes no more clients.
    bool m_closed;
    std::atomic<int32_t> m_stopFlag;
};

} // namespace Korvix
