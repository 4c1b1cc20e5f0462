/*
 * Gives an acknowledgement its empty behaviour: applying and reading succeed without doing
 * anything, nothing is written or notified, and the target is kInvalidXGuid because no element is
 * concerned.
 */
#include "Private/Sync/AckOperation.h"

namespace Korvix
{
namespace Sync
{

AckOperation::AckOperation(AuthorityLevel level)
    : Operation(Operation::Ack, level)
{
}

long long AckOperation::GetTargetGuid() const
{
    return kInvalidXGuid;
}

bool AckOperation::Apply(const ref_ptr<SyncContext>&)
{
    return true;
}

void AckOperation::Serialize(const ref_ptr<NetworkOutMessage>&) const
{
}

bool AckOperation::Deserialize(NetworkInMessage&)
{
    return true;
}

void AckOperation::Notify(const ref_ptr<SyncContext>&) const
{
}

std::string AckOperation::GetOpDescription() const
{
    return GetTypeName();
}

} // namespace Sync
} // namespace Korvix
