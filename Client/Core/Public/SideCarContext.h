#pragma once

#include "Public/NetworkConnection.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"

namespace Korvix
{

// What the client offers each side-car plug-in: the connection to the paired device.
class SideCarContext : public AtomicRefCounted, public Reflection::KvxObject
{
public:
    KVX_REFLECTION_DECLARE(SideCarContext)

    virtual ~SideCarContext() {}

    // The paired connection (it has no socket until a device is paired).
    virtual ref_ptr<NetworkConnection> GetVantroConnection() = 0;
};

} // namespace Korvix
