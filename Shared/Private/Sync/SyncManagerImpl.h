#pragma once

// The sync manager: one tree (its sync context) kept in step with a star of peers.
//
// Every peer is an independent two-party stream with its own pair of counters. Each
// operation sent to a peer is stamped with how many operations had been queued to that
// peer before it and how many had been processed from it; the stamps on what the peer
// sends back tell which of our operations it had seen, so a received operation is
// transformed only against the ones it had not (kept in the peer's unacknowledged
// queue). What is applied from one peer is relayed to all the others as if it were our
// own, with our authority level.
//
// A peer that breaks the protocol (a message it cannot have built, counters out of order,
// an operation that does not fit the tree, a second identity) is refused: the rest of its
// message is dropped and its connection is closed with an error line. Nothing a peer
// sends stops the process.
//
// Closing a connection tells its listeners before it returns, and they may remove peers
// from this manager or let go of it altogether (a session that empties replaces its
// tree). So a refused peer's record is reset at once, but its connection is closed only
// when the manager has left its own loops: as the last step of Update and of a delivery.
//
// Change lists are cut at kMaxChangeListBytes, so a whole tree of any size reaches a new
// peer, in order; a change list the transport does not take is never counted as sent:
// the peer's connection is closed instead.

#include <deque>
#include <string>
#include <vector>

#include "Private/Sync/Operation.h"
#include "Private/Sync/SyncContext.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/Receipt.h"
#include "Public/SyncListener.h"
#include "Public/SyncManager.h"

namespace Korvix
{
namespace Sync
{

class SyncManagerImpl : public SyncManager, public NetworkConnectionListener
{
public:
    KVX_REFLECTION_DECLARE(SyncManagerImpl)

    // The system ID of a peer whose identity is not known.
    static const int kUnknownSystemID = -1;
    // The largest change list sent, in bytes, message identifier included.
    static constexpr unsigned int kMaxChangeListBytes = 1024 * 1024;

    // Sub-types of a sync message, the byte after the message identifier.
    enum SyncMessageType : unsigned char
    {
        kIdentityInfo = 0,
        kSyncChanges = 1,
    };

    // A position in one direction of a peer's stream.
    struct OperationalState
    {
        int m_opsSent = 0;
        int m_opsReceived = 0;
    };

    struct VersionedOp
    {
        ref_ptr<Operation const> m_op;
        OperationalState m_state;
    };

    // Which owners' objects go when a peer is lost.
    class UserDiscriminator
    {
    public:
        virtual ~UserDiscriminator() {}
        virtual bool operator()(int ownerID) const = 0;
    };

    // The server: exactly the departed user's objects.
    class OnlyUser : public UserDiscriminator
    {
    public:
        explicit OnlyUser(int userID) : m_userID(userID) {}
        bool operator()(int ownerID) const override { return ownerID == m_userID; }

    private:
        int m_userID;
    };

    // A client: every object that belongs to another user; unowned objects stay.
    class AllButUser : public UserDiscriminator
    {
    public:
        explicit AllButUser(int userID) : m_userID(userID) {}
        bool operator()(int ownerID) const override { return ownerID != m_userID && ownerID != User::kInvalidUserID; }

    private:
        int m_userID;
    };

    // The record of one peer.
    struct RemoteSyncPeer
    {
        // Received, not yet processed, in arrival order.
        std::vector<VersionedOp> m_incoming;
        // Queued to the peer and not yet acknowledged, oldest first; a received operation
        // is transformed against these.
        std::deque<VersionedOp> m_outgoing;
        // Written into the next change list.
        std::vector<VersionedOp> m_sendList;
        ref_ptr<NetworkConnection> m_connection;
        ref_ptr<Receipt> m_listenerReceipt;
        OperationalState m_localState;
        // The stamp of the last operation processed from the peer.
        OperationalState m_remoteState;
        // What the peer has been told about our receiving.
        int m_reportedOpsReceived = 0;
        int m_systemID = kUnknownSystemID;
        AuthorityLevel m_authorityLevel = AuthorityLevel::Unassigned;
        std::string m_userName;
        // The user whose objects go when the peer is lost.
        int m_userID = User::kInvalidUserID;
        bool m_bHandshakeComplete = false;
        bool m_bInitialStateSent = false;
        // Set by the owner when it knows the peer's user from elsewhere (the user ID a
        // session accepted at join); it then overrides what the identity message says.
        // Kept across resets, like the connection.
        int m_fixedUserID = User::kInvalidUserID;

        bool IsReady() const { return m_bHandshakeComplete && m_bInitialStateSent; }

        // Queues one operation to the peer, stamped with the state before it is counted.
        void SendOp(const ref_ptr<Operation const>& op);

        // Back to the state of a record just added, but for the connection, its receipt
        // and the fixed user ID.
        void Reset();
    };

    SyncManagerImpl(MessageID messageID, AuthorityLevel authorityLevel, const ref_ptr<User>& localUser);
    ~SyncManagerImpl() override;

    SyncManagerImpl(const SyncManagerImpl&) = delete;
    SyncManagerImpl& operator=(const SyncManagerImpl&) = delete;

    // SyncManager
    bool RegisterListener(SyncListener* listener) override;
    void ReleaseListener() override;
    void AddConnection(const ref_ptr<NetworkConnection>& connection) override;
    void RemoveConnection(const ref_ptr<NetworkConnection>& connection) override;
    ref_ptr<ObjectElement> GetRootObject() override;
    bool IsFullySynced() const override;
    const ref_ptr<User>& GetLocalUser() const override;
    void PrintSyncData() const override;

    // IUpdateable
    void Update() override;

    // NetworkConnectionListener
    void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

    const ref_ptr<SyncContext>& GetContext() const { return m_syncContext; }

    // Local changes wait for the next Update to go out (changes made while the last
    // Update ran, such as the deletion of a departed user's objects).
    bool HasUnsentChanges() const { return !m_syncContext->GetAppliedOperations().empty(); }

    // As IsFullySynced, for one peer only: a client's other peers (a paired device that
    // is not there) do not hold it up. False when the connection is not a peer.
    bool IsFullySyncedWith(const ref_ptr<NetworkConnection>& connection) const;

    // Pins the user of a peer: from now on the peer's objects are those of this user,
    // whatever user ID its identity message declares (a different one is logged and
    // ignored). For owners that have accepted the peer's user by other means, such as a
    // session server at join. False when the connection is not a peer.
    bool SetPeerUserID(const ref_ptr<NetworkConnection>& connection, int userID);

private:
    void OnIdentityInfoReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message);
    void OnSyncChangeReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message);

    void SendHandshakeMessage(RemoteSyncPeer& peer);
    // Sends the peer's send list as one change list or, when it is larger than
    // kMaxChangeListBytes, as several in order.
    void SendSyncMessage(size_t peerIndex);
    // Sends the entries [first, end) of the peer's send list, already written out as
    // `size` bytes at `entries`; false when the peer was dropped instead.
    bool SendChangeList(size_t peerIndex, size_t first, size_t end, const unsigned char* entries, unsigned int size);
    void AddCreateOpForElementRecurs(RemoteSyncPeer& peer, const ref_ptr<Element>& element);

    // Transforms, applies and relays what one peer sent since the last Update.
    void ProcessIncoming(size_t peerIndex);
    void AnnounceNotifications();

    bool GetIndexOfConnection(const ref_ptr<NetworkConnection>& connection, size_t& index) const;

    // Resets the record after its connection was lost and applies the ownership rule.
    void HandlePeerLost(size_t peerIndex);
    // Logs the reason and drops the peer (DropPeer).
    void RefusePeer(size_t peerIndex, const char* reason);
    // Resets the peer's record at once and queues its connection for closing.
    void DropPeer(size_t peerIndex);
    // Closes the connections of the peers dropped so far. Closing may release this
    // manager: call it only as the very last thing of an outside entry point.
    void CloseDroppedConnections();

    void DeleteDataFromUser(int userID);
    void DeleteDataFromUserRecurs(const ref_ptr<Element>& element, const UserDiscriminator& discriminator);

    // Called by the release of the listener's registration receipt.
    void UnregisterListener(SyncListener* listener);

    std::vector<RemoteSyncPeer> m_peers;
    // Connections of dropped peers, closed by CloseDroppedConnections.
    std::vector<ref_ptr<NetworkConnection>> m_droppedConnections;
    // Where change-list entries are written before they are cut into messages.
    ref_ptr<NetworkOutMessage> m_changeListScratch;
    ref_ptr<SyncContext> m_syncContext;
    std::deque<ref_ptr<Operation>> m_pendingNotifications;
    SyncListener* m_listener;
    unsigned int m_listenerKey;
    MessageID m_messageID;
};

} // namespace Sync
} // namespace Korvix
