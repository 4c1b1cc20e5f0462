#include "Private/Sync/SyncManagerImpl.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sync/AckOperation.h"
#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/ByteCountingWriter.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/StandardSyncTypes.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/ObjectElement.h"
#include "Public/Profile.h"
#include "Public/User.h"

namespace Korvix
{
namespace Sync
{

KVX_REFLECTION_DEFINE(SyncManager, Reflection::KvxObject, IUpdateable);
KVX_REFLECTION_DEFINE(SyncManagerImpl, SyncManager);

namespace
{

// A change-list entry takes at least its two counters and its type byte.
const unsigned int kMinEntryBytes = 4 + 4 + 1;
// Message identifier, sub-type and entry count.
const unsigned int kChangeListHeaderBytes = 1 + 1 + 4;
// After the entries of a change list written while the whole tree goes out: how many of
// its operations are still to come.
const unsigned int kTreeTrailerBytes = 4;
// A scratch that grew past this for a large list (a whole tree) is not kept.
const unsigned int kKeptScratchBytes = 64 * 1024;

// Random, never 0, and never the value that marks an unknown system ID: a manager that
// drew it would be taken for a duplicate of every peer record that has been reset.
int DrawSystemID()
{
    for (;;)
    {
        std::random_device random;
        const int id = static_cast<int>(static_cast<uint32_t>(random()));
        if (id != 0 && id != SyncManagerImpl::kUnknownSystemID)
        {
            return id;
        }
    }
}

} // namespace

ref_ptr<SyncManager> SyncManager::Create(MessageID messageID, AuthorityLevel authorityLevel,
                                         const ref_ptr<User>& localUser)
{
    return ref_ptr<SyncManager>(new SyncManagerImpl(messageID, authorityLevel, localUser));
}

// ---------------------------------------------------------------------------------------
// RemoteSyncPeer

void SyncManagerImpl::RemoteSyncPeer::SendOp(const ref_ptr<Operation const>& op, unsigned int bytes)
{
    KeptOp kept;
    kept.m_op = op;
    kept.m_queuedAt = m_localState.m_opsReceived;
    // Counted in 31 bits; no entry comes near it, and one that did would count as less.
    kept.m_bytes = std::min(bytes, kMaxKeptBytes);
    m_unacknowledgedBytes += kept.m_bytes;
    m_outgoing.push_back(std::move(kept));
    ++m_localState.m_opsSent;
}

void SyncManagerImpl::RemoteSyncPeer::DropAcknowledged(int opsReceived)
{
    while (!m_outgoing.empty() && FirstKept() < opsReceived)
    {
        m_unacknowledgedBytes -= m_outgoing.front().m_bytes;
        m_outgoing.pop_front();
    }
}

bool SyncManagerImpl::RemoteSyncPeer::IsInStep() const
{
    return m_localState.m_opsSent - m_remoteState.m_opsReceived <= 0 && m_incoming.empty() && m_outgoing.size() <= 2 &&
           m_bHandshakeComplete && m_bInitialStateSent && m_treeOpsToCome <= 0;
}

void SyncManagerImpl::RemoteSyncPeer::Reset()
{
    m_incoming.clear();
    m_outgoing.clear();
    m_originals.clear();
    m_localState = OperationalState();
    m_remoteState = OperationalState();
    m_reportedOpsReceived = 0;
    m_systemID = kUnknownSystemID;
    m_authorityLevel = AuthorityLevel::Unassigned;
    m_userName.clear();
    m_userID = User::kInvalidUserID;
    m_bHandshakeComplete = false;
    m_bInitialStateSent = false;
    m_opsWritten = 0;
    m_treeEnd = 0;
    m_unacknowledgedBytes = 0;
    m_overBound = false;
    m_treeOpsToCome = 0;
    m_loneAckHeld = false;
}

// ---------------------------------------------------------------------------------------
// Slice

class SyncManagerImpl::Slice
{
public:
    explicit Slice(const Limits& limits)
        : m_limits(limits)
        , m_every(std::max(1u, limits.entriesPerClockCheck))
    {
    }

    // Counts one entry taken; from then on Spent tells whether to stop.
    void CountEntry()
    {
        if (!m_started)
        {
            // The budget starts with the first entry: an Update with nothing received
            // reads no clock.
            m_deadline = m_limits.clock() + m_limits.sliceBudget;
            m_started = true;
        }
        ++m_entries;
        if (m_entries % m_every == 0 && m_limits.clock() >= m_deadline)
        {
            m_spent = true;
        }
    }

    bool Spent() const { return m_spent; }

private:
    const Limits& m_limits;
    const unsigned int m_every;
    Clock::time_point m_deadline;
    unsigned int m_entries = 0;
    bool m_started = false;
    bool m_spent = false;
};

// ---------------------------------------------------------------------------------------
// Construction

SyncManagerImpl::SyncManagerImpl(MessageID messageID, AuthorityLevel authorityLevel, const ref_ptr<User>& localUser)
    : m_byteCounter(new ByteCountingWriter())
    , m_firstPeerToApply(0)
    , m_listener(nullptr)
    , m_listenerKey(0)
    , m_messageID(messageID)
{
    KVX_ASSERT(localUser);
    m_syncContext = new SyncContext(GetStandardSyncTypes(), authorityLevel, DrawSystemID(), localUser);
}

SyncManagerImpl::~SyncManagerImpl()
{
    // Releasing the records' receipts unregisters this manager from every connection
    // while it is still whole.
    std::vector<RemoteSyncPeer> peers;
    peers.swap(m_peers);
    peers.clear();
}

ref_ptr<ObjectElement> SyncManagerImpl::GetRootObject()
{
    return m_syncContext->GetRootObject();
}

const ref_ptr<User>& SyncManagerImpl::GetLocalUser() const
{
    return m_syncContext->GetLocalUser();
}

// ---------------------------------------------------------------------------------------
// Peers

bool SyncManagerImpl::GetIndexOfConnection(const ref_ptr<NetworkConnection>& connection, size_t& index) const
{
    for (size_t i = 0; i < m_peers.size(); ++i)
    {
        if (m_peers[i].m_connection == connection)
        {
            index = i;
            return true;
        }
    }
    return false;
}

void SyncManagerImpl::AddConnection(const ref_ptr<NetworkConnection>& connection)
{
    KVX_ASSERT(connection);

    connection->AddListener(m_messageID, this);

    RemoteSyncPeer peer;
    peer.m_connection = connection;
    peer.m_listenerReceipt =
        CreateRegistrationReceipt(connection, &NetworkConnection::RemoveListener,
                                  static_cast<unsigned char>(m_messageID), static_cast<NetworkConnectionListener*>(this));
    m_peers.push_back(peer);

    if (connection->IsConnected())
    {
        SendHandshakeMessage(m_peers.back());
    }
}

void SyncManagerImpl::RemoveConnection(const ref_ptr<NetworkConnection>& connection)
{
    size_t index = 0;
    if (!GetIndexOfConnection(connection, index))
    {
        return;
    }

    if (m_peers[index].m_bHandshakeComplete)
    {
        DeleteDataFromUser(m_peers[index].m_userID);
    }

    // The copy holds the receipt until the record has left the list; its release then
    // unregisters this manager from the connection.
    RemoteSyncPeer removed = m_peers[index];
    m_peers.erase(m_peers.begin() + static_cast<std::ptrdiff_t>(index));
}

bool SyncManagerImpl::SetPeerHighestRank(const ref_ptr<NetworkConnection>& connection, AuthorityLevel highestRank)
{
    size_t index = 0;
    if (!GetIndexOfConnection(connection, index))
    {
        return false;
    }
    m_peers[index].m_highestRank = highestRank;
    return true;
}

bool SyncManagerImpl::SetPeerUserID(const ref_ptr<NetworkConnection>& connection, int userID)
{
    size_t index = 0;
    if (!GetIndexOfConnection(connection, index))
    {
        return false;
    }
    RemoteSyncPeer& peer = m_peers[index];
    peer.m_fixedUserID = userID;
    if (peer.m_bHandshakeComplete)
    {
        peer.m_userID = userID;
    }
    return true;
}

void SyncManagerImpl::OnConnected(const ref_ptr<NetworkConnection>& connection)
{
    size_t index = 0;
    if (!GetIndexOfConnection(connection, index))
    {
        return;
    }
    // A connection that reports a new link without having reported the loss of the old
    // one (a socket replaced in place) starts a new stream all the same.
    if (m_peers[index].m_bHandshakeComplete)
    {
        HandlePeerLost(index);
        if (!GetIndexOfConnection(connection, index))
        {
            return;
        }
    }
    SendHandshakeMessage(m_peers[index]);
}

void SyncManagerImpl::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    size_t index = 0;
    if (GetIndexOfConnection(connection, index))
    {
        HandlePeerLost(index);
    }
}

void SyncManagerImpl::HandlePeerLost(size_t peerIndex)
{
    RemoteSyncPeer& peer = m_peers[peerIndex];
    const int userID = peer.m_userID;
    const bool identityAccepted = peer.m_bHandshakeComplete;

    // The record stays, still listening: a reconnection repeats the identity exchange
    // and the whole-tree exchange from counters 0.
    peer.Reset();

    if (identityAccepted)
    {
        DeleteDataFromUser(userID);
    }
}

std::string SyncManagerImpl::DescribePeer(size_t peerIndex) const
{
    const RemoteSyncPeer& peer = m_peers[peerIndex];
    const ref_ptr<XString> address = peer.m_connection->GetRemoteAddress();
    std::string text = peer.m_userName.empty() ? std::string("(no name)") : peer.m_userName;
    text += " at ";
    text += address && !address->GetString().empty() ? address->GetString() : std::string("an unknown address");
    return text;
}

void SyncManagerImpl::RefusePeer(size_t peerIndex, const char* reason)
{
    KVX_LOG_ERROR("Sync peer %s refused: %s; breaking the connection", DescribePeer(peerIndex).c_str(), reason);
    DropPeer(peerIndex);
}

void SyncManagerImpl::DropPeer(size_t peerIndex)
{
    const ref_ptr<NetworkConnection> connection = m_peers[peerIndex].m_connection;
    // Nothing more is taken from or sent to the peer; the record stays, listening, until
    // the connection is closed or replaced.
    HandlePeerLost(peerIndex);
    if (std::find(m_droppedConnections.begin(), m_droppedConnections.end(), connection) == m_droppedConnections.end())
    {
        m_droppedConnections.push_back(connection);
    }
}

void SyncManagerImpl::CloseDroppedConnections()
{
    if (m_droppedConnections.empty())
    {
        return;
    }
    // The connections' listeners may remove peers or drop the last outside reference to
    // this manager; it stays whole until this returns, and its caller returns at once.
    const ref_ptr<SyncManagerImpl> keepAlive(this);
    std::vector<ref_ptr<NetworkConnection>> dropped;
    dropped.swap(m_droppedConnections);
    for (const ref_ptr<NetworkConnection>& connection : dropped)
    {
        // A connection that reports its loss resets the record again, which changes
        // nothing; one that was already closed reports nothing.
        connection->Disconnect();
    }
}

// ---------------------------------------------------------------------------------------
// Receiving

void SyncManagerImpl::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    const unsigned char subType = message.ReadByte();
    if (message.HasFailed())
    {
        KVX_LOG_WARNING("Dropped a sync message without a sub-type");
        return;
    }

    switch (subType)
    {
    case kIdentityInfo:
        OnIdentityInfoReceived(connection, message);
        break;
    case kSyncChanges:
        OnSyncChangeReceived(connection, message);
        break;
    default:
        KVX_LOG_WARNING("Dropped a sync message of unknown sub-type %u", static_cast<unsigned int>(subType));
        break;
    }
    CloseDroppedConnections();
}

void SyncManagerImpl::OnIdentityInfoReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    size_t index = 0;
    if (!GetIndexOfConnection(connection, index))
    {
        return;
    }

    // One identity per established connection: a second one would restart counters that
    // the stream still relies on.
    if (m_peers[index].m_bHandshakeComplete)
    {
        RefusePeer(index, "a second identity message");
        return;
    }

    const unsigned char authorityLevel = message.ReadByte();
    const int systemID = message.ReadInt32();
    const ref_ptr<XString> userName = message.ReadString();
    const int userID = message.ReadInt32();
    if (message.HasFailed())
    {
        RefusePeer(index, "a malformed identity message");
        return;
    }
    // Named in the refusals below; a refusal resets the record.
    m_peers[index].m_userName = userName->GetString();
    if (authorityLevel > AuthorityLevel::SecondaryClient)
    {
        RefusePeer(index, "an identity with an unknown authority level");
        return;
    }
    // The connection tells what the peer can be: an identity claiming more is a stranger
    // trying to win every conflict.
    if (authorityLevel < m_peers[index].m_highestRank)
    {
        char reason[160];
        std::snprintf(reason, sizeof(reason),
                      "an identity claiming authority level %u, a higher rank than its connection allows (%u)",
                      static_cast<unsigned int>(authorityLevel),
                      static_cast<unsigned int>(m_peers[index].m_highestRank));
        RefusePeer(index, reason);
        return;
    }
    if (systemID == kUnknownSystemID)
    {
        RefusePeer(index, "an identity without a system ID");
        return;
    }

    RemoteSyncPeer& peer = m_peers[index];
    peer.m_authorityLevel = static_cast<AuthorityLevel>(authorityLevel);
    peer.m_systemID = systemID;
    peer.m_userName = userName->GetString();
    peer.m_userID = userID;
    if (peer.m_fixedUserID != User::kInvalidUserID)
    {
        if (userID != peer.m_fixedUserID)
        {
            KVX_LOG_WARNING("Sync peer %s declared user ID %i; keeping user ID %i", peer.m_userName.c_str(), userID,
                            peer.m_fixedUserID);
        }
        peer.m_userID = peer.m_fixedUserID;
    }

    bool duplicate = systemID == m_syncContext->GetLocalSystemID();
    for (size_t i = 0; i < m_peers.size() && !duplicate; ++i)
    {
        duplicate = i != index && m_peers[i].m_systemID == systemID;
    }
    const bool equalAuthority = peer.m_authorityLevel == m_syncContext->GetAuthorityLevel();

    if (equalAuthority || duplicate)
    {
        if (equalAuthority)
        {
            KVX_LOG_ERROR("Two machines with equal authority levels have connected: breaking the connection to avoid "
                          "sync data corruption");
        }
        else
        {
            KVX_LOG_ERROR("Duplicate system ID detected: breaking the connection to avoid sync data corruption");
        }
        // The identity was never accepted, so losing the peer deletes nothing.
        DropPeer(index);
        return;
    }

    peer.m_bHandshakeComplete = true;
}

void SyncManagerImpl::OnSyncChangeReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    size_t index = 0;
    if (!GetIndexOfConnection(connection, index))
    {
        return;
    }
    // The identity travels first on the same ordered channel: a change list before it
    // cannot come from a peer that follows the protocol.
    if (!m_peers[index].m_bHandshakeComplete)
    {
        RefusePeer(index, "a change list before its identity");
        return;
    }

    const int count = message.ReadInt32();
    if (message.HasFailed())
    {
        RefusePeer(index, "a change list without a count");
        return;
    }
    if (count <= 0)
    {
        return;
    }
    if (static_cast<unsigned long long>(count) * kMinEntryBytes > message.GetUnreadBitsCount() / 8)
    {
        RefusePeer(index, "a change list whose count exceeds its bytes");
        return;
    }

    // Kept as it came, from the first entry on: the entries are read and applied by the
    // Updates that follow, as far as their time allows.
    const size_t unread = message.GetUnreadBitsCount() / 8;
    const unsigned char* entries = message.GetData() + (message.GetSize() - unread);
    ReceivedChangeList list;
    list.m_bytes.assign(entries, entries + unread);
    list.m_entriesLeft = count;
    m_peers[index].m_incoming.push_back(std::move(list));
}

// ---------------------------------------------------------------------------------------
// Sending

void SyncManagerImpl::SendHandshakeMessage(RemoteSyncPeer& peer)
{
    const ref_ptr<User>& localUser = m_syncContext->GetLocalUser();

    ref_ptr<NetworkOutMessage> msg = peer.m_connection->CreateMessage(m_messageID);
    msg->Write(static_cast<unsigned char>(kIdentityInfo));
    msg->Write(static_cast<unsigned char>(m_syncContext->GetAuthorityLevel()));
    msg->Write(static_cast<int>(m_syncContext->GetLocalSystemID()));
    msg->Write(localUser->GetName());
    msg->Write(static_cast<int>(localUser->GetID()));
    peer.m_connection->Send(msg, MessagePriority::Medium, MessageReliability::ReliableOrdered, MessageChannel::Default,
                            true);
}

void SyncManagerImpl::SendSyncMessage(size_t peerIndex)
{
    RemoteSyncPeer& peer = m_peers[peerIndex];
    if (!peer.m_bHandshakeComplete)
    {
        return;
    }

    // While the whole tree goes out, one piece at a time: the next once the peer has
    // acknowledged everything written before it.
    const bool treeGoingOut = peer.m_opsWritten < peer.m_treeEnd;
    // And while the peer has not acknowledged maxOpsInFlight of the operations written to it (a
    // reader whose Update runs seldom, or that applies a backlog slice by slice), what
    // comes meanwhile waits and goes in fewer, larger lists once it does: a list per pass
    // would fill its connection's inbox with messages whatever their size.
    const bool mayWrite = (!treeGoingOut || peer.m_remoteState.m_opsReceived >= peer.m_opsWritten) &&
                          peer.m_opsWritten - peer.m_remoteState.m_opsReceived < m_limits.maxOpsInFlight;

    if (!m_changeListScratch)
    {
        m_changeListScratch = new NetworkOutMessageImpl();
    }
    NetworkOutMessage& scratch = *m_changeListScratch;
    scratch.Reset();

    if (!mayWrite || peer.m_opsWritten >= peer.m_localState.m_opsSent)
    {
        // Nothing else to send but the peer has not been told of everything received: a
        // lone acknowledgement, which is not counted and not kept for transforming. It
        // stands in the stream after what has been written, before what is held back.
        if (peer.m_reportedOpsReceived < peer.m_localState.m_opsReceived)
        {
            // To a peer that outranks us (our server, or a secondary's primary) the
            // acknowledgement only lets it drop what it keeps for transforming: it waits
            // one Update, so that a change made meanwhile carries it instead of a datagram
            // of its own, which the peer would have to receive and acknowledge in turn.
            // Only while Updates come often: an owner that updates seldom would make the
            // peer keep everything for twice as long. A peer of our rank or below may be
            // waiting on it (a writer on its acknowledgement), and while either side's
            // whole tree is under way the next piece waits on acknowledgements: those go
            // at once.
            const bool holdable = m_updatesAreFrequent &&
                                  peer.m_authorityLevel < m_syncContext->GetAuthorityLevel() && !treeGoingOut &&
                                  peer.m_treeOpsToCome <= 0;
            if (holdable && !peer.m_loneAckHeld)
            {
                peer.m_loneAckHeld = true;
                return;
            }
            const ref_ptr<Operation const> ack = new AckOperation(AuthorityLevel::Unassigned);
            scratch.Write(static_cast<int>(peer.m_opsWritten));
            scratch.Write(static_cast<int>(peer.m_localState.m_opsReceived));
            scratch.Write(static_cast<unsigned char>(ack->GetType()));
            ack->Serialize(m_changeListScratch);
            SendChangeList(peerIndex, 1, 0, peer.m_localState.m_opsReceived, scratch.GetData(), scratch.GetSize());
        }
        return;
    }

    // The entry count leads a change list, so the entries are written out first and the
    // list is cut where the next entry would make it too large. One entry alone always
    // fits: names and texts are at most 65,535 bytes and the tree is at most
    // SyncContext::kMaxTreeDepth deep.
    const unsigned int fixedBytes = kChangeListHeaderBytes + (treeGoingOut ? kTreeTrailerBytes : 0);
    const int firstOpsSent = peer.m_opsWritten;
    const size_t firstKept = static_cast<size_t>(firstOpsSent - peer.FirstKept());
    const size_t count = peer.m_outgoing.size() - firstKept;
    size_t first = 0;
    // What the last entry written told the peer about our receiving; an entry never
    // tells less than the one before it.
    int told = peer.m_reportedOpsReceived;
    bool pieceSent = false;
    size_t i = 0;
    for (; i < count; ++i)
    {
        const KeptOp& kept = peer.m_outgoing[firstKept + i];
        const int opsSent = firstOpsSent + static_cast<int>(i);
        int stampReceived = kept.m_queuedAt;
        const Operation* op = kept.m_op.get();
        if (kept.m_queuedAt < told)
        {
            // Held back while more was received and acknowledged: the peer no longer
            // keeps what it would transform the original against. Its form transformed
            // against all of that goes instead, stamped with all of it.
            stampReceived = peer.m_localState.m_opsReceived;
        }
        else if (kept.m_hasOriginal)
        {
            const auto original = peer.m_originals.find(opsSent);
            KVX_ASSERT(original != peer.m_originals.end());
            if (original != peer.m_originals.end())
            {
                op = original->second.get();
            }
        }

        const unsigned int before = scratch.GetSize();
        scratch.Write(static_cast<int>(opsSent));
        scratch.Write(static_cast<int>(stampReceived));
        scratch.Write(static_cast<unsigned char>(op->GetType()));
        op->Serialize(m_changeListScratch);

        if (i > first && fixedBytes + scratch.GetSize() > m_limits.changeListBytes)
        {
            const size_t entries = i - first;
            if (!SendChangeList(peerIndex, static_cast<unsigned int>(entries), static_cast<int>(entries), told,
                                scratch.GetData(), before))
            {
                m_changeListScratch = nullptr;
                return;
            }
            if (treeGoingOut)
            {
                pieceSent = true;
                break;
            }
            // The entry that did not fit opens the next list.
            const std::vector<unsigned char> carried(scratch.GetData() + before, scratch.GetData() + scratch.GetSize());
            scratch.Reset();
            scratch.WriteArray(carried.data(), static_cast<unsigned int>(carried.size()));
            first = i;
        }
        told = stampReceived;
    }

    bool sent = true;
    if (!pieceSent)
    {
        const size_t entries = count - first;
        sent = SendChangeList(peerIndex, static_cast<unsigned int>(entries), static_cast<int>(entries), told,
                              scratch.GetData(), scratch.GetSize());
    }

    if (scratch.GetSize() > kKeptScratchBytes)
    {
        m_changeListScratch = nullptr;
    }
    if (sent)
    {
        // The originals of what was written are no longer needed; a refused peer's record
        // was reset.
        std::map<int, ref_ptr<Operation const>>& originals = m_peers[peerIndex].m_originals;
        originals.erase(originals.begin(), originals.lower_bound(m_peers[peerIndex].m_opsWritten));
    }
}

bool SyncManagerImpl::SendChangeList(size_t peerIndex, unsigned int entryCount, int opsCount, int lastOpsReceived,
                                     const unsigned char* entries, unsigned int size)
{
    RemoteSyncPeer& peer = m_peers[peerIndex];
    ref_ptr<NetworkOutMessage> msg = peer.m_connection->CreateMessage(m_messageID);
    msg->Write(static_cast<unsigned char>(kSyncChanges));
    msg->Write(static_cast<int>(entryCount));
    msg->WriteArray(entries, size);
    const int treeOpsToCome = peer.m_treeEnd - (peer.m_opsWritten + opsCount);
    if (treeOpsToCome > 0)
    {
        msg->Write(static_cast<int>(treeOpsToCome));
    }
    if (!peer.m_connection->Send(msg, MessagePriority::Medium, MessageReliability::ReliableOrdered,
                                 MessageChannel::Default, true))
    {
        // The stream has a gap the peer cannot know of; everything after it would be
        // stamped as if it had arrived.
        KVX_LOG_ERROR("A change list to sync peer %s could not be sent; breaking the connection",
                      DescribePeer(peerIndex).c_str());
        DropPeer(peerIndex);
        return false;
    }
    peer.m_reportedOpsReceived = lastOpsReceived;
    peer.m_opsWritten += opsCount;
    peer.m_loneAckHeld = false;
    return true;
}

unsigned int SyncManagerImpl::MeasureEntry(const Operation& op)
{
    m_byteCounter->Reset();
    op.Serialize(m_byteCounter);
    return kMinEntryBytes + m_byteCounter->GetSize();
}

void SyncManagerImpl::AddCreateOpForElementRecurs(RemoteSyncPeer& peer, const ref_ptr<Element>& element)
{
    // A peer can build a chain of any depth, so the walk keeps its own stack instead of
    // one call frame per level. Pre-order, children in index order: every element is
    // created after its parent, and an array's entries follow its creation.
    //
    // The hierarchy of a child is its parent's GUID followed by the parent's hierarchy:
    // each object's is built once, when the walk reaches it, and shared by its children,
    // instead of walking up the tree again for every element and array entry.
    struct Pending
    {
        ref_ptr<Element> element;
        size_t hierarchy; // index into hierarchies
    };

    const AuthorityLevel level = m_syncContext->GetAuthorityLevel();
    const ref_ptr<Element> startParent = element->GetParent();
    std::vector<std::vector<long long>> hierarchies(
        1, m_syncContext->GetHierarchy(startParent ? startParent->GetGUID() : kInvalidXGuid));
    std::vector<Pending> pending(1, Pending{element, 0});
    while (!pending.empty())
    {
        const ref_ptr<Element> current = pending.back().element;
        const size_t hierarchyIndex = pending.back().hierarchy;
        pending.pop_back();

        const ref_ptr<ObjectElement> objectElement = ObjectElement::Cast(current);
        const int ownerID = objectElement ? objectElement->GetOwnerID() : User::kInvalidUserID;

        peer.SendOp(new CreateOperation(current->GetElementType(), current->GetName(), current->GetGUID(), ownerID,
                                        current->GetXValue(), level, hierarchies[hierarchyIndex]));

        if (objectElement)
        {
            const int count = objectElement->GetElementCount();
            if (count > 0)
            {
                std::vector<long long> childHierarchy;
                childHierarchy.reserve(hierarchies[hierarchyIndex].size() + 1);
                childHierarchy.push_back(current->GetGUID());
                childHierarchy.insert(childHierarchy.end(), hierarchies[hierarchyIndex].begin(),
                                      hierarchies[hierarchyIndex].end());
                hierarchies.push_back(std::move(childHierarchy));
                const size_t childIndex = hierarchies.size() - 1;
                for (int i = count - 1; i >= 0; --i)
                {
                    pending.push_back(Pending{objectElement->GetElementAt(i), childIndex});
                }
            }
            continue;
        }

        const ArrayElement* array = reflection_cast<const ArrayElement>(current);
        if (array != nullptr)
        {
            const int count = array->GetCount();
            for (int i = 0; i < count; ++i)
            {
                peer.SendOp(new InsertOperation(current->GetGUID(), i, array->GetXValue(i), level,
                                                hierarchies[hierarchyIndex]));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Update

void SyncManagerImpl::Update()
{
    ScopedProfile profile("SyncManager Update");

    const Clock::time_point now = m_limits.clock();
    m_updatesAreFrequent = m_hadUpdate && now - m_lastUpdateAt <= m_limits.ackHoldUpdateGap;
    m_lastUpdateAt = now;
    m_hadUpdate = true;

    // Local changes go to every ready peer; a peer that is not ready gets them inside the
    // whole tree once it is.
    const std::vector<ref_ptr<Operation>>& applied = m_syncContext->GetAppliedOperations();
    if (!applied.empty())
    {
        const bool anyReady =
            std::any_of(m_peers.begin(), m_peers.end(), [](const RemoteSyncPeer& peer) { return peer.IsReady(); });
        if (anyReady)
        {
            for (const ref_ptr<Operation>& op : applied)
            {
                const unsigned int bytes = MeasureEntry(*op);
                for (RemoteSyncPeer& peer : m_peers)
                {
                    if (peer.IsReady())
                    {
                        peer.SendOp(op, bytes);
                    }
                }
            }
        }
        m_syncContext->ClearAppliedOperations();
    }

    // Peers whose identity was accepted since the last pass get the whole tree, before
    // anything they sent is processed.
    const ref_ptr<Element> root(m_syncContext->GetRootObject());
    for (RemoteSyncPeer& peer : m_peers)
    {
        if (peer.m_bHandshakeComplete && !peer.m_bInitialStateSent)
        {
            AddCreateOpForElementRecurs(peer, root);
            peer.m_bInitialStateSent = true;
            peer.m_treeEnd = peer.m_localState.m_opsSent;
        }
    }

    // Received operations, for as long as the budget allows. Peers take turns: the one
    // after the peer where the last slice ran out goes first.
    const size_t peerCount = m_peers.size();
    if (peerCount != 0)
    {
        Slice slice(m_limits);
        const size_t firstPeer = m_firstPeerToApply < peerCount ? m_firstPeerToApply : 0;
        m_firstPeerToApply = 0;
        for (size_t k = 0; k < peerCount; ++k)
        {
            const size_t i = (firstPeer + k) % peerCount;
            ProcessIncoming(i, slice);
            if (slice.Spent())
            {
                m_firstPeerToApply = (i + 1) % peerCount;
                break;
            }
        }
    }

    for (size_t i = 0; i < m_peers.size(); ++i)
    {
        SendSyncMessage(i);
    }

    CheckUnacknowledgedBytes();
    AnnounceNotifications();
    CloseDroppedConnections();
}

void SyncManagerImpl::ProcessIncoming(size_t peerIndex, Slice& slice)
{
    if (!m_peers[peerIndex].m_bHandshakeComplete)
    {
        return;
    }

    const OperationFactory& factory = m_syncContext->GetOpFactory();
    while (!m_peers[peerIndex].m_incoming.empty())
    {
        // Taken out of the record while it is read: refusing the peer resets the record.
        ReceivedChangeList list = std::move(m_peers[peerIndex].m_incoming.front());
        m_peers[peerIndex].m_incoming.pop_front();
        const unsigned int size = static_cast<unsigned int>(list.m_bytes.size() - list.m_offset);
        NetworkInMessageImpl reader(list.m_bytes.data() + list.m_offset, size);
        const AuthorityLevel peerLevel = m_peers[peerIndex].m_authorityLevel;

        while (list.m_entriesLeft > 0)
        {
            if (slice.Spent())
            {
                // The rest waits, as it is, for the next Update.
                list.m_offset += size - reader.GetUnreadBitsCount() / 8;
                m_peers[peerIndex].m_incoming.push_front(std::move(list));
                return;
            }

            // A body has no length: after an entry that cannot be read, the ones behind it
            // cannot be found, so the rest of the message goes with the peer.
            VersionedOp entry;
            entry.m_state.m_opsSent = reader.ReadInt32();
            entry.m_state.m_opsReceived = reader.ReadInt32();
            const unsigned char type = reader.ReadByte();
            if (reader.HasFailed())
            {
                RefusePeer(peerIndex, "a change list that ends early");
                return;
            }
            const ref_ptr<Operation> op = factory.Make(static_cast<Operation::Type>(type), peerLevel);
            if (!op)
            {
                RefusePeer(peerIndex, "an operation of unknown type");
                return;
            }
            if (!op->Deserialize(reader) || reader.HasFailed())
            {
                RefusePeer(peerIndex, "an operation that cannot be read");
                return;
            }
            entry.m_op = op;
            --list.m_entriesLeft;

            if (!ProcessEntry(peerIndex, entry))
            {
                return;
            }
            slice.CountEntry();
        }

        // A list written while the peer's whole tree goes out to us says how much of it
        // is still to come; older peers write nothing there.
        RemoteSyncPeer& peer = m_peers[peerIndex];
        peer.m_treeOpsToCome = 0;
        if (reader.GetUnreadBitsCount() >= kTreeTrailerBytes * 8)
        {
            peer.m_treeOpsToCome = std::max(0, reader.ReadInt32());
        }
    }
}

bool SyncManagerImpl::ProcessEntry(size_t peerIndex, const VersionedOp& entry)
{
    RemoteSyncPeer& peer = m_peers[peerIndex];
    const OperationalState& stamp = entry.m_state;
    const Operation::Type type = entry.m_op->GetType();

    // The stamps of one peer acknowledge what it has processed, never less than before
    // and never more than was written to it; its operations arrive in order and without
    // gaps, the first being the creation of its root. The transforms rely on all three.
    if (stamp.m_opsReceived < peer.m_remoteState.m_opsReceived || stamp.m_opsReceived > peer.m_opsWritten)
    {
        RefusePeer(peerIndex, "an acknowledgement out of order");
        return false;
    }
    if (stamp.m_opsSent != peer.m_localState.m_opsReceived)
    {
        RefusePeer(peerIndex, "an operation out of order");
        return false;
    }
    if (type != Operation::Ack && stamp.m_opsSent == 0 &&
        (type != Operation::Create || entry.m_op->GetTargetGuid() != m_syncContext->GetRootObject()->GetGUID()))
    {
        RefusePeer(peerIndex, "a first operation that is not the creation of its root");
        return false;
    }

    peer.DropAcknowledged(stamp.m_opsReceived);

    if (type != Operation::Ack)
    {
        const TransformManager& transformManager = m_syncContext->GetTransformManager();
        ref_ptr<Operation const> remoteOp = entry.m_op;
        // The entries from `unwritten` on are not yet written: the form each was queued in
        // is kept the first time a transform changes it (see SendSyncMessage).
        const size_t unwritten = static_cast<size_t>(std::max(0, peer.m_opsWritten - peer.FirstKept()));
        for (size_t k = 0; k < peer.m_outgoing.size(); ++k)
        {
            KeptOp& local = peer.m_outgoing[k];
            const TransformedPair transformed = transformManager.Transform(local.m_op, remoteOp);
            if (k >= unwritten && !local.m_hasOriginal && transformed.localOp != local.m_op)
            {
                peer.m_originals.emplace(peer.FirstKept() + static_cast<int>(k), local.m_op);
                local.m_hasOriginal = 1;
            }
            local.m_op = transformed.localOp;
            remoteOp = transformed.remoteOp;
            if (remoteOp->GetType() == Operation::Noop)
            {
                break;
            }
        }

        if (remoteOp->GetType() != Operation::Noop)
        {
            // The received operation, or a new one a transform made from it: owned by
            // this pass, never the shared Noop.
            Operation* op = const_cast<Operation*>(remoteOp.get());
            if (!op->Apply(m_syncContext))
            {
                RefusePeer(peerIndex, "an operation that does not fit the tree");
                return false;
            }
            op->SetAuthorityLevel(m_syncContext->GetAuthorityLevel());
            m_pendingNotifications.push_back(ref_ptr<Operation>(op));

            unsigned int bytes = 0;
            bool measured = false;
            for (size_t j = 0; j < m_peers.size(); ++j)
            {
                if (j != peerIndex && m_peers[j].IsReady())
                {
                    if (!measured)
                    {
                        bytes = MeasureEntry(*op);
                        measured = true;
                    }
                    m_peers[j].SendOp(remoteOp, bytes);
                }
            }
        }

        ++m_peers[peerIndex].m_localState.m_opsReceived;
    }

    m_peers[peerIndex].m_remoteState = stamp;
    return true;
}

void SyncManagerImpl::CheckUnacknowledgedBytes()
{
    bool haveNow = false;
    Clock::time_point now;
    for (size_t i = 0; i < m_peers.size(); ++i)
    {
        RemoteSyncPeer& peer = m_peers[i];
        if (peer.m_unacknowledgedBytes <= m_limits.maxUnacknowledgedBytes)
        {
            peer.m_overBound = false;
            continue;
        }
        if (!haveNow)
        {
            now = m_limits.clock();
            haveNow = true;
        }
        if (!peer.m_overBound)
        {
            peer.m_overBound = true;
            peer.m_overBoundSince = now;
        }
        if (now - peer.m_overBoundSince < m_limits.overBoundGrace)
        {
            continue;
        }
        KVX_LOG_ERROR("Sync peer %s has left %llu bytes of operations unacknowledged, more than %llu, for %lld ms; "
                      "breaking the connection",
                      DescribePeer(i).c_str(), static_cast<unsigned long long>(peer.m_unacknowledgedBytes),
                      static_cast<unsigned long long>(m_limits.maxUnacknowledgedBytes),
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - peer.m_overBoundSince).count()));
        DropPeer(i);
    }
}

void SyncManagerImpl::AnnounceNotifications()
{
    if (m_pendingNotifications.empty())
    {
        return;
    }

    // Listeners may drop the last outside reference to this manager.
    const ref_ptr<SyncManagerImpl> keepAlive(this);

    if (m_listener != nullptr)
    {
        try
        {
            m_listener->OnSyncChangesBegin();
        }
        catch (...)
        {
            KVX_LOG_ERROR("Exception occurred during OnSyncChangesBegin callback");
        }
    }

    while (!m_pendingNotifications.empty())
    {
        const ref_ptr<Operation> op = m_pendingNotifications.front();
        m_pendingNotifications.pop_front();
        try
        {
            op->Notify(m_syncContext);
        }
        catch (...)
        {
            KVX_LOG_ERROR("Exception occurred during Sync notification callback");
        }
    }

    if (m_listener != nullptr)
    {
        try
        {
            m_listener->OnSyncChangesEnd();
        }
        catch (...)
        {
            KVX_LOG_ERROR("Exception occurred during OnSyncChangesEnd callback");
        }
    }
}

// ---------------------------------------------------------------------------------------
// Ownership

void SyncManagerImpl::DeleteDataFromUser(int userID)
{
    const ref_ptr<Element> root(m_syncContext->GetRootObject());

    if (m_syncContext->GetAuthorityLevel() == AuthorityLevel::Server)
    {
        // A peer that declared no user owns nothing; -1 marks the unowned objects.
        if (userID == User::kInvalidUserID)
        {
            return;
        }
        DeleteDataFromUserRecurs(root, OnlyUser(userID));
        return;
    }

    const ref_ptr<User>& localUser = m_syncContext->GetLocalUser();
    // A primary and its secondary are one user: the primary keeps everything when its
    // secondary goes.
    if (m_syncContext->GetAuthorityLevel() == AuthorityLevel::PrimaryClient && localUser &&
        userID == localUser->GetID())
    {
        return;
    }
    if (!localUser)
    {
        return;
    }
    DeleteDataFromUserRecurs(root, AllButUser(localUser->GetID()));
}

void SyncManagerImpl::DeleteDataFromUserRecurs(const ref_ptr<Element>& element, const UserDiscriminator& discriminator)
{
    // Depth first with a stack of our own (a peer decides how deep the tree is). Children
    // are visited from the last to the first, each subtree before the one in front of it,
    // as a recursive walk would; a deletion removes only the deleted subtree, so the
    // siblings already on the stack stay valid.
    std::vector<ref_ptr<Element>> pending(1, element);
    while (!pending.empty())
    {
        const ref_ptr<ObjectElement> object = ObjectElement::Cast(pending.back());
        pending.pop_back();
        if (!object)
        {
            continue;
        }

        // The root belongs to nobody and is never deleted.
        const ref_ptr<Element> parent = object->GetParent();
        if (parent && discriminator(object->GetOwnerID()))
        {
            ref_ptr<Operation> deletion = new DeleteOperation(object->GetGUID(), parent->GetGUID(), m_syncContext);
            if (deletion->Apply(m_syncContext))
            {
                m_syncContext->AddAppliedOperation(deletion);
                m_pendingNotifications.push_back(deletion);
            }
            continue;
        }

        const int count = object->GetElementCount();
        for (int i = 0; i < count; ++i)
        {
            const ref_ptr<Element> child = object->GetElementAt(i);
            if (child)
            {
                pending.push_back(child);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Listener, state, diagnostics

bool SyncManagerImpl::RegisterListener(SyncListener* listener)
{
    if (listener == nullptr)
    {
        KVX_LOG_ERROR("Trying to register a NULL pointer");
        return false;
    }
    if (m_listener != nullptr)
    {
        if (m_listener == listener)
        {
            KVX_LOG_WARNING("SyncListener registration failed because the given listener is already registered");
        }
        else
        {
            KVX_LOG_WARNING("SyncListener registration failed because another listener is already registered");
        }
        return false;
    }
    if (listener->IsRegistered())
    {
        KVX_LOG_ERROR("Trying to register a listener that has already been registered");
        return false;
    }

    m_listener = listener;
    const ref_ptr<RegistrationReceipt> receipt =
        CreateRegistrationReceipt(ref_ptr<SyncManagerImpl>(this), &SyncManagerImpl::UnregisterListener, listener);
    m_listenerKey = receipt->GetKey();
    listener->AddRegistration(receipt, m_listenerKey);
    return true;
}

void SyncManagerImpl::UnregisterListener(SyncListener* listener)
{
    KVX_ASSERT(listener == m_listener);
    m_listener = nullptr;
    // The receipt is already on its way out; drop its spent record from the listener so
    // that the listener reads as unregistered and may register again.
    listener->DeleteRegistration(m_listenerKey);
}

void SyncManagerImpl::ReleaseListener()
{
    SyncListener* listener = m_listener;
    if (listener == nullptr)
    {
        return;
    }
    m_listener = nullptr;
    // Disarms the receipt: nothing calls back, and its reference to this manager goes.
    listener->DeleteRegistration(m_listenerKey);
}

bool SyncManagerImpl::IsFullySynced() const
{
    if (!m_syncContext->GetAppliedOperations().empty())
    {
        return false;
    }
    return std::all_of(m_peers.begin(), m_peers.end(), [](const RemoteSyncPeer& peer) { return peer.IsInStep(); });
}

bool SyncManagerImpl::IsFullySyncedWith(const ref_ptr<NetworkConnection>& connection) const
{
    size_t index = 0;
    if (!m_syncContext->GetAppliedOperations().empty() || !GetIndexOfConnection(connection, index))
    {
        return false;
    }
    return m_peers[index].IsInStep();
}

bool SyncManagerImpl::HasPendingWork() const
{
    return HasUnsentChanges() ||
           std::any_of(m_peers.begin(), m_peers.end(), [](const RemoteSyncPeer& peer) {
               return peer.m_bHandshakeComplete && (!peer.m_incoming.empty() || peer.m_loneAckHeld);
           });
}

bool SyncManagerImpl::GetNextDeadline(Clock::time_point& deadline) const
{
    bool found = false;
    for (const RemoteSyncPeer& peer : m_peers)
    {
        if (!peer.m_overBound)
        {
            continue;
        }
        const Clock::time_point due =
            peer.m_overBoundSince + std::chrono::duration_cast<Clock::duration>(m_limits.overBoundGrace);
        if (!found || due < deadline)
        {
            deadline = due;
            found = true;
        }
    }
    return found;
}

void SyncManagerImpl::PrintSyncData() const
{
    KVX_LOG_INFO("Sync data for user %s:", m_syncContext->GetLocalUser()->GetName()->GetString().c_str());
    for (const RemoteSyncPeer& peer : m_peers)
    {
        KVX_LOG_INFO("Connected to %s, local state %i %i, remote state %i %i", peer.m_userName.c_str(),
                     peer.m_localState.m_opsSent, peer.m_localState.m_opsReceived, peer.m_remoteState.m_opsSent,
                     peer.m_remoteState.m_opsReceived);
    }
    m_syncContext->PrintSyncDataTree();
}

} // namespace Sync
} // namespace Korvix
