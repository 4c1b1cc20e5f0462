#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>

#include "Public/Callback.h"
#include "Public/Utils/MemberFuncThread.h"
#include "Public/XSocketManager.h"
#include "Private/Transport/Message.h"
#include "Private/Transport/Peer.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/RakNetSmartPtr.h"
#include "Private/Transport/ReliableUdp/SignaledEvent.h"
#include "Public/Utils/Event.h"
#include "Private/Utils/LFQueue.h"
#include "Public/Utils/Mutex.h"
#include "Private/Transport/XSocketImpl.h"

namespace Korvix
{

// A request from the host thread to the network thread. Data never travels this way:
// sockets send on the caller's thread. A manager driven by its owner runs each request
// at once instead.
class Command : public AtomicRefCounted
{
public:
    enum Type : int32_t
    {
        Open = 0,                // start a peer and connect it
        Accept = 1,              // start a listening peer
        DiscoveryResponse = 2,   // start a peer that answers unconnected pings
        RemovePeerReference = 3, // one owner of a peer has gone
    };

    Command(Type type, uint32_t peerID, const std::string& address, unsigned short port);
    Command(Type type, uint32_t peerID, unsigned short port, unsigned short maxConnections, SystemRole role);
    Command(Type type, uint32_t peerID);

    static ref_ptr<Command> CreateOpenCommand(const XSocketImpl* socket, const AccessKey& key);
    static ref_ptr<Command> CreateAcceptCommand(uint32_t peerID, unsigned short port, unsigned short maxConnections,
                                                const AccessKey& key);
    static ref_ptr<Command> CreateDiscoveryResponseCommand(uint32_t peerID, unsigned short port, SystemRole role);
    static ref_ptr<Command> CreateRemovePeerReferenceCommand(uint32_t peerID);

    const std::string& GetAddress() const { return m_address; }
    uint32_t GetPeerID() const { return m_peerID; }
    unsigned short GetPort() const { return m_port; }
    unsigned short GetMaxConnections() const { return m_maxConnections; }
    Type GetType() const { return m_type; }
    SystemRole GetRole() const { return m_role; }
    // The access key of the peer an Open or Accept starts; unset for none.
    const AccessKey& GetAccessKey() const { return m_accessKey; }

private:
    std::string m_address;
    uint32_t m_peerID;
    unsigned short m_port;
    unsigned short m_maxConnections;
    Type m_type;
    SystemRole m_role;
    AccessKey m_accessKey;
};

// The socket manager. Its network work (the update cycles of its reliable-UDP peers,
// which read, send and acknowledge datagrams and run the peers' timers, and taking the
// received packets from the peers) is done by one of two threads, fixed at creation:
// - its own network thread, which hands the packets over to the host thread through a
//   bounded ring (XSocketManager::Create; what clients use, so that their connections are
//   served between the application's frames);
// - or the host thread itself, at the start of each Update (CreateDrivenByOwner). The
//   owner then waits with WaitForWork, which returns when a datagram arrives on any port
//   of the manager, when Wake is called, or when the manager's own work falls due, so
//   that one thread serves the sockets and the owner's other work without a hand-over
//   between threads. Such a manager never sets the message-arrived event.
// Either way the interface, the order of delivery and the bounds are the same.
class XSocketManagerImpl : public XSocketManager
{
public:
    KVX_REFLECTION_DECLARE(XSocketManagerImpl)

    enum class Driver
    {
        NetworkThread, // a thread of the manager's own does the network work
        Owner,         // the host thread does it in Update
    };

    // With Driver::NetworkThread, starts the network thread.
    explicit XSocketManagerImpl(Driver driver = Driver::NetworkThread);
    // Stops and joins the network thread, if any, after one last update cycle of every
    // peer. Runs once the owner, every socket and every receipt are gone.
    ~XSocketManagerImpl() override;

    // A manager without a network thread: see the top.
    static ref_ptr<XSocketManagerImpl> CreateDrivenByOwner();

    ref_ptr<XSocket> OpenConnection(const std::string& remoteName, unsigned short remotePort) override;
    ref_ptr<Receipt> AcceptConnections(unsigned short port, unsigned short maxConnections,
                                       IncomingXSocketListener* listener) override;

    // The access key of every connection opened or accepted from now on (the two calls
    // above); unset, the default, for none. Connections and ports already open keep theirs.
    void SetAccessKey(const AccessKey& key) { m_accessKey = key; }
    const AccessKey& GetAccessKey() const { return m_accessKey; }
    // The same with a key of their own instead of the manager's (unset for none): a
    // pairing link is keyed by its offer.
    ref_ptr<XSocket> OpenConnection(const std::string& remoteName, unsigned short remotePort, const AccessKey& key);
    ref_ptr<Receipt> AcceptConnections(unsigned short port, unsigned short maxConnections,
                                       IncomingXSocketListener* listener, const AccessKey& key);
    ref_ptr<Receipt> AcceptDiscoveryPings(unsigned short port, SystemRole role) override;
    std::string GetLocalAddressForRemoteClient(const ref_ptr<XSocket>& socket) const override;
    Event& GetMessageArrivedEvent() override { return m_messageArrivedEvent; }

    // Delivers up to kMaxMessagesPerUpdate received messages to their sockets. Driven by
    // its owner, first runs the update cycle of every peer and takes what they received.
    void Update() override;

    // Owner-driven managers only, on the host thread, between Updates: blocks until a
    // datagram arrives on a port of the manager, Wake is called, a timer of a peer or the
    // release of a closed port falls due, or `timeoutMs` milliseconds pass (negative: no
    // limit). Returns at once when the last Update left received messages behind.
    void WaitForWork(int timeoutMs);
    // Ends the owner's current or next WaitForWork. Any thread.
    void Wake();

    static const int kMaxMessagesPerUpdate = 200;
    static const int kMaxMessagesPerPeerPerPass = 50;
    // At most this many messages wait in the hand-over to the host thread (the ring and
    // the overflow queue); the rest wait in the reliable-UDP layer, where connections
    // take turns and each one's backlog counts against its bounds. A message that
    // arrives behind a flood thus waits behind a few updates' worth, not the flood.
    static const int kMaxMessagesHandedOver = 1024;
    // A peer no owner needs is kept this long, and while its connections are closing,
    // up to the linger, so that its disconnection notices reach the remotes even when
    // datagrams are lost: a notice that never arrives leaves the remote waiting for its
    // time-out.
    static const int kClosingPeerDelayMS = 30;
    static const int kClosingPeerLingerMS = 2000;
    static const unsigned int kConnectionTimeoutMS = 15000;
    static const unsigned int kSystemDescriptionSize = 129;
    static const unsigned int kSystemDescriptionNameSize = 128;

private:
    // One library peer of the manager and what hangs off it. Shared by both threads; the
    // callbacks and the user count only under m_mutex.
    struct PeerConnection : public AtomicRefCounted
    {
        explicit PeerConnection(uint32_t peerID);

        uint32_t GetPeerID() const { return m_peer->GetPeerID(); }
        Peer& GetPeer() { return *m_peer.get(); }

        // Per remote GUID, the network-thread receive path of the socket that talks to it.
        std::map<RakNet::RakNetGUID, Callback<const ref_ptr<const Message>&>> m_asyncCallbacks;
        ref_ptr_proxy<Peer> m_peer;
        // Scratch space for every update cycle of this peer, so that cycles allocate nothing.
        RakNet::BitStream m_updateBitStream;
        // The outgoing socket; or the listening/discovery receipt plus each accepted socket.
        int32_t m_userCount;
        // The port a listening or discovery peer is bound to; 0 for an outgoing one.
        unsigned short m_listenPort;
    };

    // A peer connection that no owner needs any more; kept for a few update cycles so that
    // the library can still send its disconnection notices.
    struct ClosingPeer
    {
        ClosingPeer(std::chrono::steady_clock::time_point time, const ref_ptr<PeerConnection>& connection)
            : m_time(time), m_connection(connection)
        {
        }

        // Until it may go: the delay, or the linger while its connections are closing.
        long long MillisecondsLeft(std::chrono::steady_clock::time_point now) const;

        std::chrono::steady_clock::time_point m_time;
        ref_ptr<PeerConnection> m_connection;
    };

    // Network work: on the network thread, or in the owner's Update.
    void ThreadFunc();
    void ProcessCommands();
    void RunCommand(const ref_ptr<Command>& command);
    // The peers' last update cycle, which sends what is still queued; then lets them go.
    void FinishNetworkWork();
    void ProcessOpenCommand(const ref_ptr<Command>& command);
    void ProcessAcceptCommand(const ref_ptr<Command>& command);
    void ProcessDiscoveryResponseCommand(const ref_ptr<Command>& command);
    void ProcessRemovePeerReferenceCommand(const ref_ptr<Command>& command);
    // Lets go at once of the closing peers bound to `port`, after their last update cycle.
    void ReleaseClosingPeersOnPort(unsigned short port);
    void UpdatePeers();
    // Takes what the peers received into the hand-over while it holds fewer than `bound`.
    void ProcessMessages(int bound);
    // How long the thread may sleep when nothing wakes it: until the earliest timer of
    // its library peers or the removal of a closing one; -1 for no limit.
    int GetWaitMilliseconds();
    // Takes up to `budget` messages from one peer into the hand-over; returns how many.
    int TakeMessages(PeerConnection& connection, int budget);
    bool SendMessageToMainThread(const ref_ptr<Message>& message);
    void SendConnectionFailedMessage(const std::string& address, unsigned short port, uint32_t peerID);
    void AddPeerConnection(const ref_ptr<PeerConnection>& connection);

    // Host thread.
    void SendCommandToNetworkThread(const ref_ptr<Command>& command);
    void CloseConnection(XSocketImpl* closingSocket);
    void UnregisterConnectionListener(uint32_t peerID);
    void HandleNewConnection(const ref_ptr<Message>& message);
    // True when the message reported that a port registered to accept connections could
    // not be opened (and its listener, if still registered, was told).
    bool HandleListenFailed(const ref_ptr<Message>& message);
    XSocketImpl* FindSocket(const ref_ptr<Message>& message);
    // Binds a socket to its live peer connection, if any, and opens its asynchronous
    // route; with countUser, the socket is one more owner of the peer. Takes m_mutex.
    void BindSocketToPeer(XSocketImpl* socket, uint32_t peerID, bool countUser);

    std::list<XSocketImpl*> m_pendingSockets;
    std::map<uint32_t, IncomingXSocketListener*> m_listeners;
    std::map<RakNet::RakNetGUID, XSocketImpl*> m_sockets;
    std::map<uint32_t, ref_ptr<PeerConnection>> m_peers;
    Mutex m_mutex;
    std::list<ClosingPeer> m_closingPeers;
    TypedLFQueue<ref_ptr<Command>> m_commandQueue;
    TypedLFQueue<ref_ptr<Message>> m_messageQueue;
    RakNet::RakNetSmartPtr<RakNet::SignaledEvent> m_wakeUpEvent;
    ref_ptr<MemberFuncThread> m_networkThread;
    const bool m_ownerDriven;
    // Owner-driven: the last Update left messages in the peers or the hand-over.
    bool m_moreToDeliver;
    std::atomic<int32_t> m_stopFlag;
    // Notices the manager made itself that found the ring full; rare and few.
    std::deque<ref_ptr<Message>> m_overflowQueue;
    // Messages in the ring and the overflow queue: counted up by the network thread, down
    // by the host thread as it takes them.
    std::atomic<int32_t> m_handedOver;
    // Set by the network thread when it left messages behind for want of room: the host
    // thread then wakes it once it has made room.
    std::atomic<bool> m_waitingForRoom;
    // The peer whose turn began the last pass (network work); peers take turns in
    // starting a pass.
    uint32_t m_lastFirstPeer;
    Event m_messageArrivedEvent;
    AccessKey m_accessKey; // host thread
};

} // namespace Korvix
