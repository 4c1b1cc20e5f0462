#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Public/Receipt.h"
#include "Public/XSocket.h"
#include "Public/XSocketListener.h"
#include "Private/Transport/Message.h"
#include "Private/Transport/Peer.h"
#include "Private/Transport/ReliableUdp/RakNetTypes.h"
#include "Public/Utils/Mutex.h"

namespace Korvix
{

// The socket manager's socket. The manager keeps only raw pointers to it; the manager's
// receipt inside the socket runs XSocketManagerImpl::CloseConnection when the socket dies.
//
// Threads: everything but Send, GetBytesWaitingToSend and OnReceiveMessageAsync belongs to
// the host thread. OnReceiveMessageAsync runs on the thread of the manager's network work
// (the network thread, or the host thread inside Update) under the manager's peer lock.
// Send and GetBytesWaitingToSend run on the host thread, or on the network thread from
// inside an asynchronous listener.
class XSocketImpl : public XSocket
{
public:
    KVX_REFLECTION_DECLARE(XSocketImpl)

    XSocketImpl(uint32_t peerID, const std::string& remoteName, unsigned short remotePort);
    ~XSocketImpl() override;

    // XSocket
    uint64_t GetID() const override { return m_id; }
    bool Send(const unsigned char* data, unsigned int size, MessagePriority priority, MessageReliability reliability,
              MessageChannel channel) override;
    ref_ptr<Receipt> RegisterListener(XSocketListener* listener) override;
    uint64_t GetBytesWaitingToSend() const override;
    Status GetStatus() const override { return m_status.load(); }
    bool IsConnected() const override { return m_status.load() == Connected; }
    const std::string& GetRemoteSystemName() const override { return m_remoteName; }
    unsigned short GetRemoteSystemPort() const override { return m_remotePort; }

    // Used by the socket manager.
    uint32_t GetPeerID() const { return m_peerID; }
    ref_ptr_proxy<Peer>& GetPeer() { return m_peer; }
    ref_ptr_proxy<const Peer> GetPeer() const { return ref_ptr_proxy<const Peer>(m_peer); }
    // Becomes Connected, without telling the listener, when the library already reports
    // the remote address connected.
    void SetPeer(const ref_ptr_proxy<Peer>& peer);
    RakNet::SystemAddress GetAddress() const { return m_address; }
    // Also sets the remote name (dotted text) and port from the address.
    void SetAddress(const RakNet::SystemAddress& address);
    const RakNet::RakNetGUID& GetRakNetGUID() const { return m_guid; }
    void SetRakNetGUID(const RakNet::RakNetGUID& guid) { m_guid = guid; }
    void SetRegistrationReceipt(const ref_ptr<Receipt>& receipt) { m_managerReceipt = receipt; }

    // Host-thread dispatch of one received packet: connection notices and own messages.
    void OnReceiveMessage(const ref_ptr<const Message>& message);
    // Network-thread dispatch: own messages only, to the listener registered meanwhile.
    void OnReceiveMessageAsync(const ref_ptr<const Message>& message);

    static XSocketListener::FailureReason GetFailureReason(unsigned char messageID);

private:
    void UnregisterListener(XSocketListener* listener);

    const uint64_t m_id;
    const uint32_t m_peerID;
    ref_ptr_proxy<Peer> m_peer;
    // Written on the host thread under m_listenerLock, read there freely and on the
    // network thread under the lock. While the network thread delivers under the lock, the
    // listener's receipt (which holds a reference to this socket) cannot finish releasing,
    // so an asynchronous delivery never outlives the registration it started under.
    XSocketListener* m_listener;
    Mutex m_listenerLock;
    std::string m_remoteName;
    unsigned short m_remotePort;
    RakNet::SystemAddress m_address;
    RakNet::RakNetGUID m_guid;
    // Written on the host thread; read by Send and IsConnected on the network thread too.
    std::atomic<Status> m_status;
    // Declared last: released first when the socket dies, while the peer ID and the GUID
    // that the manager needs to forget the socket are still intact.
    ref_ptr<Receipt> m_managerReceipt;

    static std::atomic<uint64_t> m_sCounter;
};

} // namespace Korvix
