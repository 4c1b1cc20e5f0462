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
//
// Bounds, so that one peer can neither stall the thread that drives the manager nor
// hold its memory:
// - Received operations are kept as the bytes that carried them and applied in slices:
//   an Update stops applying once its time budget is spent (checked every few entries)
//   and goes on from there in the next one; peers take turns. A peer is told only of
//   what has been applied.
// - The whole tree sent to a new peer goes out one change list at a time: the next
//   piece is written once the peer has acknowledged everything before it. What is
//   queued to the peer meanwhile waits behind the tree, in order. While pieces are
//   still to come, each change list to the peer says how many tree operations follow,
//   so that the peer does not count itself in step before it has them all.
// - What a peer has not acknowledged, beyond that tree, is counted in bytes as it is
//   queued; a peer that stays over the bound for the grace time is closed.
//
// An entry held back while we go on receiving is written as its transformed form,
// stamped with what has been received by then, once the peer has been told of more than
// its original stamp says (the peer drops what an acknowledgement covers, so it could no
// longer transform the original).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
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

    typedef std::chrono::steady_clock Clock;

    // The bounds of one manager. Tests set smaller ones and a clock of their own.
    struct Limits
    {
        // How long one Update may apply received operations before it keeps the rest.
        std::chrono::microseconds sliceBudget{4000};
        // The budget is checked after the first entry of an Update and then after every
        // this many: reading the clock costs more than a small entry.
        unsigned int entriesPerClockCheck = 16;
        // Bytes of operations queued to a peer and not yet acknowledged, beyond the
        // whole tree being sent to it...
        size_t maxUnacknowledgedBytes = 64u * 1024u * 1024u;
        // ...and how long a peer may stay over them before it is closed.
        std::chrono::milliseconds overBoundGrace{10000};
        // The largest change list written, message identifier included.
        unsigned int changeListBytes = kMaxChangeListBytes;
        // Operations written to a peer and not yet acknowledged by it beyond which new
        // change lists to it wait for its acknowledgement.
        int maxOpsInFlight = 4096;
        // An acknowledgement to a peer that outranks us waits for the next Update only
        // while Updates come at least this often (see SendSyncMessage).
        std::chrono::milliseconds ackHoldUpdateGap{50};
        std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    };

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

    // An operation received, with its stamp.
    struct VersionedOp
    {
        ref_ptr<Operation const> m_op;
        OperationalState m_state;
    };

    // An operation queued to a peer and kept until the peer acknowledges it. A reader
    // that falls behind makes a peer keep every operation of the session for as long as
    // it lags, so the entry is kept small: its place in the stream is its place in the
    // queue (see RemoteSyncPeer::m_outgoing).
    struct KeptOp
    {
        ref_ptr<Operation const> m_op;
        // The peer's operations received when this one was queued.
        int m_queuedAt = 0;
        // What the entry counts against the peer's bound of unacknowledged bytes; 0 for
        // the operations of the whole tree.
        unsigned int m_bytes : 31;
        // The form it was queued in waits in RemoteSyncPeer::m_originals.
        unsigned int m_hasOriginal : 1;

        KeptOp() : m_bytes(0), m_hasOriginal(0) {}
    };
    static constexpr unsigned int kMaxKeptBytes = 0x7FFFFFFFu;

    // A received change list whose entries have not all been applied yet: its bytes from
    // the next unread entry on, and how many entries are left.
    struct ReceivedChangeList
    {
        std::vector<unsigned char> m_bytes;
        size_t m_offset = 0;
        int m_entriesLeft = 0;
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
        std::deque<ReceivedChangeList> m_incoming;
        // Queued to the peer and not yet acknowledged, oldest first and without gaps: the
        // last is operation m_localState.m_opsSent - 1 of the stream. A received operation
        // is transformed against these, so each holds its form transformed against all
        // that was received after it was queued. Those from m_opsWritten on are not yet
        // written into a change list.
        std::deque<KeptOp> m_outgoing;
        // The form it was queued in, by stream position, of each operation not yet
        // written that a transform has changed since: it goes out in that form, stamped
        // with what was received then, until the peer has been told of more.
        std::map<int, ref_ptr<Operation const>> m_originals;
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
        // Operations written into change lists so far: where the stream to the peer
        // stands, as far as the peer can know.
        int m_opsWritten = 0;
        // The stream position just after the whole tree queued when the peer became
        // ready; while m_opsWritten is below it, the tree goes out piece by piece.
        int m_treeEnd = 0;
        // Bytes of m_outgoing entries that count against the bound.
        size_t m_unacknowledgedBytes = 0;
        // Over the bound since this time, when m_overBound.
        bool m_overBound = false;
        Clock::time_point m_overBoundSince;
        // Operations of the peer's whole tree that, as its last applied change list said,
        // are still to come.
        int m_treeOpsToCome = 0;
        // A lone acknowledgement owed to the peer waits for the next Update (see
        // SendSyncMessage).
        bool m_loneAckHeld = false;
        // Set by the owner when it knows the peer's user from elsewhere (the user ID a
        // session accepted at join); it then overrides what the identity message says.
        // Kept across resets, like the connection.
        int m_fixedUserID = User::kInvalidUserID;
        // The highest rank (lowest authority level) the peer's connection allows it to
        // claim; set by the owner, kept across resets. Any rank unless the owner says.
        AuthorityLevel m_highestRank = AuthorityLevel::Server;

        bool IsReady() const { return m_bHandshakeComplete && m_bInitialStateSent; }
        // The stream position of the first entry of m_outgoing.
        int FirstKept() const { return m_localState.m_opsSent - static_cast<int>(m_outgoing.size()); }
        // The peer has acknowledged, and we have applied, everything so far.
        bool IsInStep() const;

        // Queues one operation to the peer as the next of its stream; `bytes` counts
        // against the bound of unacknowledged bytes.
        void SendOp(const ref_ptr<Operation const>& op, unsigned int bytes = 0);
        // Drops the unacknowledged entries that the peer reports as received.
        void DropAcknowledged(int opsReceived);

        // Back to the state of a record just added, but for the connection, its receipt,
        // the fixed user ID and the highest rank.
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

    // The next Update has work without anything new arriving: local changes to send,
    // received operations that the last slice left, or an acknowledgement held back.
    bool HasPendingWork() const;

    // When the next Update must run even if nothing arrives (a peer over its bound of
    // unacknowledged bytes is due to be closed); false when there is no such time.
    bool GetNextDeadline(Clock::time_point& deadline) const;

    // For tests: other bounds and another clock.
    void SetLimits(const Limits& limits) { m_limits = limits; }

    // As IsFullySynced, for one peer only: a client's other peers (a paired device that
    // is not there) do not hold it up. False when the connection is not a peer.
    bool IsFullySyncedWith(const ref_ptr<NetworkConnection>& connection) const;

    // Pins the user of a peer: from now on the peer's objects are those of this user,
    // whatever user ID its identity message declares (a different one is logged and
    // ignored). For owners that have accepted the peer's user by other means, such as a
    // session server at join. False when the connection is not a peer.
    bool SetPeerUserID(const ref_ptr<NetworkConnection>& connection, int userID);

    // Limits what the peer may claim: an identity with a lower authority level (a higher
    // rank) than `highestRank` is refused, like any input that breaks the protocol. For
    // owners that know what is at the other end of the connection: a session's client is
    // at most a primary, a primary's paired device at most a secondary. False when the
    // connection is not a peer.
    bool SetPeerHighestRank(const ref_ptr<NetworkConnection>& connection, AuthorityLevel highestRank);

private:
    void OnIdentityInfoReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message);
    void OnSyncChangeReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message);

    void SendHandshakeMessage(RemoteSyncPeer& peer);
    // Writes the peer's send list as change lists of at most the limit, in order (one
    // only while the whole tree goes out, and none while its last piece is not yet
    // acknowledged), or else a lone acknowledgement when the peer has not been told of
    // everything received.
    void SendSyncMessage(size_t peerIndex);
    // Sends `entryCount` entries, already written out as `size` bytes at `entries`, of
    // which `opsCount` are operations (the rest acknowledgements), the last one stamped as
    // having received `lastOpsReceived`; false when the peer was dropped instead. While
    // the whole tree is not all written, the list ends with how much of it is to come.
    bool SendChangeList(size_t peerIndex, unsigned int entryCount, int opsCount, int lastOpsReceived,
                        const unsigned char* entries, unsigned int size);
    void AddCreateOpForElementRecurs(RemoteSyncPeer& peer, const ref_ptr<Element>& element);
    // The bytes an operation takes in a change list.
    unsigned int MeasureEntry(const Operation& op);

    // Where the budget of one Update's applying stands.
    class Slice;
    // Transforms, applies and relays what one peer sent, until the slice is spent.
    void ProcessIncoming(size_t peerIndex, Slice& slice);
    // One received entry; false when the peer was refused.
    bool ProcessEntry(size_t peerIndex, const VersionedOp& entry);
    // Closes the peers that have stayed over the bound of unacknowledged bytes too long.
    void CheckUnacknowledgedBytes();
    void AnnounceNotifications();

    bool GetIndexOfConnection(const ref_ptr<NetworkConnection>& connection, size_t& index) const;

    // Resets the record after its connection was lost and applies the ownership rule.
    void HandlePeerLost(size_t peerIndex);
    // The peer's name and address, for log lines.
    std::string DescribePeer(size_t peerIndex) const;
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
    // Measures operations without writing them.
    ref_ptr<NetworkOutMessage> m_byteCounter;
    Limits m_limits;
    // When the last Update began, and whether it came within ackHoldUpdateGap of the one
    // before.
    Clock::time_point m_lastUpdateAt;
    bool m_hadUpdate = false;
    bool m_updatesAreFrequent = false;
    // The peer whose received operations are applied first in the next Update: the one
    // after the peer where the last slice ran out, so that peers take turns.
    size_t m_firstPeerToApply;
    ref_ptr<SyncContext> m_syncContext;
    std::deque<ref_ptr<Operation>> m_pendingNotifications;
    SyncListener* m_listener;
    unsigned int m_listenerKey;
    MessageID m_messageID;
};

} // namespace Sync
} // namespace Korvix
