#pragma once

#include <cstdint>

namespace Korvix
{

// The outcome of a pairing request: what BeginPairing returns and what a PairingListener
// is told. Passed as a 32-bit integer.
struct PairingResultScope
{
    enum PairingResult : int32_t
    {
        Success = 0,             // paired; also BeginPairing's answer when it took the request
        Cancelled = 1,           // CancelPairing ended a started pairing
        CannotListen = 2,        // no way to accept connections on the maker's port
        CannotConnect = 3,       // no connection could be opened to an address of the maker
        AlreadyPairing = 4,      // a pairing runs, or the paired connection is connected
        AllHandshakesFailed = 5, // the last pending pairing handshake failed
        NoAddresses = 6,         // a connecting maker gave no address
    };
};
typedef PairingResultScope::PairingResult PairingResult;

} // namespace Korvix
