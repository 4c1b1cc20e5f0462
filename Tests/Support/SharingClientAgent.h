#pragma once

// A client as an application runs it: one SharingManager, advanced by the test, with
// every listener event it raises recorded as text, and a small command language so that
// a test can drive a client in another process through its standard input.
//
// Event texts (in the order raised):
//   session manager   as SessionManagerEventRecorder ("serverConnected", "added:<name>",
//                     "createSucceeded:<name>", "userJoined:<name>:<user ID>", ...)
//   sessions          as SessionEventRecorder ("<name>:joining", "<name>:joinSucceeded", ...)
//   rooms             as RoomEventRecorder ("added:<room ID>", "joined:<room ID>:<user ID>", ...),
//                     each with the prefix "room:"; a successful download also records
//                     "room:anchorHash:<name>:<hash of the bytes>"
//   application tree  "tree:added:<name>" and "tree:int:<name>=<value>" for the root's
//                     children that peers add and change
//   pairing           "pairing:listening" when a receiving pairing has started,
//                     "pairing:succeeded", "pairing:failed:<PairingResult>"
//   presence          "presence:<user ID>:<name>:<0|1 muted>" each time the presence
//                     manager tells its listeners
//   paired connection "paired:connected", "paired:disconnected"
//
// Commands (one per line):
//   create-session <name>             join <name>           leave
//   set-int <name> <value>            rename <user name>    mute <0|1>
//   create-room <ID> <0|1 keep open>  join-room <ID>        leave-room
//   upload <room ID> <anchor> <byte count> <seed>           download <room ID> <anchor>
//   pair-receive [port]               pair-connect <address> [port]
//                                     (direct pairing; the pairing port when none is given)
//   receive-on-loss                   from now on, pair-receive in the frame in which the
//                                     paired connection is lost
//   broadcast <message ID> <int>      sends the number to the session's other clients
//   report-user                       records "user:<ID>:<name>:<0|1 muted>"
// A command that cannot be carried out records "error:<command>".

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Client/Core/SharingManagerImpl.h"
#include "Public/IUpdateable.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/ObjectElementListener.h"
#include "Public/PairingListener.h"
#include "Public/SyncListener.h"
#include "Public/UserPresenceManagerListener.h"
#include "Support/RoomEventRecorder.h"
#include "Support/SessionClientRig.h"

namespace Korvix
{
namespace Test
{

// Anchor bytes derived from a seed, and a hash to compare them by (FNV-1a, 32 bits).
std::vector<unsigned char> AgentAnchorBytes(size_t size, unsigned int seed);
unsigned int AgentHash(const unsigned char* data, size_t size);

class SharingClientAgent
{
public:
    // `echo`, when given, receives every event as a line "EVENT <text>", flushed at once.
    SharingClientAgent(const ref_ptr<ClientConfig>& config, FILE* echo = nullptr);
    ~SharingClientAgent();

    SharingClientAgent(const SharingClientAgent&) = delete;
    SharingClientAgent& operator=(const SharingClientAgent&) = delete;

    const ref_ptr<SharingManager>& Manager() const { return m_manager; }
    SharingManagerImpl& Impl() const { return *static_cast<SharingManagerImpl*>(m_manager.get()); }

    // One frame (and a pairing that "receive-on-loss" asked for after it).
    void Update();
    // Frames until `done` holds (true) or the time is up (false). Between frames it waits
    // on the client's own wake-up for at most `wait`; others (a scripted server in this
    // thread, say) are updated every round, so then keep `wait` short.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(15000),
                   std::initializer_list<IUpdateable*> others = {},
                   std::chrono::milliseconds wait = std::chrono::milliseconds(5));

    // Carries out one command line; false when it could not (also recorded as an error).
    bool Execute(const std::string& command);

    const std::vector<std::string>& Events() const { return m_events; }
    bool HasEvent(const std::string& text) const;
    // Events recorded since position `from`.
    std::vector<std::string> EventsSince(size_t from) const;
    // The events that begin with `prefix`, in order.
    std::vector<std::string> EventsWithPrefix(const std::string& prefix) const;

    ref_ptr<Session> FindSession(const std::string& name) const;
    int LocalUserID() const { return m_manager->GetLocalUser()->GetID(); }

    // Releases the sharing manager (the teardown) while the agent's listeners still exist.
    void Shutdown();

private:
    class TreeListener : public ObjectElementListener
    {
    public:
        explicit TreeListener(SharingClientAgent& agent) : m_agent(agent) {}
        void OnIntElementChanged(long long guid, int value) override;
        void OnElementAdded(const ref_ptr<Element>& element) override;

    private:
        SharingClientAgent& m_agent;
    };

    class PairingRecorder : public PairingListener
    {
    public:
        explicit PairingRecorder(SharingClientAgent& agent) : m_agent(agent) {}
        void PairingConnectionSucceeded() override;
        void PairingConnectionFailed(PairingResult result) override;

    private:
        SharingClientAgent& m_agent;
    };

    class PairedConnectionRecorder : public NetworkConnectionListener
    {
    public:
        explicit PairedConnectionRecorder(SharingClientAgent& agent) : m_agent(agent) {}
        void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
        void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;

    private:
        SharingClientAgent& m_agent;
    };

    class PresenceRecorder : public UserPresenceManagerListener
    {
    public:
        explicit PresenceRecorder(SharingClientAgent& agent) : m_agent(agent) {}
        void OnUserPresenceChanged(const ref_ptr<User>& user) override;

    private:
        SharingClientAgent& m_agent;
    };

    void Record(const std::string& text);
    void WatchSession(const std::string& name);
    static std::string UserText(const ref_ptr<User>& user);

    FILE* m_echo;
    std::vector<std::string> m_events;
    EventTexts m_sessionEvents;
    SessionManagerEventRecorder m_sessionManagerEvents;
    std::vector<std::unique_ptr<SessionEventRecorder>> m_sessionRecorders;
    std::set<const Session*> m_watched;
    RoomEventRecorder m_roomEvents;
    TreeListener m_treeListener;
    PairingRecorder m_pairingRecorder;
    PresenceRecorder m_presenceRecorder;
    PairedConnectionRecorder m_pairedRecorder;
    bool m_receiveOnLoss = false;
    bool m_receiveAgain = false;
    ref_ptr<SharingManager> m_manager;
};

} // namespace Test
} // namespace Korvix
