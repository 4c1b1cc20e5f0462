#pragma once

#include "Public/RefCounted.h"

namespace Korvix
{

// The pairing of a secondary device with a primary one. Pairing is not part of the
// client yet: the sharing manager holds no pairing manager, and GetPairingManager
// answers null until it is built. This declaration is the slot the sharing manager's
// interface names.
class PairingManager : public AtomicRefCounted
{
public:
    virtual ~PairingManager() {}
};

} // namespace Korvix
