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

#include "Private/Transport/ReliableUdp/RakPeerInterface.h"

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
#include <string>
#include <unordered_map>
#include <vector>

#include "Public/Log.h"
#include "Public/Utils/Mutex.h"

namespace RakNet
{

namespace
{

typedef std::chrono::steady_clock Clock;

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

// A packet handed out by Receive: a received ENet packet read in place, or bytes the
// layer made (notices, pongs).
struct ReceivedPacket : public Packet
{
    ENetPacket* enetPacket = nullptr;
    std::unique_ptr<unsigned char[]> ownedData;
    unsigned char noticeData[1];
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

private:
    enum class State
    {
        None,               // not yet counted anywhere
        Connecting,         // outgoing; ENet has not connected yet
        AwaitingAcceptance, // outgoing; ENet connected, the remote has not accepted it yet
        Connected,
        Refused,            // incoming over the maximum; being disconnected
        Closing,            // closed by us; queued data still going out
    };

    struct Connection
    {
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
    };

    // What happened under the lock that deserves a log line once it is released.
    struct PendingLogs
    {
        unsigned int reservedDrops = 0;
        unsigned int reservedId = 0;
        SystemAddress reservedFrom;
        unsigned int refusals = 0;
        SystemAddress refusedFrom;
        unsigned int serviceErrors = 0;
        int serviceErrno = 0;
    };

    static bool IsOpen(State state)
    {
        return state == State::Connecting || state == State::AwaitingAcceptance || state == State::Connected;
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
    void QueueNotice(MessageID id, const Connection* connection);
    void HandleEvent(const ENetEvent& event, PendingLogs& logs);
    void HandleReceive(Connection* connection, ENetPacket* packet, PendingLogs& logs);
    void CheckTimeouts(Clock::time_point now);
    int HandleRawDatagram();

    void WriteLogs(const PendingLogs& logs);
    static void DestroyReceived(ReceivedPacket* packet);

    Korvix::Mutex m_lifecycleMutex; // serialises Startup and Shutdown; taken before m_mutex
    mutable Korvix::Mutex m_mutex;
    ENetHost* m_host;
    RakNetSmartPtr<SignaledEvent> m_event;
    unsigned int m_maxConnections;
    unsigned short m_maxIncoming;
    unsigned int m_openConnections;  // connections in an open state, both directions
    unsigned int m_acceptedIncoming; // incoming connections in State::Connected
    TimeMS m_lostTimeoutMs;
    RakNetGUID m_myGuid;
    std::unordered_map<RakNetGUID, std::unique_ptr<Connection>> m_connections;
    std::unordered_map<SystemAddress, Connection*> m_byAddress; // all but refused ones
    std::deque<ReceivedPacket*> m_received;
    // Receive has asked for the next cycle since the last one ended.
    bool m_wakeAskedSinceCycle;
    Clock::time_point m_nextTimeoutCheck;
    std::vector<unsigned char> m_offlinePingResponse;
    std::vector<std::string> m_localIPs;
    bool m_localIPsRead;
    std::atomic<uint32_t> m_nextReceipt;

    // Rate limits of lines a remote can cause; touched only after the lock is released,
    // under m_logMutex.
    std::mutex m_logMutex;
    Clock::time_point m_lastReservedLog;
    Clock::time_point m_lastRefusalLog;
    Clock::time_point m_lastServiceErrorLog;
};

RakPeer::RakPeer()
    : m_host(nullptr),
      m_maxConnections(0),
      m_maxIncoming(0),
      m_openConnections(0),
      m_acceptedIncoming(0),
      m_lostTimeoutMs(kDefaultLostTimeoutMs),
      m_myGuid(NextGuidValue()),
      m_wakeAskedSinceCycle(false),
      m_localIPsRead(false),
      m_nextReceipt(1)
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
        host->maximumPacketSize = kMaximumMessageSize;
        host->maximumWaitingData = kMaximumMessageSize;
        // Discovery pings go to the broadcast address.
        enet_socket_set_option(host->socket, ENET_SOCKOPT_BROADCAST, 1);
        m_host = host;
        m_maxConnections = maxConnections;
        m_event = wakeUpEvent;
        m_wakeAskedSinceCycle = false;
        socketDescriptor = host->socket;
    }
    wakeUpEvent->AddSocket(socketDescriptor);
    return RAKNET_STARTED;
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
    enet_peer_disconnect_later(connection->peer, kCodeClosed);
    SetState(connection, State::Closing);
}

ConnectionState RakPeer::GetConnectionState(const AddressOrGUID systemIdentifier)
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(systemIdentifier);
    if (connection == nullptr)
    {
        return IS_NOT_CONNECTED;
    }
    switch (connection->state)
    {
    case State::Connecting:
    case State::AwaitingAcceptance:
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
    // Copied outside the lock (see the top of the file).
    ENetPacket* packet = enet_packet_create(data, static_cast<size_t>(length), flags);
    if (packet == nullptr)
    {
        KVX_LOG_ERROR("Send refused: out of memory for a message of %d bytes", length);
        return 0;
    }

    bool sent = false;
    bool started = false;
    bool connected = false;
    bool idle = false;
    RakNetSmartPtr<SignaledEvent> wake;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host != nullptr)
        {
            started = true;
            if (broadcast)
            {
                const Connection* excluded = systemIdentifier.IsUndefined() ? nullptr : Find(systemIdentifier);
                for (const auto& entry : m_connections)
                {
                    const Connection* connection = entry.second.get();
                    if (connection != excluded && connection->state == State::Connected)
                    {
                        connected = true;
                        idle = idle || enet_list_empty(&connection->peer->outgoingCommands);
                        if (enet_peer_send(connection->peer, static_cast<enet_uint8>(channel), packet) == 0)
                        {
                            sent = true;
                        }
                    }
                }
            }
            else
            {
                const Connection* connection = Find(systemIdentifier);
                connected = connection != nullptr && connection->state == State::Connected;
                idle = connected && enet_list_empty(&connection->peer->outgoingCommands);
                sent = connected && enet_peer_send(connection->peer, static_cast<enet_uint8>(channel), packet) == 0;
            }
            // Out at once on this thread, whatever the priority: queued for the next cycle
            // it would wait for the owner's next pass, and a reply would wait with it.
            // Only when nothing was waiting before it, though: what waits is held back by
            // ENet's window and leaves as acknowledgements come in, and every flush walks
            // all that waits. A caller that defers flushing flushes itself later.
            if (sent && ((idle && !t_flushDeferred) || priority == IMMEDIATE_PRIORITY))
            {
                enet_host_flush(m_host);
                if (priority == IMMEDIATE_PRIORITY)
                {
                    wake = m_event;
                }
            }
        }
        if (packet->referenceCount == 0)
        {
            enet_packet_destroy(packet);
        }
    }

    if (!sent)
    {
        if (!started)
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
    ReceivedPacket* packet;
    RakNetSmartPtr<SignaledEvent> wake;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_received.empty())
        {
            return nullptr;
        }
        packet = m_received.front();
        m_received.pop_front();
        // An owner that takes packets but leaves some (it takes a limited number per
        // pass) needs the next cycle at once, not when its wait times out. Asked for
        // here, once per cycle, rather than whenever a cycle queues packets: an owner
        // that takes the one packet a cycle brought is not woken for a pass with
        // nothing to do, which would hold this lock while its host thread answers.
        if (!m_received.empty() && !m_wakeAskedSinceCycle)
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
    if (packet != nullptr)
    {
        DestroyReceived(static_cast<ReceivedPacket*>(packet));
    }
}

void RakPeer::DestroyReceived(ReceivedPacket* packet)
{
    // A received ENet packet belongs to nobody but us once dispatched (see the top).
    if (packet->enetPacket != nullptr)
    {
        enet_packet_destroy(packet->enetPacket);
    }
    delete packet;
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

    std::deque<ReceivedPacket*> undelivered;
    {
        Korvix::ScopedLock lock(m_mutex);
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
        m_connections.clear();
        m_byAddress.clear();
        m_openConnections = 0;
        m_acceptedIncoming = 0;
        enet_host_destroy(m_host);
        m_host = nullptr;
        m_event.SetNull();
        undelivered.swap(m_received);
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
        const Clock::time_point now = Clock::now();
        if (now >= m_nextTimeoutCheck)
        {
            m_nextTimeoutCheck = now + kTimeoutCheckInterval;
            CheckTimeouts(now);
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
            if (!enet_list_empty(&peer.outgoingCommands))
            {
                // Queued but not sent with nothing in flight: not expected after a
                // flush, and never left waiting.
                due(1);
            }
        }
    }

    // The layer's own time-outs; they are checked at most every kTimeoutCheckInterval.
    const Clock::time_point now = Clock::now();
    for (const auto& entry : m_connections)
    {
        const Connection* connection = entry.second.get();
        Clock::time_point at;
        if (connection->state == State::Connecting || connection->state == State::AwaitingAcceptance)
        {
            at = connection->deadline;
        }
        else if (connection->state == State::Connected)
        {
            at = connection->lastHeard + std::chrono::milliseconds(LostTimeoutOf(connection));
        }
        else
        {
            continue;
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
    const bool wasAccepted = connection->incoming && connection->state == State::Connected;
    const bool isAccepted = connection->incoming && state == State::Connected;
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
    connection->state = state;
}

void RakPeer::FreeConnection(Connection* connection)
{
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
    m_received.push_back(packet);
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
        case State::Connecting:
        case State::AwaitingAcceptance:
            notice = event.data == kCodeRefused ? ID_NO_FREE_INCOMING_CONNECTIONS : ID_CONNECTION_ATTEMPT_FAILED;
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
        HandleReceive(connection, event.packet, logs);
        return;
    case ENET_EVENT_TYPE_NONE:
        return;
    }
}

void RakPeer::HandleReceive(Connection* connection, ENetPacket* packet, PendingLogs& logs)
{
    if (connection == nullptr ||
        (connection->state != State::Connected && connection->state != State::AwaitingAcceptance) ||
        packet->dataLength == 0)
    {
        enet_packet_destroy(packet);
        return;
    }
    connection->lastHeard = Clock::now();
    const unsigned char id = packet->data[0];
    if (id < ID_USER_PACKET_ENUM)
    {
        if (id == kAcceptedMarker && packet->dataLength == 1 && !connection->incoming)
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
    received->data = packet->data;
    received->length = static_cast<unsigned int>(packet->dataLength);
    received->bitSize = static_cast<BitSize_t>(packet->dataLength * 8u);
    received->systemAddress = connection->address;
    received->guid = connection->guid;
    received->wasGeneratedLocally = false;
    m_received.push_back(received);
}

void RakPeer::CheckTimeouts(Clock::time_point now)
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
            break;
        case State::Connected:
            if (now - connection->lastHeard >= std::chrono::milliseconds(LostTimeoutOf(connection)))
            {
                QueueNotice(ID_CONNECTION_LOST, connection);
                enet_peer_reset(connection->peer);
                FreeConnection(connection);
            }
            break;
        case State::Refused:
        case State::Closing:
        case State::None:
            break;
        }
    }
}

int RakPeer::Intercept(ENetHost* host, ENetEvent* event)
{
    RakPeer* self = t_servicingPeer;
    if (self == nullptr || self->m_host != host)
    {
        return 0;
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
        m_received.push_back(packet);
        return 1;
    }
    return 1;
}

void RakPeer::WriteLogs(const PendingLogs& logs)
{
    if (logs.reservedDrops == 0 && logs.refusals == 0 && logs.serviceErrors == 0)
    {
        return;
    }
    const Clock::time_point now = Clock::now();
    bool logReserved = false;
    bool logRefusal = false;
    bool logServiceError = false;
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
}

} // namespace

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
