#pragma once

// Sync managers joined by in-memory links, for tests that want the whole exchange to run
// to its end: Settle delivers everything in flight and updates every manager until
// nothing moves any more.

#include <memory>
#include <string>
#include <vector>

#include "Private/Sync/SyncManagerImpl.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/SyncManager.h"
#include "Support/InMemoryConnection.h"

namespace Korvix
{
namespace Test
{

struct SyncParticipant
{
    SyncParticipant(MessageID messageID, Sync::AuthorityLevel level, const std::string& userName, int userID)
        : user(new UserImpl(userName, userID, false))
        , manager(Sync::SyncManager::Create(messageID, level, user))
    {
    }

    Sync::SyncManagerImpl& Impl() const { return *static_cast<Sync::SyncManagerImpl*>(manager.get()); }
    ref_ptr<ObjectElement> Root() const { return manager->GetRootObject(); }

    ref_ptr<User> user;
    ref_ptr<Sync::SyncManager> manager;
};

struct SyncLink
{
    ref_ptr<InMemoryConnection> a; // the first participant's end
    ref_ptr<InMemoryConnection> b; // the second participant's end
};

class SyncTestNetwork
{
public:
    // Links two participants: both ends are added to their managers.
    SyncLink Link(SyncParticipant& first, SyncParticipant& second, bool connected = true)
    {
        auto pair = InMemoryConnection::CreatePair(connected);
        SyncLink link{pair.first, pair.second};
        first.manager->AddConnection(link.a);
        second.manager->AddConnection(link.b);
        m_links.push_back(link);
        return link;
    }

    void Add(SyncParticipant& participant) { m_participants.push_back(&participant); }

    // Delivers and updates until no message is in flight and a whole round changed
    // nothing; false when that did not happen within `maxRounds`.
    bool Settle(int maxRounds = 200)
    {
        for (int round = 0; round < maxRounds; ++round)
        {
            size_t delivered = 0;
            for (const SyncLink& link : m_links)
            {
                delivered += link.a->DeliverAll();
                delivered += link.b->DeliverAll();
            }
            for (SyncParticipant* participant : m_participants)
            {
                participant->manager->Update();
            }
            if (delivered == 0 && NothingPending())
            {
                return true;
            }
        }
        return false;
    }

private:
    bool NothingPending() const
    {
        for (const SyncLink& link : m_links)
        {
            if (link.a->GetPendingCount() != 0 || link.b->GetPendingCount() != 0)
            {
                return false;
            }
        }
        return true;
    }

    std::vector<SyncParticipant*> m_participants;
    std::vector<SyncLink> m_links;
};

} // namespace Test
} // namespace Korvix
