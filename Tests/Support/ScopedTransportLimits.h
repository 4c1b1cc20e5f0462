#pragma once

// Sets the reliable-UDP layer's per-connection bounds for one test, so that a test can
// reach them without sending 64 MiB, and restores the production bounds at the end of
// its scope.

#include "Private/Transport/ReliableUdp/RakPeerInterface.h"

namespace Korvix
{
namespace Test
{

class ScopedTransportLimits
{
public:
    explicit ScopedTransportLimits(const RakNet::RakPeerInterface::Limits& limits)
    {
        RakNet::RakPeerInterface::SetLimitsForTesting(limits);
    }
    ~ScopedTransportLimits()
    {
        RakNet::RakPeerInterface::SetLimitsForTesting(RakNet::RakPeerInterface::kDefaultLimits);
    }

    ScopedTransportLimits(const ScopedTransportLimits&) = delete;
    ScopedTransportLimits& operator=(const ScopedTransportLimits&) = delete;
};

} // namespace Test
} // namespace Korvix
