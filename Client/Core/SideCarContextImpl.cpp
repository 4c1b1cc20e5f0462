/*
 * Keeps the reference received at construction and gives out that same connection on every
 * request.
 */
#include "Client/Core/SideCarContextImpl.h"

namespace Korvix
{

KVX_REFLECTION_DEFINE(SideCarContext, Reflection::KvxObject);
KVX_REFLECTION_DEFINE(SideCarContextImpl, SideCarContext);

SideCarContextImpl::SideCarContextImpl(const ref_ptr<NetworkConnection>& pairedConnection)
    : m_pairedConnection(pairedConnection)
{
}

SideCarContextImpl::~SideCarContextImpl()
{
}

ref_ptr<NetworkConnection> SideCarContextImpl::GetVantroConnection()
{
    // Returned by value, so the caller's own reference can outlast this context.
    return m_pairedConnection;
}

} // namespace Korvix
