// The peer of our reliable-UDP layer over ENet. See RakPeerInterface.h for what it
// offers; this file is how.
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
// own (StartKeyExchange and below).

#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Private/Transport/ReliableUdp/LinkSimulator.h"

#include <enet/enet.h>
#include <enet/time.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/ReliableUdp/SecureChannel.h"
#include "Public/Log.h"
#include "Public/Utils/Mutex.h"

namespace RakNet
{

namespace
{

typedef std::chrono::steady_clock Clock;
using Korvix::SecureChannel;

// Disconnect codes the layer puts into ENet's disconnect data.
const enet_uint32 kCodeClosed = 0x47570001u;  // the remote closed the connection
const enet_uint32 kCodeRefused = 0x47570002u; // the remote has no free incoming slot

// The first message an accepting peer sends on a new incoming connection. It is below
// ID_USER_PACKET_ENUM, so no application message can be mistaken for it.
const unsigned char kAcceptedMarker = 1;

// ENet peer slots beyond the maximum of connections, so that connection requests over
// the maximum can be answered with a refusal instead of being ignored.
const size_t kRefusalHeadroom = 8;

const TimeMS kDefaultLostTimeoutMs = 15000;
const unsigned int kMaxOfflinePingResponse = 400;

// An update cycle handles at most this many ENet events; the rest wait for the next
// cycle, which the peer's wake-up event then asks for at once.
const unsigned int kMaxEventsPerCycle = 4096;

// Raw datagrams of the unconnected ping, beside ENet's traffic on the same socket. The
// first byte of an ENet datagram from our hosts never has the 0x40 bit set (it is
// ENet's compression flag, which the layer never enables), so 0x7F cannot begin one.
const unsigned char kRawPrefix[3] = {0x7F, 'G', 'W'};
const unsigned char kPingMagic[8] = {0x7F, 'G', 'W', '-', 'P', 'I', 'N', 'G'};
const unsigned char kPongMagic[8] = {0x7F, 'G', 'W', '-', 'P', 'O', 'N', 'G'};
const size_t kMagicSize = sizeof(kPingMagic);
const size_t kPingSize = kMagicSize + 4 + 1; // magic, send time, flags
const unsigned char kPingFlagOnlyIfAccepting = 0x01;

// Sending: what is handed to ENet at a time per connection (see the top). Above ENet's
// largest window (64 KiB), so that a fast connection's window is always full, and small
// enough that ENet's walk over a slow connection's queue stays short.
const uint64_t kFeedAheadBytes = 128 * 1024;
const uint32_t kMaxPacketsInEnet = 4096;

// A message to one connection of a keyed peer up to this size is sealed under the lock
// (about a microsecond); a larger one outside it (see the top).
const size_t kSealUnderLockBytes = 4096;

// Unconnected pongs waiting for the owner beyond this number are dropped: they come from
// anyone, and discovery keeps far fewer systems.
const size_t kMaxWaitingPongs = 1024;

// Connections are checked for time-outs at most this often, not on every cycle.
const Clock::duration kTimeoutCheckInterval = std::chrono::milliseconds(10);

// Lines noted under the lock repeat at most this often when a peer can cause them.
const Clock::duration kLogInterval = std::chrono::seconds(1);

bool EnsureEnetInitialized()
{
    // Never deinitialized: hosts may live until the process ends.
    static const bool initialized = enet_initialize() == 0;
    return initialized;
}

// GUIDs: a random salt plus a process-wide counter, put through a 64-bit bijection.
// Distinct counter values give distinct GUIDs, so they are unique in the process without
// a table, and they look random.
uint64_t NextGuidValue()
{
    static const uint64_t salt = []() {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<uint64_t> counter(0);
    for (;;)
    {
        uint64_t z = counter.fetch_add(1, std::memory_order_relaxed) + salt;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        if (z != UNASSIGNED_RAKNET_GUID.g)
        {
            return z;
        }
    }
}

uint32_t NowMs32()
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The bounds on each connection (see RakPeerInterface.h).
const uint32_t kMaxReceivedMessages = 65536;
const uint64_t kMaxReceivedBytes = 64ull * 1024 * 1024;
const uint32_t kReceivedPacketOverhead = 128;
const uint64_t kMaxWaitingBytes = 64ull * 1024 * 1024;
const uint32_t kMaxWaitingMs = 10000;

// The current bounds; replaced only by tests.
std::atomic<uint32_t> g_maxReceivedMessages(kMaxReceivedMessages);
std::atomic<uint64_t> g_maxReceivedBytes(kMaxReceivedBytes);
std::atomic<uint32_t> g_receivedPacketOverhead(kReceivedPacketOverhead);
std::atomic<uint64_t> g_maxWaitingBytes(kMaxWaitingBytes);
std::atomic<uint32_t> g_maxWaitingMs(kMaxWaitingMs);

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
void DestroyReceived(ReceivedPacket* packet)
{
    if (packet->closureOf)
    {
        packet->closureOf->closureUnheard.store(false, std::memory_order_relaxed);
    }
    if (packet->countedIn)
    {
        packet->countedIn->messages.fetch_sub(1, std::memory_order_relaxed);
        packet->countedIn->bytes.fetch_sub(packet->cost, std::memory_order_relaxed);
        packet->countedIn.reset();
    }
    // A received ENet packet belongs to nobody but us once dispatched (see the top).
    if (packet->enetPacket != nullptr)
    {
        enet_packet_destroy(packet->enetPacket);
    }
    delete packet;
}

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

void ENET_CALLBACK OnSentPacketFreed(ENetPacket* packet)
{
    SendAccount* account = static_cast<SendAccount*>(packet->userData);
    account->bytesInEnet -= packet->dataLength;
    --account->packetsInEnet;
    account->Release();
}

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
thread_local RakPeer* t_servicingPeer = nullptr;
// Set by RakPeerInterface::FlushDeferral on this thread.
thread_local bool t_flushDeferred = false;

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
    void Flush() override;
    uint64_t GetBytesWaitingToSend(const AddressOrGUID target) const override;
    BacklogForTesting GetBacklogForTesting(const AddressOrGUID target) override;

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
    RakNetSmartPtr<SignaledEvent> m_event;
    unsigned int m_maxConnections;
    unsigned short m_maxIncoming;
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

RakPeer::RakPeer()
    : m_host(nullptr),
      m_maxConnections(0),
      m_maxIncoming(0),
      m_openConnections(0),
      m_acceptedIncoming(0),
      m_lostTimeoutMs(kDefaultLostTimeoutMs),
      m_myGuid(NextGuidValue()),
      m_unconnected(std::make_shared<Inbox>()),
      m_connectionsHolding(0),
      m_wakeAskedSinceCycle(false),
      m_localIPsRead(false),
      m_nextReceipt(1),
      m_everKeyed(false)
{
}

RakPeer::~RakPeer()
{
    Shutdown(0, 0, LOW_PRIORITY);
}

StartupResult RakPeer::Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                               unsigned int socketDescriptorCount, RakNetSmartPtr<SignaledEvent> wakeUpEvent,
                               int threadPriority)
{
    if (socketDescriptors == nullptr || socketDescriptorCount != 1)
    {
        return INVALID_SOCKET_DESCRIPTORS;
    }
    if (maxConnections == 0 || maxConnections > ENET_PROTOCOL_MAXIMUM_PEER_ID - kRefusalHeadroom)
    {
        return INVALID_MAX_CONNECTIONS;
    }
    const SocketDescriptor& descriptor = socketDescriptors[0];
    if (descriptor.socketFamily != AF_INET)
    {
        return SOCKET_FAMILY_NOT_SUPPORTED;
    }
    if (!EnsureEnetInitialized())
    {
        return STARTUP_OTHER_FAILURE;
    }
    ENetAddress bindAddress;
    bindAddress.host = ENET_HOST_ANY;
    bindAddress.port = descriptor.port;
    if (descriptor.hostAddress[0] != '\0')
    {
        in_addr parsed;
        if (inet_pton(AF_INET, descriptor.hostAddress, &parsed) != 1)
        {
            return SOCKET_FAILED_TO_BIND;
        }
        bindAddress.host = parsed.s_addr;
    }

    // A peer without a shared event has one of its own, which nobody else waits on.
    if (wakeUpEvent.IsNull())
    {
        wakeUpEvent = RakNetSmartPtr<SignaledEvent>(new SignaledEvent());
        wakeUpEvent->InitEvent();
    }

    std::unique_ptr<LinkSimulator> link = LinkSimulator::ForNewPeer();
    Korvix::ScopedLock lifecycle(m_lifecycleMutex);
    int socketDescriptor;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host != nullptr)
        {
            return RAKNET_ALREADY_STARTED;
        }
        errno = 0;
        ENetHost* host = enet_host_create(&bindAddress, maxConnections + kRefusalHeadroom,
                                          kNumberOfOrderingChannels, 0, 0);
        const int createError = errno;
        if (host == nullptr)
        {
            return createError == EADDRINUSE ? SOCKET_PORT_ALREADY_IN_USE : SOCKET_FAILED_TO_BIND;
        }
        host->intercept = &RakPeer::Intercept;
        // Discovery pings go to the broadcast address.
        enet_socket_set_option(host->socket, ENET_SOCKOPT_BROADCAST, 1);
        m_host = host;
        m_link = std::move(link);
        ApplyPacketSizes();
        m_maxConnections = maxConnections;
        m_event = wakeUpEvent;
        m_wakeAskedSinceCycle = false;
        socketDescriptor = host->socket;
    }
    wakeUpEvent->AddSocket(socketDescriptor);
    return RAKNET_STARTED;
}

void RakPeer::SetAccessKey(const Korvix::AccessKey& key)
{
    Korvix::ScopedLock lock(m_mutex);
    m_accessKey = key;
    if (key.IsSet())
    {
        m_everKeyed.store(true, std::memory_order_relaxed);
    }
    ApplyPacketSizes();
}

void RakPeer::ApplyPacketSizes()
{
    if (m_host == nullptr)
    {
        return;
    }
    // A sealed message is longer than the message by the seal's overhead.
    const size_t largest =
        kMaximumMessageSize + (m_everKeyed.load(std::memory_order_relaxed) ? SecureChannel::kOverhead : 0);
    m_host->maximumPacketSize = largest;
    m_host->maximumWaitingData = largest;
}

void RakPeer::SetMaximumIncomingConnections(unsigned short numberAllowed)
{
    Korvix::ScopedLock lock(m_mutex);
    m_maxIncoming = numberAllowed;
}

unsigned short RakPeer::GetMaximumIncomingConnections() const
{
    Korvix::ScopedLock lock(m_mutex);
    return m_maxIncoming;
}

ConnectionAttemptResult RakPeer::Connect(const char* host, unsigned short remotePort, const char* passwordData,
                                         int passwordDataLength, PublicKey* publicKey, unsigned connectionSocketIndex,
                                         unsigned sendConnectionAttemptCount,
                                         unsigned timeBetweenSendConnectionAttemptsMS, TimeMS timeoutTime)
{
    if (publicKey != nullptr)
    {
        return SECURITY_INITIALIZATION_FAILED;
    }
    if (host == nullptr || remotePort == 0 || connectionSocketIndex != 0 || sendConnectionAttemptCount == 0 ||
        timeBetweenSendConnectionAttemptsMS == 0 || (passwordData != nullptr && passwordDataLength > 0))
    {
        return INVALID_PARAMETER;
    }
    // Resolved before the lock: a name lookup may take a while.
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort))
    {
        return CANNOT_RESOLVE_DOMAIN_NAME;
    }
    const uint64_t attemptMs =
        static_cast<uint64_t>(sendConnectionAttemptCount) * timeBetweenSendConnectionAttemptsMS;
    const TimeMS attemptTimeMs = attemptMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<TimeMS>(attemptMs);

    Korvix::ScopedLock lock(m_mutex);
    if (m_host == nullptr)
    {
        return INVALID_PARAMETER;
    }
    std::unordered_map<SystemAddress, Connection*>::const_iterator existing = m_byAddress.find(target);
    if (existing != m_byAddress.end())
    {
        const State state = existing->second->state;
        return state == State::Connecting || state == State::AwaitingAcceptance
                   ? CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS
                   : ALREADY_CONNECTED_TO_ENDPOINT;
    }
    if (m_openConnections >= m_maxConnections)
    {
        return INVALID_PARAMETER;
    }
    ENetAddress address;
    address.host = target.GetBinaryAddress();
    address.port = remotePort;
    // The connect data tells the remote which of its addresses we dialled: its
    // external address as we see it.
    ENetPeer* peer = enet_host_connect(m_host, &address, kNumberOfOrderingChannels, address.host);
    if (peer == nullptr)
    {
        return INVALID_PARAMETER;
    }
    Connection* connection = NewConnection(peer, false);
    connection->address = target;
    connection->lostTimeoutMs = timeoutTime;
    connection->deadline = Clock::now() + std::chrono::milliseconds(attemptTimeMs);
    SetState(connection, State::Connecting);
    m_byAddress[target] = connection;
    ApplyTimeouts(connection, attemptTimeMs);
    return CONNECTION_ATTEMPT_STARTED;
}

void RakPeer::CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                              unsigned char orderingChannel, PacketPriority disconnectionNotificationPriority)
{
    Korvix::ScopedLock lock(m_mutex);
    Connection* connection = Find(target);
    if (connection == nullptr || !IsOpen(connection->state))
    {
        return;
    }
    if (!sendDisconnectionNotification)
    {
        enet_peer_reset(connection->peer);
        FreeConnection(connection);
        return;
    }
    if (connection->state == State::Connecting)
    {
        // Not connected yet: ENet tells the remote and frees the slot at once.
        enet_peer_disconnect(connection->peer, kCodeClosed);
        FreeConnection(connection);
        return;
    }
    // Delivers what is queued, then disconnects; the DISCONNECT event frees the record.
    // ENet takes no more packets once told, so packets still held back are handed over
    // first, as update cycles make room for them.
    if (connection->held.empty())
    {
        enet_peer_disconnect_later(connection->peer, kCodeClosed);
    }
    else
    {
        connection->disconnectWhenFed = true;
    }
    SetState(connection, State::Closing);
}

ConnectionState RakPeer::GetConnectionState(const AddressOrGUID systemIdentifier)
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(systemIdentifier);
    if (connection == nullptr)
    {
        // Gone from the layer, but the owner has not had its notice yet.
        return IsClosedUnheard(systemIdentifier) ? IS_DISCONNECTING : IS_NOT_CONNECTED;
    }
    switch (connection->state)
    {
    case State::Connecting:
    case State::AwaitingAcceptance:
    case State::Exchanging:
        return IS_CONNECTING;
    case State::Connected:
        return IS_CONNECTED;
    case State::Refused:
    case State::Closing:
        return IS_DISCONNECTING;
    case State::None:
        break;
    }
    return IS_NOT_CONNECTED;
}

uint32_t RakPeer::Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                       char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                       uint32_t forceReceiptNumber)
{
    const unsigned int channel = static_cast<unsigned char>(orderingChannel);
    if (data == nullptr || length <= 0)
    {
        KVX_LOG_ERROR("Send refused: no data");
        return 0;
    }
    if (static_cast<unsigned int>(length) > kMaximumMessageSize)
    {
        KVX_LOG_ERROR("Send refused: a message of %d bytes is over the limit of %u bytes", length,
                      kMaximumMessageSize);
        return 0;
    }
    if (static_cast<int>(priority) < 0 || priority >= NUMBER_OF_PRIORITIES ||
        static_cast<int>(reliability) < 0 || reliability >= NUMBER_OF_RELIABILITIES ||
        channel >= kNumberOfOrderingChannels)
    {
        KVX_LOG_ERROR("Send refused: priority %d, reliability %d or channel %u out of range",
                      static_cast<int>(priority), static_cast<int>(reliability), channel);
        return 0;
    }

    enet_uint32 flags = ENET_PACKET_FLAG_RELIABLE;
    if (reliability == UNRELIABLE)
    {
        flags = ENET_PACKET_FLAG_UNSEQUENCED;
    }
    else if (reliability == UNRELIABLE_SEQUENCED)
    {
        flags = 0;
    }
    // Copied outside the lock (see the top). A broadcast copies once per connection
    // under the lock instead: each connection's account needs a packet of its own.
    ENetPacket* packet = nullptr;
    // A keyed connection's channel; the packet is sealed for it (see the top). A small
    // message to one connection of a keyed peer is made under the lock instead, where
    // sealing it costs less than taking the lock twice.
    std::shared_ptr<SecureChannel> sealer;
    const bool makeUnderLock = !broadcast && m_everKeyed.load(std::memory_order_relaxed) &&
                               static_cast<size_t>(length) <= kSealUnderLockBytes;
    if (!broadcast && !makeUnderLock)
    {
        if (m_everKeyed.load(std::memory_order_relaxed))
        {
            sealer = FindChannel(systemIdentifier);
        }
        packet = sealer ? CreateSealed(*sealer, channel, data, static_cast<size_t>(length), flags)
                        : enet_packet_create(data, static_cast<size_t>(length), flags);
        if (packet == nullptr)
        {
            KVX_LOG_ERROR("Send refused: out of memory for a message of %d bytes", length);
            return 0;
        }
    }

    bool sent = false;
    bool started = false;
    bool connected = false;
    bool quiet = false;
    bool flush = false;
    RakNetSmartPtr<SignaledEvent> wake;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host != nullptr)
        {
            started = true;
            const Clock::time_point now = Clock::now();
            if (broadcast)
            {
                const Connection* excluded = systemIdentifier.IsUndefined() ? nullptr : Find(systemIdentifier);
                for (const auto& entry : m_connections)
                {
                    Connection* connection = entry.second.get();
                    if (connection == excluded || connection->state != State::Connected)
                    {
                        continue;
                    }
                    connected = true;
                    ENetPacket* copy =
                        connection->secure
                            ? CreateSealed(*connection->secure, channel, data, static_cast<size_t>(length), flags)
                            : enet_packet_create(data, static_cast<size_t>(length), flags);
                    if (copy == nullptr)
                    {
                        continue;
                    }
                    const bool idle = enet_list_empty(&connection->peer->outgoingCommands);
                    const SendOutcome outcome = SendOn(connection, static_cast<enet_uint8>(channel), copy);
                    sent = sent || outcome != SendOutcome::Refused;
                    flush = flush || (outcome == SendOutcome::HandedToEnet && idle);
                    NoteWaiting(connection, now);
                }
            }
            else
            {
                Connection* connection = Find(systemIdentifier);
                const SecureChannel* sealedFor = sealer.get();
                if (makeUnderLock && connection != nullptr && connection->state == State::Connected)
                {
                    packet = connection->secure ? CreateSealed(*connection->secure, channel, data,
                                                               static_cast<size_t>(length), flags)
                                                : enet_packet_create(data, static_cast<size_t>(length), flags);
                    sealedFor = connection->secure.get();
                }
                // Sealed for this very connection, or plain for a plain one.
                connected = connection != nullptr && connection->state == State::Connected &&
                            connection->secure.get() == sealedFor;
                if (connected && packet != nullptr)
                {
                    const bool idle = enet_list_empty(&connection->peer->outgoingCommands);
                    const SendOutcome outcome = SendOn(connection, static_cast<enet_uint8>(channel), packet);
                    packet = nullptr;
                    sent = outcome != SendOutcome::Refused;
                    flush = outcome == SendOutcome::HandedToEnet && idle;
                    NoteWaiting(connection, now);
                }
                else
                {
                    quiet = IsClosedUnheard(systemIdentifier);
                }
            }
            // Out at once on this thread, whatever the priority: queued for the next cycle
            // it would wait for the owner's next pass, and a reply would wait with it.
            // Only when nothing was waiting before it, though: what waits is held back by
            // ENet's window and leaves as acknowledgements come in, and every flush walks
            // all that waits. A caller that defers flushing flushes itself later. A packet
            // the layer holds back leaves when an update cycle feeds it to ENet.
            if (sent && ((flush && !t_flushDeferred) || priority == IMMEDIATE_PRIORITY))
            {
                enet_host_flush(m_host);
                if (priority == IMMEDIATE_PRIORITY)
                {
                    wake = m_event;
                }
            }
        }
    }
    if (packet != nullptr)
    {
        // Never handed over: nobody else knows of it.
        enet_packet_destroy(packet);
    }

    if (!sent)
    {
        if (quiet)
        {
            // The owner has not yet heard that the layer closed this connection, and the
            // closure's line has said why.
        }
        else if (!started)
        {
            KVX_LOG_WARNING("Send refused: the peer is not started");
        }
        else if (broadcast && !connected)
        {
            KVX_LOG_WARNING("Send refused: no connection to broadcast to");
        }
        else
        {
            const char* target = systemIdentifier.rakNetGuid != UNASSIGNED_RAKNET_GUID
                                     ? systemIdentifier.rakNetGuid.ToString()
                                     : systemIdentifier.systemAddress.ToString(true);
            if (connected)
            {
                KVX_LOG_WARNING("Send refused by ENet: %d bytes on channel %u to %s", length, channel, target);
            }
            else
            {
                KVX_LOG_WARNING("Send refused: no connection to %s", target);
            }
        }
        return 0;
    }
    if (!wake.IsNull())
    {
        wake->SetEvent();
    }
    if (forceReceiptNumber != 0)
    {
        return forceReceiptNumber;
    }
    uint32_t receipt;
    do
    {
        receipt = m_nextReceipt.fetch_add(1, std::memory_order_relaxed);
    } while (receipt == 0);
    return receipt;
}

uint64_t RakPeer::GetBytesWaitingToSend(const AddressOrGUID target) const
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(target);
    return connection == nullptr ? 0 : BytesWaiting(connection);
}

RakPeerInterface::BacklogForTesting RakPeer::GetBacklogForTesting(const AddressOrGUID target)
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(target);
    if (connection == nullptr)
    {
        return BacklogForTesting{-1, -1, -1, -1};
    }
    long long commands = 0;
    for (ENetListIterator command = enet_list_begin(&connection->peer->outgoingCommands);
         command != enet_list_end(&connection->peer->outgoingCommands); command = enet_list_next(command))
    {
        ++commands;
    }
    return BacklogForTesting{static_cast<long long>(connection->inbox->messages.load()),
                             static_cast<long long>(connection->inbox->bytes.load()),
                             static_cast<long long>(connection->heldBytes), commands};
}

void RakPeer::Flush()
{
    Korvix::ScopedLock lock(m_mutex);
    if (m_host != nullptr)
    {
        enet_host_flush(m_host);
    }
}

Packet* RakPeer::Receive()
{
    ReceivedPacket* packet = nullptr;
    RakNetSmartPtr<SignaledEvent> wake;
    {
        Korvix::ScopedLock lock(m_mutex);
        while (packet == nullptr && !m_rotation.empty())
        {
            std::shared_ptr<Inbox> inbox = std::move(m_rotation.front());
            m_rotation.pop_front();
            if (inbox->queued.empty())
            {
                // Emptied by a discard while it waited for its turn.
                inbox->inRotation = false;
                continue;
            }
            packet = inbox->queued.front();
            inbox->queued.pop_front();
            if (inbox->queued.empty())
            {
                inbox->inRotation = false;
            }
            else
            {
                m_rotation.push_back(std::move(inbox));
            }
        }
        if (packet == nullptr)
        {
            return nullptr;
        }
        // An owner that takes packets but leaves some (it takes a limited number per
        // pass) needs the next cycle at once, not when its wait times out. Asked for
        // here, once per cycle, rather than whenever a cycle queues packets: an owner
        // that takes the one packet a cycle brought is not woken for a pass with
        // nothing to do, which would hold this lock while its host thread answers.
        if (!m_rotation.empty() && !m_wakeAskedSinceCycle)
        {
            m_wakeAskedSinceCycle = true;
            wake = m_event;
        }
    }
    if (!wake.IsNull())
    {
        wake->SetEvent();
    }
    return packet;
}

void RakPeer::DeallocatePacket(Packet* packet)
{
    ReleasePacket(packet);
}

void RakPeer::Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                       PacketPriority disconnectionNotificationPriority)
{
    Korvix::ScopedLock lifecycle(m_lifecycleMutex);
    int socketDescriptor;
    RakNetSmartPtr<SignaledEvent> event;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host == nullptr)
        {
            return;
        }
        socketDescriptor = m_host->socket;
        event = m_event;
    }
    // Off the wait list before the socket closes; this also wakes a wait in progress.
    event->RemoveSocket(socketDescriptor);

    std::vector<ReceivedPacket*> undelivered;
    std::unique_ptr<LinkSimulator> link; // logs what it did once the lock is released
    {
        Korvix::ScopedLock lock(m_mutex);
        link = std::move(m_link);
        for (auto& entry : m_connections)
        {
            Connection* connection = entry.second.get();
            connection->peer->data = nullptr;
            if (connection->state != State::Connecting)
            {
                // Sent once, unreliably, without waiting.
                enet_peer_disconnect_now(connection->peer, kCodeClosed);
            }
            else
            {
                enet_peer_reset(connection->peer);
            }
        }
        // Held packets go with their connections; what ENet holds goes with the host.
        m_connections.clear();
        m_byAddress.clear();
        m_exchangesByHost.clear();
        m_openConnections = 0;
        m_acceptedIncoming = 0;
        m_connectionsHolding = 0;
        enet_host_destroy(m_host);
        m_host = nullptr;
        m_event.SetNull();
        for (std::shared_ptr<Inbox>& inbox : m_rotation)
        {
            undelivered.insert(undelivered.end(), inbox->queued.begin(), inbox->queued.end());
            inbox->queued.clear();
            inbox->inRotation = false;
        }
        m_rotation.clear();
        m_closedUnheard.clear();
    }
    for (ReceivedPacket* packet : undelivered)
    {
        DestroyReceived(packet);
    }
}

RakNetGUID RakPeer::GetGuidFromSystemAddress(const SystemAddress input) const
{
    if (input == UNASSIGNED_SYSTEM_ADDRESS)
    {
        return m_myGuid;
    }
    Korvix::ScopedLock lock(m_mutex);
    std::unordered_map<SystemAddress, Connection*>::const_iterator found = m_byAddress.find(input);
    return found == m_byAddress.end() ? UNASSIGNED_RAKNET_GUID : found->second->guid;
}

SystemAddress RakPeer::GetSystemAddressFromGuid(const RakNetGUID input) const
{
    Korvix::ScopedLock lock(m_mutex);
    std::unordered_map<RakNetGUID, std::unique_ptr<Connection>>::const_iterator found = m_connections.find(input);
    if (found == m_connections.end() || found->second->state == State::Refused)
    {
        return UNASSIGNED_SYSTEM_ADDRESS;
    }
    return found->second->address;
}

SystemAddress RakPeer::GetExternalID(const SystemAddress target) const
{
    Korvix::ScopedLock lock(m_mutex);
    std::unordered_map<SystemAddress, Connection*>::const_iterator found = m_byAddress.find(target);
    return found == m_byAddress.end() ? UNASSIGNED_SYSTEM_ADDRESS : found->second->externalId;
}

unsigned int RakPeer::GetNumberOfAddresses()
{
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_localIPsRead)
        {
            return static_cast<unsigned int>(m_localIPs.size());
        }
    }
    std::vector<std::string> addresses;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0)
    {
        for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next)
        {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
                (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            {
                continue;
            }
            const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            addresses.push_back(SystemAddress::FromBinary(address->sin_addr.s_addr, 0).ToString(false));
        }
        freeifaddrs(interfaces);
    }
    Korvix::ScopedLock lock(m_mutex);
    if (!m_localIPsRead)
    {
        // Read once: the text handed out by GetLocalIP must stay where it is.
        m_localIPs.swap(addresses);
        m_localIPsRead = true;
    }
    return static_cast<unsigned int>(m_localIPs.size());
}

const char* RakPeer::GetLocalIP(unsigned int index)
{
    const unsigned int count = GetNumberOfAddresses();
    Korvix::ScopedLock lock(m_mutex);
    return index < count ? m_localIPs[index].c_str() : "";
}

bool RakPeer::Ping(const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                   unsigned connectionSocketIndex)
{
    if (host == nullptr || remotePort == 0 || connectionSocketIndex != 0)
    {
        return false;
    }
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort))
    {
        return false;
    }
    unsigned char datagram[kPingSize];
    std::memcpy(datagram, kPingMagic, kMagicSize);
    const uint32_t sendTime = NowMs32();
    datagram[kMagicSize + 0] = static_cast<unsigned char>(sendTime >> 24);
    datagram[kMagicSize + 1] = static_cast<unsigned char>(sendTime >> 16);
    datagram[kMagicSize + 2] = static_cast<unsigned char>(sendTime >> 8);
    datagram[kMagicSize + 3] = static_cast<unsigned char>(sendTime);
    datagram[kMagicSize + 4] = onlyReplyOnAcceptingConnections ? kPingFlagOnlyIfAccepting : 0;

    ENetAddress address;
    address.host = target.GetBinaryAddress();
    address.port = remotePort;
    ENetBuffer buffer;
    buffer.data = datagram;
    buffer.dataLength = sizeof(datagram);

    Korvix::ScopedLock lock(m_mutex);
    return m_host != nullptr && enet_socket_send(m_host->socket, &address, &buffer, 1) > 0;
}

void RakPeer::SetOfflinePingResponse(const char* data, const unsigned int length)
{
    unsigned int kept = data == nullptr ? 0 : length;
    if (kept > kMaxOfflinePingResponse)
    {
        KVX_LOG_ERROR("Offline ping response of %u bytes cut to %u bytes", kept, kMaxOfflinePingResponse);
        kept = kMaxOfflinePingResponse;
    }
    Korvix::ScopedLock lock(m_mutex);
    m_offlinePingResponse.assign(data, data + kept);
}

void RakPeer::SetTimeoutTime(TimeMS timeMS, const SystemAddress target)
{
    if (timeMS == 0)
    {
        timeMS = kDefaultLostTimeoutMs;
    }
    Korvix::ScopedLock lock(m_mutex);
    if (target == UNASSIGNED_SYSTEM_ADDRESS)
    {
        m_lostTimeoutMs = timeMS;
        for (auto& entry : m_connections)
        {
            Connection* connection = entry.second.get();
            connection->lostTimeoutMs = 0;
            if (connection->state == State::Connected)
            {
                ApplyTimeouts(connection, timeMS);
            }
        }
        return;
    }
    std::unordered_map<SystemAddress, Connection*>::iterator found = m_byAddress.find(target);
    if (found != m_byAddress.end())
    {
        found->second->lostTimeoutMs = timeMS;
        if (found->second->state == State::Connected)
        {
            ApplyTimeouts(found->second, timeMS);
        }
    }
}

bool RakPeer::RunUpdateCycle(BitStream& updateBitStream)
{
    PendingLogs logs;
    RakNetSmartPtr<SignaledEvent> wake;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host == nullptr)
        {
            return false;
        }
        t_servicingPeer = this;
        if (m_link != nullptr)
        {
            m_link->BeforeService(m_host);
        }
        ENetEvent event;
        unsigned int handled = 0;
        while (handled < kMaxEventsPerCycle)
        {
            const int result = enet_host_service(m_host, &event, 0);
            if (result == 0)
            {
                break;
            }
            if (result < 0)
            {
                // A socket error ends this cycle; the next one carries on.
                ++logs.serviceErrors;
                logs.serviceErrno = errno;
                break;
            }
            ++handled;
            HandleEvent(event, logs);
        }
        t_servicingPeer = nullptr;
        // ENet has taken in the acknowledgements: room for packets held back.
        if (m_connectionsHolding != 0)
        {
            bool fed = false;
            for (auto& entry : m_connections)
            {
                fed = Feed(entry.second.get(), logs) || fed;
            }
            if (fed)
            {
                enet_host_flush(m_host);
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= m_nextTimeoutCheck)
        {
            m_nextTimeoutCheck = now + kTimeoutCheckInterval;
            CheckTimeouts(now, logs);
        }

        // Ask for the next cycle at once when events are left beyond this cycle's
        // share. Packets the owner leaves while taking them ask for it from Receive. An
        // owner that takes nothing (its own queue is full) is not woken again, so it
        // sleeps instead of spinning.
        m_wakeAskedSinceCycle = false;
        if (handled == kMaxEventsPerCycle)
        {
            wake = m_event;
        }
    }
    if (!wake.IsNull())
    {
        wake->SetEvent();
    }
    WriteLogs(logs);
    return true;
}

int RakPeer::GetMillisecondsUntilNextCycle()
{
    Korvix::ScopedLock lock(m_mutex);
    if (m_host == nullptr)
    {
        return -1;
    }
    long long wait = -1;
    const auto due = [&wait](long long ms) {
        if (ms < 0)
        {
            ms = 0;
        }
        if (wait < 0 || ms < wait)
        {
            wait = ms;
        }
    };
    // ENet counts whole milliseconds: one more makes sure its timer has fallen due.
    const enet_uint32 enetNow = enet_time_get();
    const auto dueAtEnetTime = [&](enet_uint32 at) {
        due(ENET_TIME_LESS(enetNow, at) ? static_cast<long long>(ENET_TIME_DIFFERENCE(at, enetNow)) + 1 : 0);
    };
    // Only the peers of known connections: a listening host has hundreds of idle slots.
    for (const auto& entry : m_connections)
    {
        const ENetPeer& peer = *entry.second->peer;
        if (peer.state == ENET_PEER_STATE_DISCONNECTED)
        {
            continue;
        }
        if (!enet_list_empty(&peer.sentReliableCommands))
        {
            // The earliest retransmission (and with it ENet's own time-out check).
            dueAtEnetTime(peer.nextTimeout);
        }
        else
        {
            // A ping once the remote has been quiet for the ping interval.
            dueAtEnetTime(peer.lastReceiveTime + peer.pingInterval);
            if (!enet_list_empty(&peer.outgoingCommands) || !entry.second->held.empty())
            {
                // Queued but not sent with nothing in flight: not expected after a
                // flush and a feed, and never left waiting.
                due(1);
            }
        }
    }

    const long long linkDueMs = m_link != nullptr ? m_link->MillisecondsUntilDue(Clock::now()) : -1;
    if (linkDueMs >= 0)
    {
        due(linkDueMs); // a datagram the simulated link held back falls due
    }

    // The layer's own time-outs; they are checked at most every kTimeoutCheckInterval.
    const Clock::time_point now = Clock::now();
    for (const auto& entry : m_connections)
    {
        const Connection* connection = entry.second.get();
        Clock::time_point at;
        if (connection->state == State::Connecting || connection->state == State::AwaitingAcceptance ||
            connection->state == State::Exchanging)
        {
            at = connection->deadline;
        }
        else if (connection->state == State::Connected)
        {
            at = connection->lastHeard + std::chrono::milliseconds(LostTimeoutOf(connection));
        }
        else if (!connection->waitingOver)
        {
            continue;
        }
        if (connection->waitingOver)
        {
            const Clock::time_point closeAt = connection->waitingOverSince +
                                              std::chrono::milliseconds(g_maxWaitingMs.load(std::memory_order_relaxed));
            if (connection->state != State::Connected || closeAt < at)
            {
                at = closeAt;
            }
        }
        if (at < m_nextTimeoutCheck)
        {
            at = m_nextTimeoutCheck;
        }
        due(std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1);
    }
    return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
}

RakPeer::Connection* RakPeer::Find(const AddressOrGUID& target) const
{
    if (target.rakNetGuid != UNASSIGNED_RAKNET_GUID)
    {
        std::unordered_map<RakNetGUID, std::unique_ptr<Connection>>::const_iterator found =
            m_connections.find(target.rakNetGuid);
        return found == m_connections.end() ? nullptr : found->second.get();
    }
    std::unordered_map<SystemAddress, Connection*>::const_iterator found = m_byAddress.find(target.systemAddress);
    return found == m_byAddress.end() ? nullptr : found->second;
}

RakPeer::Connection* RakPeer::NewConnection(ENetPeer* peer, bool incoming)
{
    std::unique_ptr<Connection> connection(new Connection());
    connection->peer = peer;
    connection->guid = RakNetGUID(NextGuidValue());
    connection->incoming = incoming;
    connection->lastHeard = Clock::now();
    connection->seenReceiveTime = peer->lastReceiveTime;
    peer->data = connection.get();
    Connection* raw = connection.get();
    m_connections[raw->guid] = std::move(connection);
    return raw;
}

void RakPeer::SetState(Connection* connection, State state)
{
    const bool wasOpen = IsOpen(connection->state);
    const bool isOpen = IsOpen(state);
    if (wasOpen != isOpen)
    {
        if (isOpen)
        {
            ++m_openConnections;
        }
        else
        {
            --m_openConnections;
        }
    }
    // An incoming connection in the key exchange holds its slot as an accepted one.
    const bool wasAccepted =
        connection->incoming && (connection->state == State::Connected || connection->state == State::Exchanging);
    const bool isAccepted = connection->incoming && (state == State::Connected || state == State::Exchanging);
    if (wasAccepted != isAccepted)
    {
        if (isAccepted)
        {
            ++m_acceptedIncoming;
        }
        else
        {
            --m_acceptedIncoming;
        }
    }
    if ((connection->state == State::Exchanging) != (state == State::Exchanging))
    {
        const uint32_t host = connection->address.GetBinaryAddress();
        if (state == State::Exchanging)
        {
            ++m_exchangesByHost[host];
        }
        else
        {
            std::unordered_map<uint32_t, unsigned int>::iterator count = m_exchangesByHost.find(host);
            if (count != m_exchangesByHost.end() && --count->second == 0)
            {
                m_exchangesByHost.erase(count);
            }
        }
    }
    connection->state = state;
}

RakPeer::Connection::~Connection()
{
    for (const HeldPacket& held : held)
    {
        enet_packet_destroy(held.packet);
    }
    for (const Overtaken& early : overtaken)
    {
        inbox->messages.fetch_sub(1, std::memory_order_relaxed);
        inbox->bytes.fetch_sub(early.cost, std::memory_order_relaxed);
        enet_packet_destroy(early.packet);
    }
    account->Release();
}

void RakPeer::FreeConnection(Connection* connection)
{
    DropOvertaken(connection);
    DropHeld(connection);
    SetState(connection, State::None);
    if (connection->peer != nullptr && connection->peer->data == connection)
    {
        connection->peer->data = nullptr;
    }
    std::unordered_map<SystemAddress, Connection*>::iterator byAddress = m_byAddress.find(connection->address);
    if (byAddress != m_byAddress.end() && byAddress->second == connection)
    {
        m_byAddress.erase(byAddress);
    }
    m_connections.erase(connection->guid); // destroys it
}

TimeMS RakPeer::LostTimeoutOf(const Connection* connection) const
{
    return connection->lostTimeoutMs != 0 ? connection->lostTimeoutMs : m_lostTimeoutMs;
}

void RakPeer::ApplyTimeouts(Connection* connection, TimeMS timeoutMs)
{
    // The layer times connections out itself (CheckTimeouts); ENet's own time-out is
    // set to the same value so that it never ends a connection earlier. A live remote
    // answers ENet's pings, so pings must come several times per time-out.
    const TimeMS timeout = timeoutMs == 0 ? 1 : timeoutMs;
    enet_peer_timeout(connection->peer, ENET_PEER_TIMEOUT_LIMIT, timeout, timeout);
    TimeMS pingInterval = timeout / 4;
    if (pingInterval > ENET_PEER_PING_INTERVAL)
    {
        pingInterval = ENET_PEER_PING_INTERVAL;
    }
    enet_peer_ping_interval(connection->peer, pingInterval < 10 ? 10 : pingInterval);
}

bool RakPeer::HasFreeIncomingSlot() const
{
    return m_acceptedIncoming < m_maxIncoming && m_openConnections < m_maxConnections;
}

void RakPeer::Enqueue(const std::shared_ptr<Inbox>& inbox, ReceivedPacket* packet)
{
    inbox->queued.push_back(packet);
    if (!inbox->inRotation)
    {
        inbox->inRotation = true;
        m_rotation.push_back(inbox);
    }
}

void RakPeer::QueueNotice(MessageID id, const Connection* connection)
{
    ReceivedPacket* packet = new ReceivedPacket();
    packet->noticeData[0] = id;
    packet->data = packet->noticeData;
    packet->length = 1;
    packet->bitSize = 8;
    packet->systemAddress = connection->address;
    packet->guid = connection->guid;
    packet->wasGeneratedLocally = true;
    Enqueue(connection->inbox, packet);
}

void RakPeer::QueueKeyNotice(KeyNotice reason, const Connection* connection)
{
    QueueNotice(ID_INVALID_PASSWORD, connection);
    ReceivedPacket* packet = connection->inbox->queued.back();
    packet->noticeData[1] = static_cast<unsigned char>(reason);
    packet->length = 2;
    packet->bitSize = 16;
}

void RakPeer::HandleEvent(const ENetEvent& event, PendingLogs& logs)
{
    ENetPeer* peer = event.peer;
    Connection* connection = static_cast<Connection*>(peer->data);
    switch (event.type)
    {
    case ENET_EVENT_TYPE_CONNECT:
    {
        if (connection != nullptr && !connection->incoming && connection->state == State::Connecting)
        {
            // Connected at ENet's level; 16 waits for the remote's acceptance.
            SetState(connection, State::AwaitingAcceptance);
            connection->lastHeard = Clock::now();
            if (m_accessKey.IsSet())
            {
                StartKeyExchange(connection, logs);
            }
            return;
        }
        if (connection != nullptr)
        {
            // ENet reused a slot we still track: that connection is gone.
            FreeConnection(connection);
        }
        connection = NewConnection(peer, true);
        connection->address = SystemAddress::FromBinary(peer->address.host, peer->address.port);
        connection->externalId = event.data != 0 ? SystemAddress::FromBinary(event.data, m_host->address.port)
                                                 : UNASSIGNED_SYSTEM_ADDRESS;
        if (!HasFreeIncomingSlot())
        {
            connection->state = State::Refused;
            enet_peer_disconnect(peer, kCodeRefused);
            ++logs.refusals;
            logs.refusedFrom = connection->address;
            return;
        }
        if (m_accessKey.IsSet())
        {
            // The owner hears of it once the remote has proved the key.
            if (IsOverExchangeLimit(connection->address))
            {
                connection->state = State::Refused;
                enet_peer_disconnect(peer, kCodeRefused);
                ++logs.refusals;
                logs.refusedFrom = connection->address;
                return;
            }
            SetState(connection, State::Exchanging);
            m_byAddress[connection->address] = connection;
            ApplyTimeouts(connection, LostTimeoutOf(connection));
            connection->deadline = Clock::now() + std::chrono::milliseconds(kKeyExchangeDeadlineMs);
            StartKeyExchange(connection, logs);
            return;
        }
        SetState(connection, State::Connected);
        m_byAddress[connection->address] = connection;
        ApplyTimeouts(connection, LostTimeoutOf(connection));
        ENetPacket* accepted = enet_packet_create(&kAcceptedMarker, 1, ENET_PACKET_FLAG_RELIABLE);
        if (accepted != nullptr && enet_peer_send(peer, 0, accepted) != 0)
        {
            enet_packet_destroy(accepted);
        }
        QueueNotice(ID_NEW_INCOMING_CONNECTION, connection);
        return;
    }
    case ENET_EVENT_TYPE_DISCONNECT:
    {
        if (connection == nullptr)
        {
            return;
        }
        MessageID notice = 0;
        switch (connection->state)
        {
        case State::AwaitingAcceptance:
            if (connection->secure && event.data != kCodeRefused && event.data != 0)
            {
                // Closed by the remote in the key exchange: it did not take our key.
                QueueKeyNotice(KeyNotice::Refused, connection);
                logs.keyLines.push_back(KeyLine{connection->address, "the remote closed the connection during the key exchange"});
                FreeConnection(connection);
                return;
            }
            notice = event.data == kCodeRefused ? ID_NO_FREE_INCOMING_CONNECTIONS : ID_CONNECTION_ATTEMPT_FAILED;
            break;
        case State::Connecting:
            notice = event.data == kCodeRefused ? ID_NO_FREE_INCOMING_CONNECTIONS : ID_CONNECTION_ATTEMPT_FAILED;
            break;
        case State::Exchanging:
            // The owner never heard of it; the refusal is still worth its line.
            logs.keyLines.push_back(KeyLine{connection->address, "the remote closed the connection during the key exchange"});
            break;
        case State::Connected:
            // ENet reports a time-out with data 0; a remote that closes sends its code.
            notice = event.data == 0 ? ID_CONNECTION_LOST : ID_DISCONNECTION_NOTIFICATION;
            break;
        case State::Refused:
        case State::Closing:
        case State::None:
            break;
        }
        if (notice != 0)
        {
            QueueNotice(notice, connection);
        }
        FreeConnection(connection);
        return;
    }
    case ENET_EVENT_TYPE_RECEIVE:
        HandleReceive(connection, event.packet, event.channelID, logs);
        return;
    case ENET_EVENT_TYPE_NONE:
        return;
    }
}

void RakPeer::HandleReceive(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs)
{
    if (connection == nullptr ||
        (connection->state != State::Connected && connection->state != State::AwaitingAcceptance &&
         connection->state != State::Exchanging) ||
        packet->dataLength == 0)
    {
        enet_packet_destroy(packet);
        return;
    }
    if (connection->secure)
    {
        HandleSealedReceive(connection, packet, channel, logs);
        return;
    }
    if (SecureChannel::IsExchangeMessage(packet->data, packet->dataLength))
    {
        // The remote has an access key and we have none.
        enet_packet_destroy(packet);
        connection->lastHeard = Clock::now();
        EndForKey(connection,
                  connection->incoming ? "the remote has an access key and this side has none"
                                       : "the server requires an access key and this side has none",
                  KeyNotice::RemoteRequiresKey, logs);
        return;
    }
    Deliver(connection, packet, packet->data, packet->dataLength, logs);
}

void RakPeer::Deliver(Connection* connection, ENetPacket* packet, const unsigned char* data, size_t length,
                      PendingLogs& logs)
{
    connection->lastHeard = Clock::now();
    const unsigned char id = data[0];
    if (id < ID_USER_PACKET_ENUM)
    {
        if (id == kAcceptedMarker && length == 1 && !connection->incoming)
        {
            if (connection->state == State::AwaitingAcceptance)
            {
                SetState(connection, State::Connected);
                ApplyTimeouts(connection, LostTimeoutOf(connection));
                QueueNotice(ID_CONNECTION_REQUEST_ACCEPTED, connection);
            }
        }
        else if (!connection->reservedDropLogged)
        {
            // Only the layer makes its notices; the rest of these drops go unlogged.
            connection->reservedDropLogged = true;
            ++logs.reservedDrops;
            logs.reservedId = id;
            logs.reservedFrom = connection->address;
        }
        enet_packet_destroy(packet);
        return;
    }
    if (connection->state == State::AwaitingAcceptance)
    {
        // The remote sends nothing on a connection before accepting it, so its first
        // message accepts it even when the marker is late on another channel.
        SetState(connection, State::Connected);
        ApplyTimeouts(connection, LostTimeoutOf(connection));
        QueueNotice(ID_CONNECTION_REQUEST_ACCEPTED, connection);
    }
    ReceivedPacket* received = new ReceivedPacket();
    received->enetPacket = packet;
    received->data = const_cast<unsigned char*>(data);
    received->length = static_cast<unsigned int>(length);
    received->bitSize = static_cast<BitSize_t>(length * 8u);
    received->systemAddress = connection->address;
    received->guid = connection->guid;
    received->wasGeneratedLocally = false;
    received->cost = length + g_receivedPacketOverhead.load(std::memory_order_relaxed);
    received->countedIn = connection->inbox;
    Inbox& inbox = *connection->inbox;
    const uint64_t messages = inbox.messages.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t bytes = inbox.bytes.fetch_add(received->cost, std::memory_order_relaxed) + received->cost;
    Enqueue(connection->inbox, received);
    if (messages > g_maxReceivedMessages.load(std::memory_order_relaxed) ||
        bytes > g_maxReceivedBytes.load(std::memory_order_relaxed))
    {
        CloseForBacklog(connection, BacklogClosure{connection->address, false, messages, bytes}, logs);
    }
}

void RakPeer::CloseForBacklog(Connection* connection, const BacklogClosure& closure, PendingLogs& logs)
{
    logs.closures.push_back(closure);
    const bool ownerKnows = connection->state == State::Connected;
    // What the owner has not taken goes: queued packets now (notices stay, in their
    // order), packets handed out when the owner looks at them.
    Inbox& inbox = *connection->inbox;
    inbox.discarded.store(true, std::memory_order_relaxed);
    std::deque<ReceivedPacket*> kept;
    for (ReceivedPacket* packet : inbox.queued)
    {
        if (packet->wasGeneratedLocally)
        {
            kept.push_back(packet);
        }
        else
        {
            logs.discarded.push_back(packet);
        }
    }
    inbox.queued.swap(kept);
    DropOvertaken(connection);
    DropHeld(connection);
    connection->disconnectWhenFed = false;
    connection->waitingOver = false;
    // ENet drops what it holds either way and tells the remote reliably; its DISCONNECT
    // event (or its time-out) frees the record, without a second notice.
    enet_peer_disconnect(connection->peer, kCodeClosed);
    if (ownerKnows)
    {
        QueueNotice(ID_CONNECTION_LOST, connection);
        inbox.queued.back()->closureOf = connection->inbox;
        inbox.closureUnheard.store(true, std::memory_order_relaxed);
        m_closedUnheard.push_back(ClosedUnheard{connection->guid, connection->address, connection->inbox});
    }
    SetState(connection, State::Closing);
}

bool RakPeer::IsClosedUnheard(const AddressOrGUID& target)
{
    bool found = false;
    for (size_t i = 0; i < m_closedUnheard.size();)
    {
        const ClosedUnheard& entry = m_closedUnheard[i];
        if (!entry.inbox->closureUnheard.load(std::memory_order_relaxed))
        {
            m_closedUnheard[i] = m_closedUnheard.back();
            m_closedUnheard.pop_back();
            continue;
        }
        found = found || (target.rakNetGuid != UNASSIGNED_RAKNET_GUID ? entry.guid == target.rakNetGuid
                                                                        : entry.address == target.systemAddress);
        ++i;
    }
    return found;
}

void RakPeer::CheckTimeouts(Clock::time_point now, PendingLogs& logs)
{
    // ENet times out a connection only when a retransmission falls due, and its back-off
    // doubles each time, so it can be late by as much again as the time-out. The layer
    // therefore watches each connection's last sign of life itself.
    for (auto entry = m_connections.begin(); entry != m_connections.end();)
    {
        Connection* connection = entry->second.get();
        ++entry; // the connection may be freed below
        if (connection->peer->lastReceiveTime != connection->seenReceiveTime)
        {
            connection->seenReceiveTime = connection->peer->lastReceiveTime;
            connection->lastHeard = now;
        }
        switch (connection->state)
        {
        case State::Connecting:
        case State::AwaitingAcceptance:
            if (now >= connection->deadline)
            {
                QueueNotice(ID_CONNECTION_ATTEMPT_FAILED, connection);
                if (connection->state == State::Connecting)
                {
                    enet_peer_reset(connection->peer);
                }
                else
                {
                    enet_peer_disconnect_now(connection->peer, kCodeClosed);
                }
                FreeConnection(connection);
            }
            // Nothing is sent on a connection before it is accepted.
            continue;
        case State::Exchanging:
            if (now >= connection->deadline)
            {
                logs.keyLines.push_back(KeyLine{connection->address, "the key exchange did not complete in time"});
                enet_peer_disconnect_now(connection->peer, kCodeClosed);
                FreeConnection(connection);
            }
            continue;
        case State::Connected:
            if (now - connection->lastHeard >= std::chrono::milliseconds(LostTimeoutOf(connection)))
            {
                QueueNotice(ID_CONNECTION_LOST, connection);
                enet_peer_reset(connection->peer);
                FreeConnection(connection);
                continue;
            }
            break;
        case State::Refused:
        case State::Closing:
        case State::None:
            break;
        }
        if (connection->state != State::Connected && !connection->disconnectWhenFed)
        {
            connection->waitingOver = false;
            continue;
        }
        // Data waiting to go: a remote that stays over the bound is closed.
        const uint64_t waiting = BytesWaiting(connection);
        if (waiting <= g_maxWaitingBytes.load(std::memory_order_relaxed))
        {
            connection->waitingOver = false;
        }
        else if (!connection->waitingOver)
        {
            connection->waitingOver = true;
            connection->waitingOverSince = now;
        }
        else if (now - connection->waitingOverSince >=
                 std::chrono::milliseconds(g_maxWaitingMs.load(std::memory_order_relaxed)))
        {
            CloseForBacklog(connection, BacklogClosure{connection->address, true, 0, waiting}, logs);
        }
    }
}

RakPeer::SendOutcome RakPeer::SendOn(Connection* connection, enet_uint8 channel, ENetPacket* packet)
{
    // Unsequenced packets keep no order with anything, and ENet sends them whatever its
    // window: they never wait. Everything else waits behind what already waits, so that
    // ENet numbers each connection's packets in the order they were sent.
    const bool unsequenced = (packet->flags & ENET_PACKET_FLAG_UNSEQUENCED) != 0;
    if (unsequenced || (connection->held.empty() && EnetHasRoom(connection)))
    {
        return HandToEnet(connection, channel, packet) ? SendOutcome::HandedToEnet : SendOutcome::Refused;
    }
    if (connection->held.empty())
    {
        ++m_connectionsHolding;
    }
    connection->held.push_back(HeldPacket{packet, channel});
    connection->heldBytes += packet->dataLength;
    return SendOutcome::Held;
}

bool RakPeer::EnetHasRoom(const Connection* connection) const
{
    // What ENet holds of the connection, less what is in flight, is what it has yet to
    // send; more than that is in ENet only while a large packet is partly acknowledged.
    const SendAccount& account = *connection->account;
    const uint64_t inFlight = connection->peer->reliableDataInTransit;
    const uint64_t unsent = account.bytesInEnet > inFlight ? account.bytesInEnet - inFlight : 0;
    return unsent < kFeedAheadBytes && account.packetsInEnet < kMaxPacketsInEnet;
}

bool RakPeer::HandToEnet(Connection* connection, enet_uint8 channel, ENetPacket* packet)
{
    SendAccount& account = *connection->account;
    packet->freeCallback = &OnSentPacketFreed;
    packet->userData = &account;
    ++account.references;
    account.bytesInEnet += packet->dataLength;
    ++account.packetsInEnet;
    if (enet_peer_send(connection->peer, channel, packet) != 0)
    {
        // Refused (the remote is going): the free callback undoes the count.
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

bool RakPeer::Feed(Connection* connection, PendingLogs& logs)
{
    bool fed = false;
    while (!connection->held.empty() && EnetHasRoom(connection))
    {
        const HeldPacket next = connection->held.front();
        connection->held.pop_front();
        connection->heldBytes -= next.packet->dataLength;
        if (connection->held.empty())
        {
            --m_connectionsHolding;
        }
        if (!HandToEnet(connection, next.channel, next.packet))
        {
            // ENet takes nothing more from this connection.
            logs.heldRefusals += 1 + static_cast<unsigned int>(connection->held.size());
            DropHeld(connection);
            break;
        }
        fed = true;
    }
    if (connection->held.empty() && connection->disconnectWhenFed)
    {
        connection->disconnectWhenFed = false;
        enet_peer_disconnect_later(connection->peer, kCodeClosed);
    }
    return fed;
}

void RakPeer::DropHeld(Connection* connection)
{
    if (connection->held.empty())
    {
        return;
    }
    for (const HeldPacket& held : connection->held)
    {
        enet_packet_destroy(held.packet);
    }
    connection->held.clear();
    connection->heldBytes = 0;
    --m_connectionsHolding;
}

uint64_t RakPeer::BytesWaiting(const Connection* connection) const
{
    return connection->heldBytes + connection->account->bytesInEnet;
}

void RakPeer::NoteWaiting(Connection* connection, Clock::time_point now)
{
    // The time over the bound starts when a send crosses it, not at the next check.
    if (!connection->waitingOver && BytesWaiting(connection) > g_maxWaitingBytes.load(std::memory_order_relaxed))
    {
        connection->waitingOver = true;
        connection->waitingOverSince = now;
    }
}

void RakPeer::StartKeyExchange(Connection* connection, PendingLogs& logs)
{
    connection->secure = std::make_shared<SecureChannel>(
        connection->incoming ? SecureChannel::Role::Server : SecureChannel::Role::Client, m_accessKey);
    if (connection->secure->HasFailed())
    {
        EndForKey(connection, SecureChannel::Describe(connection->secure->GetFailure()), KeyNotice::Refused, logs);
        return;
    }
    const std::vector<unsigned char>& hello = connection->secure->GetHello();
    SendPlainNow(connection, hello.data(), hello.size());
}

void RakPeer::HandleSealedReceive(Connection* connection, ENetPacket* packet, enet_uint8 channel,
                                  PendingLogs& logs)
{
    SecureChannel& secure = *connection->secure;
    if (secure.IsEstablished())
    {
        OpenSealed(connection, packet, channel, logs);
        return;
    }
    if (channel != 0 || (packet->flags & ENET_PACKET_FLAG_UNSEQUENCED) != 0)
    {
        // Sealed by a remote whose side completed first; it overtook the remote's Proof.
        HoldOvertaken(connection, packet, channel, logs);
        return;
    }
    connection->lastHeard = Clock::now();
    std::vector<unsigned char> reply;
    const SecureChannel::Step step = secure.HandleExchangeMessage(packet->data, packet->dataLength, reply);
    enet_packet_destroy(packet);
    if (!reply.empty())
    {
        SendPlainNow(connection, reply.data(), reply.size());
    }
    switch (step)
    {
    case SecureChannel::Step::Continue:
        return;
    case SecureChannel::Step::Established:
        CompleteKeyExchange(connection, logs);
        return;
    case SecureChannel::Step::Failed:
        EndForKey(connection, SecureChannel::Describe(secure.GetFailure()), KeyNotice::Refused, logs);
        return;
    }
}

void RakPeer::CompleteKeyExchange(Connection* connection, PendingLogs& logs)
{
    if (connection->incoming)
    {
        // Accepted now, by a sealed marker: only a holder of the key can tell it apart.
        SetState(connection, State::Connected);
        ApplyTimeouts(connection, LostTimeoutOf(connection));
        SendSealedNow(connection, &kAcceptedMarker, 1);
        QueueNotice(ID_NEW_INCOMING_CONNECTION, connection);
    }
    // An outgoing connection is accepted by the first sealed message that opens.
    std::deque<Overtaken> overtaken;
    overtaken.swap(connection->overtaken);
    // The inbox outlives the connection, which may end on any of these.
    const std::shared_ptr<Inbox> inbox = connection->inbox;
    const RakNetGUID guid = connection->guid;
    bool alive = true;
    for (const Overtaken& early : overtaken)
    {
        inbox->messages.fetch_sub(1, std::memory_order_relaxed);
        inbox->bytes.fetch_sub(early.cost, std::memory_order_relaxed);
        alive = alive && m_connections.count(guid) != 0 &&
                (connection->state == State::Connected || connection->state == State::AwaitingAcceptance);
        if (!alive)
        {
            enet_packet_destroy(early.packet);
            continue;
        }
        alive = OpenSealed(connection, early.packet, early.channel, logs);
    }
}

bool RakPeer::OpenSealed(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs)
{
    const unsigned char* message = nullptr;
    size_t length = 0;
    switch (connection->secure->Open(channel, packet->data, packet->dataLength, message, length))
    {
    case SecureChannel::Opened::Message:
        break;
    case SecureChannel::Opened::Duplicate:
        // Already delivered (or let go as late): a replay changes nothing.
        enet_packet_destroy(packet);
        ++logs.duplicates;
        logs.duplicateFrom = connection->address;
        return true;
    case SecureChannel::Opened::Failed:
        // Altered or forged. ENet has acknowledged the datagram, so the genuine message
        // is lost for good: the connection cannot go on intact.
        enet_packet_destroy(packet);
        EndForKey(connection, SecureChannel::Describe(SecureChannel::Failure::BadMessage), KeyNotice::Refused, logs);
        return false;
    }
    if (length == 0)
    {
        enet_packet_destroy(packet);
        return true;
    }
    Deliver(connection, packet, message, length, logs);
    return true;
}

void RakPeer::HoldOvertaken(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs)
{
    const uint64_t cost = packet->dataLength + g_receivedPacketOverhead.load(std::memory_order_relaxed);
    Inbox& inbox = *connection->inbox;
    const uint64_t messages = inbox.messages.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t bytes = inbox.bytes.fetch_add(cost, std::memory_order_relaxed) + cost;
    connection->overtaken.push_back(Overtaken{packet, channel, cost});
    if (messages > g_maxReceivedMessages.load(std::memory_order_relaxed) ||
        bytes > g_maxReceivedBytes.load(std::memory_order_relaxed))
    {
        if (!connection->incoming)
        {
            // The owner waits for the outcome of its attempt.
            QueueNotice(ID_CONNECTION_ATTEMPT_FAILED, connection);
        }
        CloseForBacklog(connection, BacklogClosure{connection->address, false, messages, bytes}, logs);
    }
}

void RakPeer::DropOvertaken(Connection* connection)
{
    for (const Overtaken& early : connection->overtaken)
    {
        connection->inbox->messages.fetch_sub(1, std::memory_order_relaxed);
        connection->inbox->bytes.fetch_sub(early.cost, std::memory_order_relaxed);
        enet_packet_destroy(early.packet);
    }
    connection->overtaken.clear();
}

void RakPeer::EndForKey(Connection* connection, const char* what, KeyNotice notice, PendingLogs& logs)
{
    logs.keyLines.push_back(KeyLine{connection->address, what});
    if (connection->state == State::AwaitingAcceptance)
    {
        QueueKeyNotice(notice, connection);
    }
    else if (connection->state == State::Connected)
    {
        // What arrived intact before stays for the owner; this notice follows it.
        QueueNotice(ID_CONNECTION_LOST, connection);
    }
    // The record goes now; ENet finishes its disconnect alone (and forgets the peer).
    enet_peer_disconnect(connection->peer, kCodeClosed);
    FreeConnection(connection);
}

void RakPeer::SendPlainNow(Connection* connection, const unsigned char* data, size_t length)
{
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    if (packet != nullptr && enet_peer_send(connection->peer, 0, packet) != 0)
    {
        enet_packet_destroy(packet);
    }
}

bool RakPeer::SendSealedNow(Connection* connection, const unsigned char* data, size_t length)
{
    ENetPacket* packet = CreateSealed(*connection->secure, 0, reinterpret_cast<const char*>(data), length,
                                      ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr)
    {
        return false;
    }
    if (enet_peer_send(connection->peer, 0, packet) != 0)
    {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

bool RakPeer::IsOverExchangeLimit(const SystemAddress& address) const
{
    std::unordered_map<uint32_t, unsigned int>::const_iterator count =
        m_exchangesByHost.find(address.GetBinaryAddress());
    return count != m_exchangesByHost.end() && count->second >= kMaxKeyExchangesPerAddress;
}

std::shared_ptr<SecureChannel> RakPeer::FindChannel(const AddressOrGUID& target) const
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(target);
    // Connected implies that the exchange is complete.
    return connection != nullptr && connection->state == State::Connected ? connection->secure
                                                                          : std::shared_ptr<SecureChannel>();
}

ENetPacket* RakPeer::CreateSealed(SecureChannel& channel, unsigned int channelNumber, const char* data,
                                  size_t length, enet_uint32 flags)
{
    ENetPacket* packet = enet_packet_create(nullptr, SecureChannel::SealedSize(length), flags);
    if (packet == nullptr)
    {
        return nullptr;
    }
    if (!channel.Seal(channelNumber, (flags & ENET_PACKET_FLAG_RELIABLE) != 0,
                      reinterpret_cast<const unsigned char*>(data), length, packet->data))
    {
        enet_packet_destroy(packet);
        return nullptr;
    }
    return packet;
}

int RakPeer::Intercept(ENetHost* host, ENetEvent* event)
{
    RakPeer* self = t_servicingPeer;
    if (self == nullptr || self->m_host != host)
    {
        return 0;
    }
    if (self->m_link != nullptr && self->m_link->Intercept(host) != 0)
    {
        return 1; // dropped or held back by the simulated link
    }
    return self->HandleRawDatagram();
}

int RakPeer::HandleRawDatagram()
{
    const unsigned char* data = m_host->receivedData;
    const size_t length = m_host->receivedDataLength;
    if (length < sizeof(kRawPrefix) || std::memcmp(data, kRawPrefix, sizeof(kRawPrefix)) != 0)
    {
        return 0; // ENet's own traffic
    }
    // From here on the datagram is ours (or garbage with our prefix): ENet never sees it.
    if (length >= kPingSize && std::memcmp(data, kPingMagic, kMagicSize) == 0)
    {
        if ((data[kMagicSize + 4] & kPingFlagOnlyIfAccepting) != 0 && !HasFreeIncomingSlot())
        {
            return 1;
        }
        unsigned char pong[kMagicSize + 4 + kMaxOfflinePingResponse];
        std::memcpy(pong, kPongMagic, kMagicSize);
        std::memcpy(pong + kMagicSize, data + kMagicSize, 4); // echo the ping's time
        if (!m_offlinePingResponse.empty())
        {
            std::memcpy(pong + kMagicSize + 4, m_offlinePingResponse.data(), m_offlinePingResponse.size());
        }
        ENetBuffer buffer;
        buffer.data = pong;
        buffer.dataLength = kMagicSize + 4 + m_offlinePingResponse.size();
        enet_socket_send(m_host->socket, &m_host->receivedAddress, &buffer, 1);
        return 1;
    }
    if (length >= kMagicSize + 4 && std::memcmp(data, kPongMagic, kMagicSize) == 0)
    {
        if (m_unconnected->queued.size() >= kMaxWaitingPongs)
        {
            return 1;
        }
        // The application sees [ID_UNCONNECTED_PONG][4-byte time][response].
        const size_t responseLength = length - kMagicSize - 4;
        ReceivedPacket* packet = new ReceivedPacket();
        packet->length = static_cast<unsigned int>(1 + 4 + responseLength);
        packet->ownedData.reset(new unsigned char[packet->length]);
        packet->ownedData[0] = ID_UNCONNECTED_PONG;
        std::memcpy(packet->ownedData.get() + 1, data + kMagicSize, 4 + responseLength);
        packet->data = packet->ownedData.get();
        packet->bitSize = packet->length * 8u;
        packet->systemAddress = SystemAddress::FromBinary(m_host->receivedAddress.host, m_host->receivedAddress.port);
        packet->guid = UNASSIGNED_RAKNET_GUID;
        packet->wasGeneratedLocally = false;
        Enqueue(m_unconnected, packet);
        return 1;
    }
    return 1;
}

void RakPeer::WriteLogs(PendingLogs& logs)
{
    for (ReceivedPacket* packet : logs.discarded)
    {
        DestroyReceived(packet);
    }
    logs.discarded.clear();
    for (const BacklogClosure& closure : logs.closures)
    {
        // Each closure once, whatever the rate: it ends the connection.
        if (closure.sending)
        {
            KVX_LOG_ERROR("Closed the connection with %s: %llu bytes waiting to go to it for %u ms, over the "
                          "limit of %llu bytes",
                          closure.address.ToString(true), static_cast<unsigned long long>(closure.bytes),
                          g_maxWaitingMs.load(std::memory_order_relaxed),
                          static_cast<unsigned long long>(g_maxWaitingBytes.load(std::memory_order_relaxed)));
        }
        else
        {
            KVX_LOG_ERROR("Closed the connection with %s: %llu messages of %llu bytes received and not yet taken, "
                          "over the limit of %u messages or %llu bytes",
                          closure.address.ToString(true), static_cast<unsigned long long>(closure.count),
                          static_cast<unsigned long long>(closure.bytes),
                          g_maxReceivedMessages.load(std::memory_order_relaxed),
                          static_cast<unsigned long long>(g_maxReceivedBytes.load(std::memory_order_relaxed)));
        }
    }
    if (logs.heldRefusals != 0)
    {
        KVX_LOG_WARNING("Dropped %u messages waiting to go: ENet refused them", logs.heldRefusals);
    }
    for (const KeyLine& line : logs.keyLines)
    {
        // Each once, whatever the rate: it ends the connection.
        KVX_LOG_ERROR("Closed the connection with %s: %s", line.address.ToString(true), line.what);
    }
    if (logs.reservedDrops == 0 && logs.refusals == 0 && logs.serviceErrors == 0 && logs.duplicates == 0)
    {
        return;
    }
    const Clock::time_point now = Clock::now();
    bool logReserved = false;
    bool logRefusal = false;
    bool logServiceError = false;
    bool logDuplicate = false;
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        if (logs.reservedDrops != 0 && now - m_lastReservedLog >= kLogInterval)
        {
            m_lastReservedLog = now;
            logReserved = true;
        }
        if (logs.refusals != 0 && now - m_lastRefusalLog >= kLogInterval)
        {
            m_lastRefusalLog = now;
            logRefusal = true;
        }
        if (logs.serviceErrors != 0 && now - m_lastServiceErrorLog >= kLogInterval)
        {
            m_lastServiceErrorLog = now;
            logServiceError = true;
        }
        if (logs.duplicates != 0 && now - m_lastDuplicateLog >= kLogInterval)
        {
            m_lastDuplicateLog = now;
            logDuplicate = true;
        }
    }
    if (logReserved)
    {
        KVX_LOG_WARNING("Dropped a message with the reserved identifier %u from %s", logs.reservedId,
                        logs.reservedFrom.ToString(true));
    }
    if (logRefusal)
    {
        KVX_LOG_INFO("Refused a connection from %s: no free incoming connection", logs.refusedFrom.ToString(true));
    }
    if (logServiceError)
    {
        KVX_LOG_WARNING("Socket error %d in the reliable-UDP update cycle", logs.serviceErrno);
    }
    if (logDuplicate)
    {
        KVX_LOG_WARNING("Dropped a sealed message from %s that was already received", logs.duplicateFrom.ToString(true));
    }
}

} // namespace

const RakPeerInterface::Limits RakPeerInterface::kDefaultLimits = {
    kMaxReceivedMessages, kMaxReceivedBytes, kReceivedPacketOverhead, kMaxWaitingBytes, kMaxWaitingMs};

void RakPeerInterface::SetLimitsForTesting(const Limits& limits)
{
    g_maxReceivedMessages.store(limits.receivedMessages);
    g_maxReceivedBytes.store(limits.receivedBytes);
    g_receivedPacketOverhead.store(limits.receivedPacketOverhead);
    g_maxWaitingBytes.store(limits.waitingBytes);
    g_maxWaitingMs.store(limits.waitingMs);
}

void RakPeerInterface::ReleasePacket(Packet* packet)
{
    if (packet != nullptr)
    {
        DestroyReceived(static_cast<ReceivedPacket*>(packet));
    }
}

bool RakPeerInterface::IsPacketDiscarded(const Packet* packet)
{
    const ReceivedPacket* received = static_cast<const ReceivedPacket*>(packet);
    return received != nullptr && received->countedIn &&
           received->countedIn->discarded.load(std::memory_order_relaxed);
}

RakPeerInterface* RakPeerInterface::GetInstance()
{
    return new RakPeer();
}

void RakPeerInterface::DestroyInstance(RakPeerInterface* instance)
{
    delete instance;
}

RakPeerInterface::FlushDeferral::FlushDeferral(bool defer) : m_previous(t_flushDeferred)
{
    t_flushDeferred = defer;
}

RakPeerInterface::FlushDeferral::~FlushDeferral()
{
    t_flushDeferred = m_previous;
}

} // namespace RakNet
