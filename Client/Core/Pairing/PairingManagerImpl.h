#pragma once

#include <string>

#include "Public/PairingManager.h"
#include "Private/ClientContext/ClientContext.h"
#include "Private/Transport/PendingHandshakes.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Public/IUpdateable.h"
#include "Public/ListenerList.h"
#include "Public/Receipt.h"
#include "Public/XSocketListener.h"

namespace Korvix
{

// The pairing manager of one client. The client core creates it over the client context
// and calls Update once per frame after the socket manager and the two sync managers;
// accepted sockets and handshake completions arrive inside the socket manager's update.
// It is released before the client context, whose socket manager its sockets belong to.
//
// States: idle (no maker); waiting (a maker that is not ready yet, polled every frame);
// listening (receiver: the port is open, any number of handshakes pending); connecting
// (connector: one handshake per opened address). The first handshake to succeed gives
// the paired connection its socket, and on a secondary the presence manager the local
// user (which the handshake has already given the primary's identity); everything else
// is closed and the listener hears of the success.
//
// Every pairing handshake has the connection deadline of the server's ports and one
// source address may hold only so many of them at once, so a device on the network that
// connects and says nothing can neither hold the pairing port nor stall a connector. A
// receiver keeps listening through failed handshakes (a stranger, a wrong key, a lost
// connection): only a success, CancelPairing or the manager's end stop it. A connector
// fails (AllHandshakesFailed) once the last of its handshakes has failed or run out of
// time.
class PairingManagerImpl : public PairingManager, public IUpdateable, public IncomingXSocketListener
{
public:
    KVX_REFLECTION_DECLARE(PairingManagerImpl)

    // Connections a receiver accepts at once: twice what one source address may hold in
    // the handshake, so that no single address can take every place.
    static constexpr unsigned short kMaxIncomingConnections = 2 * PendingHandshakes::kMaxPerAddress;

    explicit PairingManagerImpl(const ref_ptr<const ClientContext>& context);
    // Reports nothing.
    ~PairingManagerImpl() override;

    PairingManagerImpl(const PairingManagerImpl&) = delete;
    PairingManagerImpl& operator=(const PairingManagerImpl&) = delete;

    // PairingManager
    bool HasPairingInfo() const override;
    void ClearPairingInfo() override;
    bool BeginConnecting(PairingListener* listener) override;
    void CancelConnecting() override;
    PairingResult BeginPairing(const ref_ptr<PairMaker>& maker, PairingListener* listener) override;
    void CancelPairing() override;
    bool IsPairing() const override;
    bool IsConnected() const override;

    // IUpdateable: closes overdue handshakes, then starts a waiting maker that has become
    // ready.
    void Update() override;

    // IncomingXSocketListener: a socket accepted on the receiver's port.
    void OnNewConnection(const ref_ptr<XSocket>& socket) override;
    void OnListenFailed(unsigned short port) override;

private:
    PairingResult SetUp();
    // The key of the pairing link into `key` (unset for none), and the socket manager
    // that takes it; null for a manager of another kind, which gets no key.
    XSocketManagerImpl* LinkKey(AccessKey& key) const;
    PairingResult SetUpReceiver();
    PairingResult SetUpConnector();
    PairingResult StartAttempt(int index);
    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result);
    void OnFailedHandshakesGone();
    void Teardown(bool notify, PairingResult result);

    ref_ptr<const ClientContext> m_context;
    ref_ptr<PairMaker> m_pairMaker;
    // One list per attempt; a list is let go (its listener with it) when its attempt ends.
    ref_ptr<ListenerList<PairingListener>> m_listeners;
    PendingHandshakes m_pendingHandshakes;
    ref_ptr<Receipt> m_listenReceipt;
    bool m_isPairing;
    // Taken from the maker when the attempt starts.
    bool m_isReceiver;
    unsigned short m_port;
    int m_localKey;
    int m_remoteKey;
};

} // namespace Korvix
