#include "Client/Core/Pairing/PairingManagerImpl.h"

#include "Client/Core/Pairing/PairingHandshakeLogic.h"
#include "Public/Log.h"
#include "Public/NetworkConnection.h"
#include "Public/XSocketManager.h"

namespace Korvix
{

KVX_REFLECTION_DEFINE(PairingManager, Reflection::KvxObject);
KVX_REFLECTION_DEFINE(PairingManagerImpl, PairingManager, IUpdateable);

constexpr unsigned short PairingManagerImpl::kMaxIncomingConnections;

PairingManagerImpl::PairingManagerImpl(const ref_ptr<const ClientContext>& context)
    : m_context(context), m_pendingHandshakes("Pairing"), m_isPairing(false), m_isReceiver(false), m_port(0),
      m_localKey(0), m_remoteKey(0)
{
}

PairingManagerImpl::~PairingManagerImpl()
{
    // The listen receipt, the handshakes (and their sockets), the listeners, the maker,
    // and the context last: the sockets belong to its socket manager.
    m_listenReceipt = nullptr;
    m_pendingHandshakes.Clear();
    if (m_listeners)
    {
        m_listeners->RemoveAllListeners();
    }
    m_listeners = nullptr;
    m_pairMaker = nullptr;
    m_context = nullptr;
}

bool PairingManagerImpl::HasPairingInfo() const
{
    return false;
}

void PairingManagerImpl::ClearPairingInfo() {}

bool PairingManagerImpl::BeginConnecting(PairingListener* listener)
{
    return false;
}

void PairingManagerImpl::CancelConnecting() {}

PairingResult PairingManagerImpl::BeginPairing(const ref_ptr<PairMaker>& maker, PairingListener* listener)
{
    if (m_isPairing)
    {
        return PairingResult::AlreadyPairing;
    }
    // A second socket would replace the paired device's, behind the back of every user of
    // the paired connection.
    if (m_context->GetPairedConnection()->IsConnected())
    {
        KVX_LOG_WARNING("Cannot begin pairing: this client is already paired");
        return PairingResult::AlreadyPairing;
    }
    if (!maker)
    {
        KVX_LOG_ERROR("Null pair maker passed to BeginPairing");
        return PairingResult::CannotConnect;
    }

    ClearPairingInfo();

    // Replaces a maker (and its listener) still waiting to become ready; they hear nothing.
    m_pairMaker = maker;
    const ref_ptr<ListenerList<PairingListener>> replaced = m_listeners;
    m_listeners = ListenerList<PairingListener>::Create();
    m_listeners->AddListener(listener);
    if (replaced)
    {
        replaced->RemoveAllListeners();
    }

    if (m_pairMaker->IsReadyToConnect())
    {
        const PairingResult result = SetUp();
        if (result != PairingResult::Success)
        {
            Teardown(false, result);
            return result;
        }
    }
    return PairingResult::Success;
}

void PairingManagerImpl::CancelPairing()
{
    if (m_isPairing)
    {
        Teardown(true, PairingResult::Cancelled);
    }
}

bool PairingManagerImpl::IsPairing() const
{
    return m_isPairing;
}

bool PairingManagerImpl::IsConnected() const
{
    return m_context->GetPairedConnection()->IsConnected();
}

void PairingManagerImpl::Update()
{
    // A listener may release the manager's last outside reference.
    const ref_ptr<PairingManagerImpl> self(this);

    if (m_isPairing && m_pendingHandshakes.GetCount() != 0)
    {
        m_pendingHandshakes.CloseOverdue(PendingHandshakes::Clock::now());
        if (m_pendingHandshakes.GetCount() == 0)
        {
            OnFailedHandshakesGone();
        }
    }

    if (!m_pairMaker || !m_pairMaker->IsReadyToConnect() || m_isPairing)
    {
        return;
    }
    const PairingResult result = SetUp();
    if (result != PairingResult::Success)
    {
        Teardown(true, result);
    }
}

PairingResult PairingManagerImpl::SetUp()
{
    m_isReceiver = m_pairMaker->IsReceiver();
    m_localKey = m_pairMaker->GetLocalKey();
    m_remoteKey = m_pairMaker->GetRemoteKey();
    return m_isReceiver ? SetUpReceiver() : SetUpConnector();
}

XSocketManagerImpl* PairingManagerImpl::LinkKey(AccessKey& key) const
{
    XSocketManagerImpl* manager = reflection_cast<XSocketManagerImpl>(m_context->GetXSocketManager());
    if (manager == nullptr)
    {
        return nullptr;
    }
    // A visual offer's keys key the link (whoever read the offer holds them); a direct
    // pairing takes the client's access key, if it has one.
    if (m_localKey != 0 || m_remoteKey != 0)
    {
        if (!AccessKey::FromPairingKeys(m_localKey, m_remoteKey, key))
        {
            KVX_LOG_ERROR("Cannot key the pairing link: the crypto library cannot start");
        }
    }
    else
    {
        key = manager->GetAccessKey();
    }
    return manager;
}

PairingResult PairingManagerImpl::SetUpReceiver()
{
    m_port = m_pairMaker->GetPort();
    if (m_port == 0)
    {
        KVX_LOG_ERROR("Cannot listen for pairing connections on port 0");
        return PairingResult::CannotListen;
    }
    AccessKey key;
    XSocketManagerImpl* manager = LinkKey(key);
    m_listenReceipt = manager != nullptr
                          ? manager->AcceptConnections(m_port, kMaxIncomingConnections, this, key)
                          : m_context->GetXSocketManager()->AcceptConnections(m_port, kMaxIncomingConnections, this);
    if (!m_listenReceipt)
    {
        return PairingResult::CannotListen;
    }
    m_isPairing = true;
    KVX_LOG_INFO("Listening for connections on port %i", static_cast<int>(m_port));
    return PairingResult::Success;
}

PairingResult PairingManagerImpl::SetUpConnector()
{
    if (m_pairMaker->GetAddressCount() <= 0)
    {
        return PairingResult::NoAddresses;
    }
    // The count is asked again before each address, as a maker may change its mind only
    // at its own risk; an attempt that cannot start ends the set-up, and the teardown
    // that follows drops the attempts already started.
    for (int i = 0; i < m_pairMaker->GetAddressCount(); ++i)
    {
        const PairingResult result = StartAttempt(i);
        if (result != PairingResult::Success)
        {
            return result;
        }
    }
    return PairingResult::Success;
}

PairingResult PairingManagerImpl::StartAttempt(int index)
{
    const ref_ptr<XString> address = m_pairMaker->GetAddress(index);
    if (!address)
    {
        KVX_LOG_ERROR("The pair maker gave no address for index %i", index);
        return PairingResult::CannotConnect;
    }
    m_port = m_pairMaker->GetPort();
    if (m_port == 0)
    {
        KVX_LOG_ERROR("Cannot connect to remote client at %s: the port is 0", address->GetString().c_str());
        return PairingResult::CannotConnect;
    }

    AccessKey key;
    XSocketManagerImpl* manager = LinkKey(key);
    const ref_ptr<XSocket> socket = manager != nullptr
                                        ? manager->OpenConnection(address->GetString(), m_port, key)
                                        : m_context->GetXSocketManager()->OpenConnection(address->GetString(), m_port);
    if (!socket)
    {
        return PairingResult::CannotConnect;
    }
    KVX_LOG_INFO("Attempting to connect to remote client at %s:%i", address->GetString().c_str(),
                 static_cast<int>(m_port));

    // Only a secondary takes over the primary's user; a primary keeps the user it joined
    // its session with.
    const ref_ptr<HandshakeLogic> logic(new PairingHandshakeLogic(m_context->GetLocalUser(), false, m_localKey,
                                                                  m_remoteKey, !m_context->IsPrimaryClient()));
    if (!m_pendingHandshakes.Start(socket, logic, CreateCallback3(this, &PairingManagerImpl::OnHandshakeComplete)))
    {
        return PairingResult::CannotConnect;
    }
    m_isPairing = true;
    return PairingResult::Success;
}

void PairingManagerImpl::OnNewConnection(const ref_ptr<XSocket>& socket)
{
    if (!m_isPairing || !m_isReceiver)
    {
        // Not listening any more: the socket closes when this call returns.
        return;
    }
    // A socket refused here (its address already has its share of handshakes open) is
    // closed when this call returns.
    m_pendingHandshakes.Start(socket,
                              new PairingHandshakeLogic(m_context->GetLocalUser(), true, m_localKey, m_remoteKey),
                              CreateCallback3(this, &PairingManagerImpl::OnHandshakeComplete));
}

void PairingManagerImpl::OnListenFailed(unsigned short port)
{
    // Only the current receipt is registered, so this is the running receiver's port.
    if (!m_isPairing || !m_isReceiver)
    {
        return;
    }
    KVX_LOG_ERROR("Cannot listen for pairing connections on port %i", static_cast<int>(port));
    Teardown(true, PairingResult::CannotListen);
}

void PairingManagerImpl::OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID,
                                             HandshakeResult result)
{
    const ref_ptr<PairingManagerImpl> self(this);
    // Held for the rest of its own callback.
    const ref_ptr<NetworkHandshake> handshake = m_pendingHandshakes.Take(socketID);
    if (!handshake)
    {
        return;
    }

    if (result != HandshakeResult::Success || !socket)
    {
        if (m_isReceiver)
        {
            KVX_LOG_INFO("A pairing handshake failed; still listening for connections on port %i",
                         static_cast<int>(m_port));
        }
        else if (m_pendingHandshakes.GetCount() == 0)
        {
            OnFailedHandshakesGone();
        }
        return;
    }

    const ref_ptr<NetworkConnection>& paired = m_context->GetPairedConnection();
    paired->SetSocket(socket);
    if (!m_context->IsPrimaryClient())
    {
        m_context->GetUserPresenceManager()->SetUser(m_context->GetLocalUser());
    }
    Teardown(true, PairingResult::Success);
}

void PairingManagerImpl::OnFailedHandshakesGone()
{
    // A receiver keeps listening whatever became of its handshakes; a connector has
    // nothing left to try.
    if (m_isPairing && !m_isReceiver)
    {
        Teardown(true, PairingResult::AllHandshakesFailed);
    }
}

void PairingManagerImpl::Teardown(bool notify, PairingResult result)
{
    // The manager is idle again before any listener runs, so that a listener may start a
    // new pairing from inside its call.
    const ref_ptr<ListenerList<PairingListener>> listeners = m_listeners;

    m_pairMaker = nullptr;
    m_listeners = nullptr;
    m_pendingHandshakes.Clear();
    m_listenReceipt = nullptr;
    m_isPairing = false;

    if (!listeners)
    {
        return;
    }
    if (notify && result == PairingResult::Success)
    {
        listeners->NotifyListeners(&PairingListener::PairingConnectionSucceeded);
    }
    else if (notify)
    {
        listeners->NotifyListeners(&PairingListener::PairingConnectionFailed, result);
    }
    // The attempt is over: its listener is let go.
    listeners->RemoveAllListeners();
}

} // namespace Korvix
