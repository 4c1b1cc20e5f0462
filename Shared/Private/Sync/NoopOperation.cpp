#include "Private/Sync/NoopOperation.h"

namespace Korvix
{
namespace Sync
{

NoopOperation::NoopOperation(AuthorityLevel level)
    : EmptyOperation(Operation::Noop, level)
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

} // namespace Sync
} // namespace Korvix
