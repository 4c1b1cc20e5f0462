#pragma once

#include "Public/PairMaker.h"
#include "Public/PairingListener.h"
#include "Public/PairingResult.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"

namespace Korvix
{

// Joins two client processes into a primary and its secondary. One side (the receiver,
// normally the primary) listens; the other (the connector) connects to one or more of
// the receiver's addresses; on every new socket both run the pairing handshake, and the
// first socket whose handshake succeeds becomes the client's paired connection. A pair
// maker says which side this device is, where, and from when on.
//
// Host thread only.
class PairingManager : public AtomicRefCounted, public Reflection::KvxObject
{
public:
    KVX_REFLECTION_DECLARE(PairingManager)

    ~PairingManager() override {}

    // Kept for the binding: false, and nothing to clear.
    virtual bool HasPairingInfo() const = 0;
    virtual void ClearPairingInfo() = 0;
    // Kept for the binding: ignores the listener and returns false.
    virtual bool BeginConnecting(PairingListener* listener) = 0;
    virtual void CancelConnecting() = 0;

    // Starts a pairing request with the maker, reporting its end to the listener (null:
    // no reports). Returns Success when the request was taken; a failure found at once is
    // only returned, the listener does not hear of it. AlreadyPairing while a pairing runs
    // or the paired connection is connected; CannotConnect for a null maker; both change
    // nothing. A receiver's port is opened on the network thread: a port that another
    // program holds is reported to the listener as CannotListen from a later Update.
    virtual PairingResult BeginPairing(const ref_ptr<PairMaker>& maker, PairingListener* listener) = 0;
    // Ends a started pairing (reported as Cancelled); a maker still waiting to become
    // ready keeps waiting.
    virtual void CancelPairing() = 0;
    // Listening or connecting has started.
    virtual bool IsPairing() const = 0;
    // The paired connection is connected.
    virtual bool IsConnected() const = 0;
};

} // namespace Korvix
