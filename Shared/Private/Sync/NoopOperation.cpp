#include "Private/Sync/NoopOperation.h"

namespace Korvix
{
namespace Sync
{

NoopOperation::NoopOperation(AuthorityLevel level)
    : Operation(Operation::Noop, level)
{
}

const ref_ptr<NoopOperation>& NoopOperation::Instance()
{
    // Built on first use (thread-safe), so that static initialisers elsewhere may use it
    // too; never released.
    static const ref_ptr<NoopOperation> s_instance = [] {
        NoopOperation* noop = new NoopOperation(AuthorityLevel::Unassigned);
        noop->MarkProcessLifetime();
        return ref_ptr<NoopOperation>(noop);
    }();
    return s_instance;
}

// Made at start-up, before any sync context exists.
const ref_ptr<NoopOperation>& NoopOperation::m_sInstance = NoopOperation::Instance();

long long NoopOperation::GetTargetGuid() const
{
    return kInvalidXGuid;
}

bool NoopOperation::Apply(const ref_ptr<SyncContext>&)
{
    return true;
}

void NoopOperation::Serialize(const ref_ptr<NetworkOutMessage>&) const
{
}

bool NoopOperation::Deserialize(NetworkInMessage&)
{
    return true;
}

void NoopOperation::Notify(const ref_ptr<SyncContext>&) const
{
}

std::string NoopOperation::GetOpDescription() const
{
    return GetTypeName();
}

} // namespace Sync
} // namespace Korvix
