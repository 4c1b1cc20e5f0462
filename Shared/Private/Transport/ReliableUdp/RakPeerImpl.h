#pragma once

// The peer of our reliable-UDP layer over ENet. See RakPeerInterface.h for what it
// offers; this header and the units beside it are how.
//
// Locking: m_mutex is held around every ENet call that touches the host or its peers
// and around every table below. It is a leaf lock: nothing that takes another lock and
// no outside code (not even logging) runs under it, so any thread may send while the
// owner's thread runs an update cycle. Lines to log are noted under the lock and
// written after it is released. Creating an outgoing ENet packet and destroying a
// received one only allocate or free memory and touch no host, so they run outside
// the lock: a 32 MiB message is copied without holding up the update cycle.
//
// Received packets wait in one queue per connection (Inbox); the inboxes with something
// in them take turns in m_rotation. An inbox outlives its connection until its last
// packet is taken, and its counters until the last packet handed out is released: the
// counters are atomic because an owner may release packets on any thread.
//
// Sending: a connection's packets go to ENet while ENet has less than kFeedAheadBytes
// of that connection's data still to send (an estimate: what ENet holds of it, less
// what is in flight) and fewer than kMaxPacketsInEnet of its packets; the rest wait in
// the connection's held queue, in order, and are fed in at the end of each update
// cycle, after ENet has taken in the acknowledgements. ENet frees a packet once the
// remote has acknowledged it (or it was sent, for unreliable ones, or dropped with the
// connection); its free callback takes it off the connection's account, which is how
// the layer knows what ENet still holds.
//
// Access key: a connection of a keyed peer carries its SecureChannel. Until the exchange
// completes, what arrives on channel 0 (other than unsequenced) goes to the exchange, and
// anything else overtook the remote's Proof: it waits in the connection, counted against
// its receive bounds, and is opened once the exchange completes (or dropped with the
// connection). Afterwards every packet is opened in place before the checks that plain
// packets get. A send to one connection is sealed outside the lock, like the plain copy:
// the connection's channel is looked up under the lock first and checked again when the
// packet is handed over; concurrent senders may then hand over in another order than
// they sealed, which the receiver's replay window absorbs. A small message is sealed
// under the lock instead, which costs less than taking the lock twice. A broadcast seals once per
// connection under the lock, as it copies. The keyed paths live in functions of their
// own (StartKeyExchange and below, in RakPeerKeyed.cpp).
//
// The units, one concern each, all members of the one class below:
//   RakPeer.cpp          lifecycle (Startup, Shutdown, Connect, CloseConnection) and the
//                        connection records and their states;
//   RakPeerSend.cpp      Send, and what waits to go: held packets and send accounts;
//   RakPeerEvents.cpp    the update cycle: ENet's events, and the lines noted under the lock;
//   RakPeerReceive.cpp   the inboxes: what is delivered, the owner's Receive, the bounds;
//   RakPeerTimeouts.cpp  the layer's time-outs, the wait until the next cycle, and the
//                        round-trip times ENet retransmits by (see RoundTrip.h);
//   RakPeerOffline.cpp   the unconnected ping and pong: raw datagrams beside ENet's;
//   RakPeerAddresses.cpp the machine's own addresses;
//   RakPeerKeyed.cpp     the keyed paths.
// Only those units include this header; everything else knows the peer as a
// RakPeerInterface.

#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Private/Transport/ReliableUdp/LinkSimulator.h"

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/ReliableUdp/RoundTrip.h"
#include "Private/Transport/ReliableUdp/SecureChannel.h"
#include "Public/Utils/Mutex.h"

namespace RakNet
{

// The peer's insides, shared by its units and by nothing else.
namespace detail
{

typedef std::chrono::steady_clock Clock;
using Korvix::SecureChannel;

// Disconnect codes the layer puts into ENet's disconnect data.
const enet_uint32 kCodeClosed = 0x47570001u;  // the remote closed the connection
const enet_uint32 kCodeRefused = 0x47570002u; // the remote has no free incoming slot

// The first message an accepting peer sends on a new incoming connection. It is below
// ID_USER_PACKET_ENUM, so no application message can be mistaken for it.
const unsigned char kAcceptedMarker = 1;

const TimeMS kDefaultLostTimeoutMs = 15000;

// Connections are checked for time-outs at most this often, not on every cycle.
const Clock::duration kTimeoutCheckInterval = std::chrono::milliseconds(10);
// An update cycle under a flush deferral leaves ENet's acknowledgements to the owner's
// flush only while the owner's recent passes, from the end of a cycle to the flush after
// it, took less than this. The remote counts the wait into its round-trip time, and so
// into the time after which it sends again what it thinks lost: a busy owner's long
// passes would hold a lost datagram's resend back by as much.
const Clock::duration kMaxAcknowledgementHold = std::chrono::milliseconds(5);

// The current bounds on each connection (see RakPeerInterface.h); replaced only by tests.
extern std::atomic<uint32_t> g_maxReceivedMessages;
extern std::atomic<uint64_t> g_maxReceivedBytes;
extern std::atomic<uint32_t> g_receivedPacketOverhead;
extern std::atomic<uint64_t> g_maxWaitingBytes;
extern std::atomic<uint32_t> g_maxWaitingMs;

struct ReceivedPacket;

// What one connection (or, for unconnected pongs, the peer) has received and its owner
// has not yet taken. The queue and the rotation flag belong to m_mutex; the counters
// and the discarded flag are atomic (see the top).
struct Inbox
{
    std::deque<ReceivedPacket*> queued;
    bool inRotation = false;
    // Packets from the remote queued or handed out and not yet released, and their cost.
    std::atomic<uint32_t> messages{0};
    std::atomic<uint64_t> bytes{0};
    // Set once the connection was closed for its backlog: packets of it still out read
    // as discarded.
    std::atomic<bool> discarded{false};
    // Set while the owner has not let go of the notice of a closure the layer made itself
    // (a bound): until then the owner may still send to the connection, and those sends
    // are refused without a line of their own, the closure's line having said why.
    std::atomic<bool> closureUnheard{false};
};

// A packet handed out by Receive: a received ENet packet read in place, or bytes the
// layer made (notices, pongs).
struct ReceivedPacket : public Packet
{
    ENetPacket* enetPacket = nullptr;
    std::unique_ptr<unsigned char[]> ownedData;
    unsigned char noticeData[2];
    // Set for a packet from a remote that counts against its connection's inbox.
    std::shared_ptr<Inbox> countedIn;
    uint64_t cost = 0;
    // Set for the notice of a closure the layer made itself: its release tells that inbox
    // that the owner has heard.
    std::shared_ptr<Inbox> closureOf;
};

// Frees a packet handed out by Receive (or never handed out) and takes it off its
// connection's count. Any thread.
void DestroyReceived(ReceivedPacket* packet);

// The data of one connection that ENet holds: counted when a packet is handed to ENet,
// taken off by the packet's free callback. Every packet handed over holds a reference,
// so the account outlives its connection while ENet still holds packets of it. Only
// touched under the peer's lock: ENet calls the callback from inside calls made under it.
struct SendAccount
{
    uint64_t bytesInEnet = 0;
    uint32_t packetsInEnet = 0;
    uint32_t references = 1; // the connection's

    void Release()
    {
        if (--references == 0)
        {
            delete this;
        }
    }
};

// A packet that waits in the layer to be handed to ENet.
struct HeldPacket
{
    ENetPacket* packet;
    enet_uint8 channel;
};

// A sealed packet that arrived before the key exchange completed, and what it counts in
// its connection's inbox.
struct Overtaken
{
    ENetPacket* packet;
    enet_uint8 channel;
    uint64_t cost;
};

class RakPeer;
// The peer whose update cycle runs on this thread, for ENet's intercept hook.
extern thread_local RakPeer* t_servicingPeer;
// Set by RakPeerInterface::FlushDeferral on this thread.
extern thread_local bool t_flushDeferred;

class RakPeer : public RakPeerInterface
{
public:
    RakPeer();
    ~RakPeer() override;

    StartupResult Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                          unsigned int socketDescriptorCount, RakNetSmartPtr<SignaledEvent> wakeUpEvent,
                          int threadPriority) override;
    void SetAccessKey(const Korvix::AccessKey& key) override;
    void SetMaximumIncomingConnections(unsigned short numberAllowed) override;
    unsigned short GetMaximumIncomingConnections() const override;
    ConnectionAttemptResult Connect(const char* host, unsigned short remotePort, const char* passwordData,
                                    int passwordDataLength, PublicKey* publicKey, unsigned connectionSocketIndex,
                                    unsigned sendConnectionAttemptCount, unsigned timeBetweenSendConnectionAttemptsMS,
                                    TimeMS timeoutTime) override;
    void CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification, unsigned char orderingChannel,
                         PacketPriority disconnectionNotificationPriority) override;
    ConnectionState GetConnectionState(const AddressOrGUID systemIdentifier) override;
    uint32_t Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                  char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                  uint32_t forceReceiptNumber) override;
    Packet* Receive() override;
    void DeallocatePacket(Packet* packet) override;
    void Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                  PacketPriority disconnectionNotificationPriority) override;
    RakNetGUID GetGuidFromSystemAddress(const SystemAddress input) const override;
    SystemAddress GetSystemAddressFromGuid(const RakNetGUID input) const override;
    SystemAddress GetExternalID(const SystemAddress target) const override;
    unsigned int GetNumberOfAddresses() override;
    const char* GetLocalIP(unsigned int index) override;
    bool Ping(const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
              unsigned connectionSocketIndex) override;
    void SetOfflinePingResponse(const char* data, const unsigned int length) override;
    void SetTimeoutTime(TimeMS timeMS, const SystemAddress target) override;
    bool RunUpdateCycle(BitStream& updateBitStream) override;
    int GetMillisecondsUntilNextCycle() override;
    bool HasConnections() const override;
    void IgnoreConnectionRequests() override;
    void Flush() override;
    uint64_t GetBytesWaitingToSend(const AddressOrGUID target) const override;
    BacklogForTesting GetBacklogForTesting(const AddressOrGUID target) override;
    RoundTripForTesting GetRoundTripForTesting(const AddressOrGUID target) override;
    DatagramCountsForTesting GetDatagramCountsForTesting() override;

private:
    enum class State
    {
        None,               // not yet counted anywhere
        Connecting,         // outgoing; ENet has not connected yet
        AwaitingAcceptance, // outgoing; ENet connected, the remote has not accepted it yet
        Connected,
        Refused,            // incoming over the maximum; being disconnected
        Closing,            // closed by us; queued data still going out
        Exchanging,         // incoming, keyed; the remote has not yet proved the key
    };

    struct Connection
    {
        Connection() : inbox(std::make_shared<Inbox>()), account(new SendAccount()) {}
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        ENetPeer* peer = nullptr;
        RakNetGUID guid;
        SystemAddress address;
        SystemAddress externalId;
        State state = State::None;
        bool incoming = false;
        bool reservedDropLogged = false;
        TimeMS lostTimeoutMs = 0; // 0: the peer's default
        Clock::time_point deadline;  // connection attempt given up at this time
        Clock::time_point lastHeard; // last sign of life from the remote
        enet_uint32 seenReceiveTime = 0;
        // The round trip to the remote as the layer smooths it, handed to ENet's peer.
        RoundTripEstimate roundTrip;
        // Received and not yet taken; outlives the connection while it holds packets.
        std::shared_ptr<Inbox> inbox;
        // Sending: what ENet holds, and what waits for room in ENet, in order.
        SendAccount* account;
        std::deque<HeldPacket> held;
        uint64_t heldBytes = 0;
        // Closed by the owner while packets were held: ENet's graceful disconnect waits
        // until they have all been handed over.
        bool disconnectWhenFed = false;
        // Over the bound on data waiting to go since this time.
        bool waitingOver = false;
        Clock::time_point waitingOverSince;
        // Keyed connections only: the channel (shared with senders sealing outside the
        // lock), and what overtook the remote's Proof, by channel, counted in the inbox.
        std::shared_ptr<SecureChannel> secure;
        std::deque<Overtaken> overtaken;
    };

    // A connection closed for its backlog, for the error line.
    struct BacklogClosure
    {
        SystemAddress address;
        bool sending;     // over the bound on data waiting to go, else on data received
        uint64_t count;   // received packets, or 0
        uint64_t bytes;
    };

    // One error line about a keyed connection that failed, naming its remote.
    struct KeyLine
    {
        SystemAddress address;
        const char* what;
    };

    // What happened under the lock that must be finished once it is released: lines to
    // log and received packets to free.
    struct PendingLogs
    {
        unsigned int reservedDrops = 0;
        unsigned int reservedId = 0;
        SystemAddress reservedFrom;
        unsigned int refusals = 0;
        SystemAddress refusedFrom;
        unsigned int serviceErrors = 0;
        int serviceErrno = 0;
        unsigned int heldRefusals = 0;
        unsigned int duplicates = 0;
        SystemAddress duplicateFrom;
        std::vector<KeyLine> keyLines;
        std::vector<BacklogClosure> closures;
        std::vector<ReceivedPacket*> discarded;
    };

    enum class SendOutcome
    {
        HandedToEnet,
        Held,
        Refused,
    };

    static bool IsOpen(State state)
    {
        return state == State::Connecting || state == State::AwaitingAcceptance || state == State::Connected ||
               state == State::Exchanging;
    }

    static int Intercept(ENetHost* host, ENetEvent* event);

    // All of these run with m_mutex held.
    Connection* Find(const AddressOrGUID& target) const;
    Connection* NewConnection(ENetPeer* peer, bool incoming);
    void SetState(Connection* connection, State state);
    void FreeConnection(Connection* connection);
    void ApplyTimeouts(Connection* connection, TimeMS timeoutMs);
    TimeMS LostTimeoutOf(const Connection* connection) const;
    bool HasFreeIncomingSlot() const;
    void Enqueue(const std::shared_ptr<Inbox>& inbox, ReceivedPacket* packet);
    void QueueNotice(MessageID id, const Connection* connection);
    void HandleEvent(const ENetEvent& event, PendingLogs& logs);
    void HandleReceive(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs);
    // A message from the remote, in `packet` at `data` (plain, or opened in place):
    // checked and queued for the owner; takes the packet over.
    void Deliver(Connection* connection, ENetPacket* packet, const unsigned char* data, size_t length,
                 PendingLogs& logs);
    // Closes a connection over one of its bounds; see the top.
    void CloseForBacklog(Connection* connection, const BacklogClosure& closure, PendingLogs& logs);
    // Whether the target is a connection the layer closed for a bound and whose notice
    // the owner has not let go of yet.
    bool IsClosedUnheard(const AddressOrGUID& target);
    void CheckTimeouts(Clock::time_point now, PendingLogs& logs);
    int HandleRawDatagram();
    // Takes the round-trip samples of the datagram ENet is about to read (RoundTrip.h).
    void TakeRoundTripSamples();
    // While this cycle holds the acknowledgements: marks `event` when the datagram ENet
    // is about to read is the last one waiting (see RunUpdateCycle).
    void MarkLastDatagram(ENetEvent* event) const;

    // Sending, per connection. SendOn takes the packet over whatever the outcome.
    SendOutcome SendOn(Connection* connection, enet_uint8 channel, ENetPacket* packet);
    bool EnetHasRoom(const Connection* connection) const;
    bool HandToEnet(Connection* connection, enet_uint8 channel, ENetPacket* packet);
    // Hands held packets to ENet while it has room; true when any went.
    bool Feed(Connection* connection, PendingLogs& logs);
    void DropHeld(Connection* connection);
    uint64_t BytesWaiting(const Connection* connection) const;
    void NoteWaiting(Connection* connection, Clock::time_point now);

    // Keyed connections (see the top).
    void StartKeyExchange(Connection* connection, PendingLogs& logs);
    void HandleSealedReceive(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs);
    void CompleteKeyExchange(Connection* connection, PendingLogs& logs);
    // False when the connection ended (its record is gone).
    bool OpenSealed(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs);
    void HoldOvertaken(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs);
    void DropOvertaken(Connection* connection);
    // Ends a keyed connection that failed (or a plain one whose remote runs the exchange):
    // one error line, the owner told as the state requires, the record freed.
    void EndForKey(Connection* connection, const char* what, KeyNotice notice, PendingLogs& logs);
    void SendPlainNow(Connection* connection, const unsigned char* data, size_t length);
    bool SendSealedNow(Connection* connection, const unsigned char* data, size_t length);
    void QueueKeyNotice(KeyNotice reason, const Connection* connection);
    bool IsOverExchangeLimit(const SystemAddress& address) const;
    // The channel of a keyed connection, for sealing outside the lock; null otherwise.
    std::shared_ptr<SecureChannel> FindChannel(const AddressOrGUID& target) const;
    static ENetPacket* CreateSealed(SecureChannel& channel, unsigned int channelNumber, const char* data,
                                    size_t length, enet_uint32 flags);
    void ApplyPacketSizes();

    void WriteLogs(PendingLogs& logs);

    Korvix::Mutex m_lifecycleMutex; // serialises Startup and Shutdown; taken before m_mutex
    mutable Korvix::Mutex m_mutex;
    ENetHost* m_host;
    // A simulated bad network on what the host receives; null unless tests ask for one.
    std::unique_ptr<LinkSimulator> m_link;
    // Scratch for TakeRoundTripSamples.
    DatagramAcknowledgements m_acknowledgements;
    RakNetSmartPtr<SignaledEvent> m_event;
    unsigned int m_maxConnections;
    unsigned short m_maxIncoming;
    // Set by IgnoreConnectionRequests: a datagram that asks for a connection is dropped
    // before ENet sees it.
    bool m_ignoreConnectionRequests;
    unsigned int m_openConnections;  // connections in an open state, both directions
    unsigned int m_acceptedIncoming; // incoming connections in State::Connected
    TimeMS m_lostTimeoutMs;
    RakNetGUID m_myGuid;
    std::unordered_map<RakNetGUID, std::unique_ptr<Connection>> m_connections;
    std::unordered_map<SystemAddress, Connection*> m_byAddress; // all but refused ones
    // Inboxes with packets waiting, in the order they are served; an inbox whose queue
    // was emptied by a discard may linger until its turn.
    std::deque<std::shared_ptr<Inbox>> m_rotation;
    std::shared_ptr<Inbox> m_unconnected; // pongs
    // Connections the layer closed for a bound whose notice the owner may not have had yet
    // (see Inbox::closureUnheard); pruned as they are looked at.
    struct ClosedUnheard
    {
        RakNetGUID guid;
        SystemAddress address;
        std::shared_ptr<Inbox> inbox;
    };
    std::vector<ClosedUnheard> m_closedUnheard;
    // Connections with packets held back; the update cycle feeds them.
    unsigned int m_connectionsHolding;
    // Receive has asked for the next cycle since the last one ended.
    bool m_wakeAskedSinceCycle;
    // This cycle leaves ENet's acknowledgements to the owner's Flush (see FlushDeferral).
    bool m_holdingAcknowledgements;
    // When the last cycle under a flush deferral ended, until the Flush that follows it;
    // and the owner's recent passes from there (kMaxAcknowledgementHold): the longest,
    // less an eighth for every pass since.
    bool m_passUnderway;
    Clock::time_point m_passStart;
    Clock::duration m_recentPass;
    Clock::time_point m_nextTimeoutCheck;
    std::vector<unsigned char> m_offlinePingResponse;
    std::vector<std::string> m_localIPs;
    bool m_localIPsRead;
    std::atomic<uint32_t> m_nextReceipt;
    // The key of new connections; m_everKeyed once any was set, so that a plain peer's
    // sends never look for a channel.
    Korvix::AccessKey m_accessKey;
    std::atomic<bool> m_everKeyed;
    // Incoming connections in the key exchange, per source host.
    std::unordered_map<uint32_t, unsigned int> m_exchangesByHost;

    // Rate limits of lines a remote can cause; touched only after the lock is released,
    // under m_logMutex.
    std::mutex m_logMutex;
    Clock::time_point m_lastReservedLog;
    Clock::time_point m_lastRefusalLog;
    Clock::time_point m_lastServiceErrorLog;
    Clock::time_point m_lastDuplicateLog;
};

} // namespace detail
} // namespace RakNet
