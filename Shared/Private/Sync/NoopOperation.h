#pragma once

#include "Private/Sync/EmptyOperation.h"

namespace Korvix
{
namespace Sync
{

// An operation that a transform has voided. The transforms hand out one shared instance
// for every voided operation; an empty Noop of the factory exists only to be read.
class NoopOperation : public EmptyOperation
{
public:
    explicit NoopOperation(AuthorityLevel level);

    // The one shared Noop, with the unassigned authority level. It lives for the whole
    // process and is not reference counted, so any thread may take and drop references.
    static const ref_ptr<NoopOperation>& Instance();

private:
    static const ref_ptr<NoopOperation>& m_sInstance;
};

} // namespace Sync
} // namespace Korvix
