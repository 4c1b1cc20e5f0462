#pragma once

#include <chrono>
#include <map>
#include <string>

#include "Private/Transport/Peer.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Public/DiscoveryClient.h"
#include "Public/ListenerList.h"

namespace Korvix
{

// The discovery client over a reliable-UDP peer of its own, driven by Update (the peer
// has no thread that cycles it). Answers are taken only while the window of the latest
// Ping is open, and at most kMaxSystems systems are kept: neither a late answer nor a
// flood of made-up ones can grow the list without bound.
class DiscoveryClientImpl : public DiscoveryClient
{
public:
    static constexpr unsigned short kLocalPort = 20604;
    static constexpr unsigned short kPingPort = 20605;
    static const char* const kBroadcastAddress;
    // A system that has not answered the latest ping by then is lost.
    static constexpr int kAnswerWindowMS = 800;
    static constexpr size_t kMaxSystems = 256;
    // The whole answer: [28][4-byte time][128-byte name][role].
    static constexpr unsigned int kAnswerSize = 134;

    // Pings kBroadcastAddress:kPingPort from kLocalPort.
    DiscoveryClientImpl();
    // Pings `pingAddress`:`pingPort` from `localPort`: for tests on a machine without a
    // broadcast route.
    DiscoveryClientImpl(const std::string& pingAddress, unsigned short pingPort, unsigned short localPort);
    ~DiscoveryClientImpl() override;

    DiscoveryClientImpl(const DiscoveryClientImpl&) = delete;
    DiscoveryClientImpl& operator=(const DiscoveryClientImpl&) = delete;

    void Ping() override;
    unsigned int GetDiscoveredCount() const override;
    ref_ptr<DiscoveredSystem> GetDiscoveredSystem(unsigned int index) const override;
    void Update() override;
    void AddListener(DiscoveryClientListener* listener) override;
    void RemoveListener(DiscoveryClientListener* listener) override;

    bool IsStarted() const { return m_started; }
    // From a Ping until the Update that checks for lost systems.
    bool IsAnswerWindowOpen() const { return !m_lossCheckDone; }
    // Answers passed over so far: of another length, or outside a ping's window.
    unsigned int GetIgnoredAnswerCount() const { return m_ignoredAnswers; }

private:
    struct RemoteClient
    {
        ref_ptr<DiscoveredSystem> m_system;
        bool m_answered;
    };

    typedef std::chrono::steady_clock Clock;

    void HandleAnswer(const unsigned char* data, unsigned int length, const std::string& address);

    RakNet::BitStream m_updateStream;
    // Keyed by the host name followed by the role byte, in byte-wise order.
    std::map<std::string, RemoteClient> m_systems;
    ref_ptr<ListenerList<DiscoveryClientListener>> m_listeners;
    ref_ptr_proxy<Peer> m_peer;
    Clock::time_point m_lastPingTime;
    bool m_lossCheckDone;
    bool m_started;
    bool m_overflowReported;
    unsigned int m_ignoredAnswers;
    std::string m_pingAddress;
    unsigned short m_pingPort;
};

} // namespace Korvix
