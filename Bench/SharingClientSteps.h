#pragma once

// What the benchmarks that run whole sharing clients against the real server do with each
// client: update it until something holds, join the session "Default" through the
// session list, and ask whether the server has acknowledged everything of its tree.

#include <chrono>
#include <functional>
#include <string>

#include "Client/Core/SharingManagerImpl.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Public/Session.h"
#include "Public/SessionManager.h"

namespace Korvix
{
namespace Bench
{

// Updates until `done` (true) or the deadline (false); between frames the client waits for
// a message, at most 2 ms.
inline bool PumpClient(SharingManager& client, const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        client.Update();
        if (done())
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        client.WaitUntilUpdateDue(2);
    }
}

// Waits, with `pump` (which updates the client until its argument holds), for the session
// `name` to be listed, joins it and waits until it is joined.
inline bool JoinSessionNamed(SharingManager& client, const std::string& name,
                             const std::function<bool(const std::function<bool()>&)>& pump)
{
    const ref_ptr<SessionManager>& sessions = client.GetSessionManager();
    ref_ptr<Session> session;
    const auto listed = [&]() {
        for (int i = 0; i < sessions->GetSessionCount(); ++i)
        {
            if (sessions->GetSession(i)->GetName()->GetString() == name)
            {
                session = sessions->GetSession(i);
                return true;
            }
        }
        return false;
    };
    return pump(listed) && session->Join() && pump([&]() { return session->IsJoined(); });
}

inline bool JoinDefaultSession(SharingManager& client, const std::function<bool(const std::function<bool()>&)>& pump)
{
    return JoinSessionNamed(client, "Default", pump);
}

// Everything of the client's tree acknowledged by the server (the client's other peer,
// the paired device, is not there).
inline bool AcknowledgedByServer(SharingManager& client)
{
    const ref_ptr<const ClientContext>& context = static_cast<SharingManagerImpl&>(client).GetClientContext();
    return static_cast<Sync::SyncManagerImpl&>(*context->GetSyncManager())
        .IsFullySyncedWith(context->GetSessionConnection());
}

} // namespace Bench
} // namespace Korvix
