/*
 * Gives operations without content their bodies: applying and reading report success at once,
 * nothing is written or notified, the target is the invalid GUID and the description is just the
 * type name.
 */
#include "Private/Sync/EmptyOperation.h"

namespace Korvix
{
namespace Sync
{

long long EmptyOperation::GetTargetGuid() const
{
    return kInvalidXGuid;
}

bool EmptyOperation::Apply(const ref_ptr<SyncContext>&)
{
    return true;
}

void EmptyOperation::Serialize(const ref_ptr<NetworkOutMessage>&) const
{
}

bool EmptyOperation::Deserialize(NetworkInMessage&)
{
    return true;
}

void EmptyOperation::Notify(const ref_ptr<SyncContext>&) const
{
}

std::string EmptyOperation::GetOpDescription() const
{
    return GetTypeName();
}

} // namespace Sync
} // namespace Korvix
