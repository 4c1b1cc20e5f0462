#pragma once

#include "Public/SideCarContext.h"

namespace Korvix
{

// The side-car context of a sharing manager: the paired connection, handed to every
// side-car it loads.
class SideCarContextImpl : public SideCarContext
{
public:
    KVX_REFLECTION_DECLARE(SideCarContextImpl)

    explicit SideCarContextImpl(const ref_ptr<NetworkConnection>& pairedConnection);
    ~SideCarContextImpl() override;

    ref_ptr<NetworkConnection> GetVantroConnection() override;

private:
    ref_ptr<NetworkConnection> m_pairedConnection;
};

} // namespace Korvix
