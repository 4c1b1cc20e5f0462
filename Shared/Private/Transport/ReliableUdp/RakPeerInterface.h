#pragma once

// Our reliable-UDP layer: a compatible subset of the RakNet peer interface,
// implemented over ENet (libenet 1.3). It offers, under RakNet's names, exactly what
// this system uses of that library, so that the transport reads as written against it
// and the original could replace the layer. Wire compatibility with programs built on
// the original library is not a goal.
//
// How it behaves:
// - A started peer owns one ENet host (one UDP socket, IPv4). One mutex per peer is
//   held around every ENet call and every table of the peer; it is a leaf lock: no
//   other lock is taken and no outside code (logging included) runs while it is held.
// - Nothing runs in the background. The owner drives the peer with RunUpdateCycle,
//   which reads datagrams, turns every ENet event into a packet for Receive and runs
//   ENet's timers (retransmissions, pings). A send goes out on the sending thread at
//   once. The owner waits between cycles on the peer's SignaledEvent, which wakes it
//   when a datagram arrives and on shutdown, for at most GetMillisecondsUntilNextCycle:
//   an idle peer costs nothing but its timers.
// - Connection notices: 16 when our outgoing connection is accepted, 19 for a new
//   incoming one, 17 when an attempt fails, 20 when the remote refuses us for want of
//   a free incoming slot, 21 when the remote closes, 22 when the connection is lost.
//   An outgoing connection is accepted by the remote's first message on it (the layer
//   sends one when it accepts), so 16 arrives only once the remote has counted it
//   against its maximum of incoming connections.
// - Packets from a peer whose first byte is below ID_USER_PACKET_ENUM are dropped.
// - Every connection has a 64-bit GUID of its own, random and unique in the process.
// - A send the layer refuses (no such connection, bad parameters, over 32 MiB) is
//   logged and dropped, and Send returns 0; nothing asserts on it.
// - Unconnected ping and pong travel as raw datagrams with a magic prefix of the
//   layer's own, beside ENet's traffic on the same socket.
// - Time-outs: 15 s for a lost connection (SetTimeoutTime), and for a connection
//   attempt the number of attempts times the interval given to Connect (12 x 500 ms).
// - Received, not yet taken: each connection keeps what it received in a queue of its
//   own, and Receive serves the connections with something waiting in turn, one packet
//   each, so one connection's backlog never delays another's notices or messages. Order
//   within a connection is kept, notices included. A packet counts against its
//   connection until it goes back through DeallocatePacket (or ReleasePacket): at most
//   Limits::receivedMessages packets and Limits::receivedBytes bytes (each packet its
//   length plus Limits::receivedPacketOverhead). A connection over either bound is
//   closed (the remote gets 21), its queued packets are dropped, packets of it already
//   handed out read as discarded (IsPacketDiscarded), the owner gets 22 after them, and
//   one error line names the remote address.
// - Waiting to go: ENet sends a connection's data only within its window and walks
//   every queued command of every connection on each send, so the layer hands ENet
//   little more than it can send and holds the rest back per connection, in order,
//   feeding it in as acknowledgements come in during update cycles. A connection whose
//   data waiting to go (held back plus queued in ENet and not yet acknowledged) stays
//   over Limits::waitingBytes for Limits::waitingMs is closed like one over its receive
//   bound, with one error line.
// - Access key (SetAccessKey; off by default, and then nothing below happens): every
//   connection of a peer with a key runs the key exchange of SecureChannel.h as its first
//   packets, after ENet's connect and before the owner hears of the connection. The
//   accepting side sends its acceptance only once the remote has proved the same key,
//   sealed like everything after the exchange; so the owner sees 16 or 19 only for a
//   remote that holds the key, and every message in every channel is sealed and checked.
//   A connection that fails the exchange is closed with one error line naming the
//   address, and nothing of it reaches the owner; on an outgoing connection the owner
//   gets ID_INVALID_PASSWORD with a second byte: KeyNotice::Refused (the remote did not
//   prove our key, has none, or closed during the exchange) or, for a peer without a key
//   whose remote sent a key exchange, KeyNotice::RemoteRequiresKey. An accepting peer
//   without a key closes a remote that starts a key exchange, also with an error line.
//   Incoming connections in the exchange count as accepted against the maximum, must
//   finish it within kKeyExchangeDeadlineMs, and one source address may have at most
//   kMaxKeyExchangesPerAddress of them at once (further ones are refused as 20). A
//   sealed message that fails to open closes its connection (the owner gets 22) with one
//   error line; a replayed one is dropped with a warning at most once a second.

#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/ReliableUdp/PacketPriority.h"
#include "Private/Transport/ReliableUdp/RakNetSmartPtr.h"
#include "Private/Transport/ReliableUdp/RakNetTypes.h"
#include "Private/Transport/ReliableUdp/SignaledEvent.h"

namespace Korvix
{
class AccessKey;
}

namespace RakNet
{

class BitStream;

// The second byte of ID_INVALID_PASSWORD (see the top).
enum class KeyNotice : unsigned char
{
    Refused = 0,           // our access key was refused, or the remote proved no such key
    RemoteRequiresKey = 1, // we have no key and the remote runs the key exchange
};

const unsigned int kKeyExchangeDeadlineMs = 10000;
const unsigned int kMaxKeyExchangesPerAddress = 64;

class RakPeerInterface
{
public:
    // A new peer, not started. Any thread.
    static RakPeerInterface* GetInstance();
    // Shuts the peer down at once (no blocking time) and deletes it. Null is ignored.
    static void DestroyInstance(RakPeerInterface* instance);

    virtual ~RakPeerInterface() {}

    // Opens the peer's socket. `maxConnections` bounds the connections of all kinds;
    // exactly one IPv4 socket descriptor is supported. The peer sets `wakeUpEvent`
    // whenever its owner should run an update cycle; a null event makes the peer use
    // an event of its own. The thread priority is accepted and ignored: the layer
    // starts no thread.
    virtual StartupResult Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                                  unsigned int socketDescriptorCount,
                                  RakNetSmartPtr<SignaledEvent> wakeUpEvent, int threadPriority = -99999) = 0;

    // The access key of the connections made or accepted from now on (see the top); an
    // unset key turns it off for them. Set it before Startup: the connections already
    // made keep what they started with. Any thread. Not part of the original interface.
    virtual void SetAccessKey(const Korvix::AccessKey& key) = 0;

    // Incoming connections beyond this number are refused (the remote gets 20).
    // Lowering it leaves the connections already accepted alone. 0 until set.
    virtual void SetMaximumIncomingConnections(unsigned short numberAllowed) = 0;
    virtual unsigned short GetMaximumIncomingConnections() const = 0;

    // Starts a connection attempt; the result arrives later as 16, 17 or 20. The
    // attempt is given up after sendConnectionAttemptCount x timeBetweenSendConnection-
    // AttemptsMS. No password, public key or extra time-out is supported (pass null, 0
    // and 0); socket index 0 only.
    virtual ConnectionAttemptResult Connect(const char* host, unsigned short remotePort,
                                            const char* passwordData, int passwordDataLength,
                                            PublicKey* publicKey = 0, unsigned connectionSocketIndex = 0,
                                            unsigned sendConnectionAttemptCount = 12,
                                            unsigned timeBetweenSendConnectionAttemptsMS = 500,
                                            TimeMS timeoutTime = 0) = 0;

    // Closes a connection. With a notification, what is already queued to the remote
    // is delivered first and the remote then gets 21; without, the connection is
    // dropped and the remote finds out by its time-out. No notice comes back to us.
    virtual void CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                                 unsigned char orderingChannel = 0,
                                 PacketPriority disconnectionNotificationPriority = LOW_PRIORITY) = 0;

    virtual ConnectionState GetConnectionState(const AddressOrGUID systemIdentifier) = 0;

    // Queues `length` bytes (copied before the call returns) for one connection, or with
    // `broadcast` for every connection except the one named. Returns a non-zero number,
    // or 0 when the send was refused (logged). Any thread.
    virtual uint32_t Send(const char* data, const int length, PacketPriority priority,
                          PacketReliability reliability, char orderingChannel,
                          const AddressOrGUID systemIdentifier, bool broadcast,
                          uint32_t forceReceiptNumber = 0) = 0;

    // Sends now whatever is queued on any connection. Any thread.
    virtual void Flush() = 0;

    // While one of these is alive with `defer` true, a send made on this thread (other
    // than at immediate priority) is queued but not flushed: the caller promises a Flush
    // of that peer later in its update cycle. Several messages to one remote then leave
    // in one datagram, and a pass that sends to many remotes takes the peer's lock for
    // one flush instead of once per message. An update cycle run under it leaves ENet's
    // acknowledgements of what it reads to that Flush too, so that they share a datagram
    // with the answers the owner sends in between. Nests; the innermost setting holds.
    class FlushDeferral
    {
    public:
        explicit FlushDeferral(bool defer);
        ~FlushDeferral();
        FlushDeferral(const FlushDeferral&) = delete;
        FlushDeferral& operator=(const FlushDeferral&) = delete;

    private:
        const bool m_previous;
    };

    // The next received packet, or null; connections take turns (see the top). Every
    // packet goes back through DeallocatePacket, on any thread; until then it counts
    // against its connection's bound on what was received and not yet taken.
    virtual Packet* Receive() = 0;
    virtual void DeallocatePacket(Packet* packet) = 0;

    // The same as DeallocatePacket, without the peer: a packet may outlive the peer that
    // handed it out (an owner that hands packets on to another thread). Null is ignored.
    // Any thread.
    static void ReleasePacket(Packet* packet);

    // True for a packet from a connection that has since been closed for being over its
    // receive bound: the owner drops it unread. Notices are never discarded. Any thread.
    static bool IsPacketDiscarded(const Packet* packet);

    // Closes every connection (the remotes are told when the datagram reaches them) and
    // the socket. The blocking time is accepted and ignored: nothing is waited for.
    virtual void Shutdown(unsigned int blockDuration, unsigned char orderingChannel = 0,
                          PacketPriority disconnectionNotificationPriority = LOW_PRIORITY) = 0;

    // The GUID of the connection with that address; for the unassigned address, the
    // peer's own GUID. Unassigned when there is no such connection.
    virtual RakNetGUID GetGuidFromSystemAddress(const SystemAddress input) const = 0;
    // The address of the connection with that GUID, or the unassigned address.
    virtual SystemAddress GetSystemAddressFromGuid(const RakNetGUID input) const = 0;

    // Our address as the remote system of an incoming connection sees it: the address
    // it dialled, with our port. Unassigned for outgoing connections and unknown ones.
    virtual SystemAddress GetExternalID(const SystemAddress target) const = 0;

    // The machine's IPv4 addresses other than loopback, in interface order. Needs no
    // start-up. The text stays valid while the peer lives.
    virtual unsigned int GetNumberOfAddresses() = 0;
    virtual const char* GetLocalIP(unsigned int index) = 0;

    // Sends an unconnected ping; an answer arrives as ID_UNCONNECTED_PONG. With
    // `onlyReplyOnAcceptingConnections`, only a remote with a free incoming slot answers.
    // False when the peer is not started, the host cannot be resolved or the datagram
    // could not be sent. Socket index 0 only.
    virtual bool Ping(const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                      unsigned connectionSocketIndex = 0) = 0;
    // The bytes (at most 400) that this peer puts into its answers to unconnected pings.
    virtual void SetOfflinePingResponse(const char* data, const unsigned int length) = 0;

    // Time after which a connection that gets no answer is lost (22): for every
    // connection, now and later, when `target` is unassigned, else for that one.
    virtual void SetTimeoutTime(TimeMS timeMS, const SystemAddress target) = 0;

    // One update cycle: sends what is queued, reads what arrived and turns ENet's events
    // into packets for Receive. False when the peer is not started. The bit stream is
    // the owner's scratch space and is not used by this layer.
    virtual bool RunUpdateCycle(BitStream& updateBitStream) = 0;

    // The bytes waiting to go to one connection: held back by the layer, or queued in
    // ENet and not yet acknowledged. 0 for no such connection. Any thread; takes the
    // peer's lock for a lookup. Not part of the original interface.
    virtual uint64_t GetBytesWaitingToSend(const AddressOrGUID target) const = 0;

    // How long the owner may wait for a datagram or a wake-up before this peer's next
    // cycle is due: the earliest of ENet's retransmission and ping timers and the
    // layer's own connection time-outs, in milliseconds; -1 when nothing is timed (no
    // connection). Not part of the original interface: an owner that waits on a fixed
    // short tick instead would keep every idle peer busy.
    virtual int GetMillisecondsUntilNextCycle() = 0;

    // Whether any connection is still known to the layer, those closing included: a
    // connection closed with a notification stays until the remote has acknowledged the
    // notification (or the connection timed out). Not part of the original interface: an
    // owner that lets go of a peer keeps it while this is true, for a while, so that its
    // goodbye is delivered over a link that loses datagrams.
    virtual bool HasConnections() const = 0;

    // From now on connection requests go unanswered, where a peer without room would
    // refuse them: the remote's library asks again a moment later, and by then a new peer
    // may listen on the port. Not part of the original interface: an owner that lets go of
    // a listening peer while the peer still closes its connections calls it, so that a
    // request meant for the owner's next listener is not taken by this one and then lost.
    virtual void IgnoreConnectionRequests() = 0;

    // The bounds on each connection (see the top); the same for every peer of the process.
    // kDefaultLimits, the production bounds: 65,536 packets and 64 MiB received and not
    // yet taken, each packet counting its length plus 128 bytes; 64 MiB waiting to go for
    // at most 10 s.
    struct Limits
    {
        uint32_t receivedMessages;       // received, not yet taken: packets
        uint64_t receivedBytes;          // ... and bytes, overhead included
        uint32_t receivedPacketOverhead; // what each packet counts beyond its length
        uint64_t waitingBytes;           // waiting to go, at most ...
        uint32_t waitingMs;              // ... beyond this long
    };
    static const Limits kDefaultLimits;
    // For tests only, which cannot afford to fill the production bounds: sets the bounds
    // of every peer in the process until the next call (kDefaultLimits restores them).
    static void SetLimitsForTesting(const Limits& limits);

    // For tests only: one connection's backlogs, all -1 when there is no such connection.
    // Walks ENet's queue of that connection.
    struct BacklogForTesting
    {
        long long receivedMessages;   // received, not yet taken: queued or handed out
        long long receivedBytes;      // ... their cost, overhead included
        long long heldBackBytes;      // waiting to go, held back by the layer
        long long enetQueuedCommands; // waiting to go, queued in ENet and not yet sent
    };
    virtual BacklogForTesting GetBacklogForTesting(const AddressOrGUID target) = 0;

    // For tests only: the round-trip time and its variance, in ms, that ENet works with
    // for one connection (it retransmits after the first plus four times the second);
    // both -1 when there is no such connection.
    struct RoundTripForTesting
    {
        long long roundTripMs;
        long long varianceMs;
    };
    virtual RoundTripForTesting GetRoundTripForTesting(const AddressOrGUID target) = 0;

    // For tests only: the datagrams this peer's socket has sent and received since it
    // started, as ENet counts them; both 0 when it is not started.
    struct DatagramCountsForTesting
    {
        uint64_t sent;
        uint64_t received;
    };
    virtual DatagramCountsForTesting GetDatagramCountsForTesting() = 0;
};

} // namespace RakNet
