#pragma once

#include "Public/NetworkConnection.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// Works on the connections of one session: the session hands it each connection that
// joins and takes it away again when it leaves.
class XSessionProcessor : public RefCounted
{
public:
    virtual ~XSessionProcessor() {}

    virtual void AddConnection(const ref_ptr<NetworkConnection>& connection) = 0;
    virtual void RemoveConnection(const ref_ptr<NetworkConnection>& connection) = 0;
};

} // namespace Korvix
