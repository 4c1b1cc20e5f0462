#pragma once

#include "Public/PairingResult.h"
#include "Public/Listener.h"

namespace Korvix
{

// Hears how a pairing request ended. Registered for one request by BeginPairing; a
// listener destroyed before the end is simply not called. Host thread only.
class PairingListener : public Listener
{
public:
    ~PairingListener() override {}

    // The paired connection is connected; on a secondary the local user already carries
    // the primary's identity.
    virtual void PairingConnectionSucceeded() {}
    // Every other ending, with its code (never Success).
    virtual void PairingConnectionFailed(PairingResult result) {}
};

} // namespace Korvix
