#include "Private/ClientContext/ClientContext.h"

#include <cstdint>
#include <random>

#include "Private/Voice/AudioManagerImpl.h"
#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Transport/TunnelConnection.h"
#include "Private/Sessions/UserImpl.h"
#include "Private/Sessions/UserPresenceManagerFollowerImpl.h"
#include "Private/Sessions/UserPresenceManagerLeaderImpl.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Public/Log.h"
#include "Public/Reflection.h"

namespace Korvix
{

namespace
{

// A primary's user ID: never 0 and never the invalid ID (0xFFFFFFFF as a signed value).
// A fresh non-deterministic source for each draw, so that two clients started together
// do not pick the same ID.
uint32_t DrawLocalUserID()
{
    uint32_t id = 0;
    do
    {
        std::random_device random;
        id = static_cast<uint32_t>(random());
    } while (id == 0 || id == 0xFFFFFFFFu);
    return id;
}

} // namespace

ClientContext::ClientContext(const ref_ptr<ClientConfig>& config)
    : m_socketManager(XSocketManager::Create())
    , m_role(ClientRole::Primary)
{
    if (config != nullptr)
    {
        m_role = config->GetRole();
    }

    // One pool for every plain connection of the client; each connection keeps it alive.
    const ref_ptr_ts<NetworkMessagePool> pool(new NetworkMessagePool(kMessagePoolSize));

    m_pairedConnection = new NetworkConnectionImpl(pool);

    if (IsPrimaryClient())
    {
        m_sessionListConnection = new NetworkConnectionImpl(pool);
        m_sessionConnection = new NetworkConnectionImpl(pool);

        const uint32_t id = DrawLocalUserID();
        KVX_LOG_INFO("Local User ID: %u", id);
        m_localUser = new UserImpl("UnknownUser", static_cast<int>(id), false);
    }
    else
    {
        // A secondary reaches its session through the primary it is paired with.
        m_sessionConnection = new TunnelConnection(m_pairedConnection);

        // Filled by the pairing handshake with the primary's user.
        m_localUser = new UserImpl();
    }

    const Sync::AuthorityLevel authority =
        IsPrimaryClient() ? Sync::AuthorityLevel::PrimaryClient : Sync::AuthorityLevel::SecondaryClient;
    m_syncManager = Sync::SyncManager::Create(MessageID::SyncData, authority, m_localUser);
    m_internalSyncManager = Sync::SyncManager::Create(MessageID::InternalSyncData, authority, m_localUser);

    // The paired device is a peer of both trees from the start; its sync traffic flows as
    // soon as pairing gives the connection a socket. Whoever reaches the pairing port
    // can be at the other end, so it may claim no more than the role it pairs as: a
    // primary's paired device is its secondary, a secondary's its primary.
    const Sync::AuthorityLevel pairedRank =
        IsPrimaryClient() ? Sync::AuthorityLevel::SecondaryClient : Sync::AuthorityLevel::PrimaryClient;
    for (const ref_ptr<Sync::SyncManager>& manager : {m_syncManager, m_internalSyncManager})
    {
        manager->AddConnection(m_pairedConnection);
        Sync::SyncManagerImpl* impl = reflection_cast<Sync::SyncManagerImpl>(manager);
        if (impl != nullptr)
        {
            impl->SetPeerHighestRank(m_pairedConnection, pairedRank);
        }
    }

    if (IsPrimaryClient())
    {
        m_userPresenceManager = new UserPresenceManagerLeaderImpl(m_pairedConnection, m_localUser);
    }
    else
    {
        m_userPresenceManager = new UserPresenceManagerFollowerImpl(m_pairedConnection);
    }

    if (config != nullptr && config->GetIsAudioEndpoint())
    {
        m_audioManager = new AudioManagerImpl(m_sessionConnection);
    }
}

ClientContext::~ClientContext()
{
    // Members go in reverse declaration order: the user first, the socket manager last.
}

const ref_ptr<XSocketManager>& ClientContext::GetXSocketManager() const
{
    return m_socketManager;
}

const ref_ptr<NetworkConnection>& ClientContext::GetSessionListConnection() const
{
    return m_sessionListConnection;
}

const ref_ptr<NetworkConnection>& ClientContext::GetSessionConnection() const
{
    return m_sessionConnection;
}

const ref_ptr<NetworkConnection>& ClientContext::GetPairedConnection() const
{
    return m_pairedConnection;
}

const ref_ptr<Sync::SyncManager>& ClientContext::GetSyncManager() const
{
    return m_syncManager;
}

const ref_ptr<Sync::SyncManager>& ClientContext::GetInternalSyncManager() const
{
    return m_internalSyncManager;
}

bool ClientContext::HasSyncWorkPending() const
{
    for (const ref_ptr<Sync::SyncManager>& manager : {m_syncManager, m_internalSyncManager})
    {
        const Sync::SyncManagerImpl* impl = reflection_cast<const Sync::SyncManagerImpl>(manager);
        if (impl != nullptr && impl->HasPendingWork())
        {
            return true;
        }
    }
    return false;
}

const ref_ptr<UserPresenceManager>& ClientContext::GetUserPresenceManager() const
{
    return m_userPresenceManager;
}

const ref_ptr<AudioManager>& ClientContext::GetAudioManager() const
{
    return m_audioManager;
}

const ref_ptr<User>& ClientContext::GetLocalUser() const
{
    return m_localUser;
}

ClientRole ClientContext::GetClientRole() const
{
    return m_role;
}

bool ClientContext::IsPrimaryClient() const
{
    return m_role == ClientRole::Primary;
}

} // namespace Korvix
