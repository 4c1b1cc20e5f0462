#pragma once

#include <vector>

#include "Private/Sync/ArrayIndexOperation.h"

namespace Korvix
{
namespace Sync
{

// Inserts a value into an array element, before the index (0 to the count).
class InsertOperation : public ArrayValueOperation
{
public:
    explicit InsertOperation(AuthorityLevel level);
    // The array must be in the tree and have a parent.
    InsertOperation(long long guid, int index, XValue value, AuthorityLevel level, const ref_ptr<SyncContext>& context);
    InsertOperation(long long guid, int index, XValue value, AuthorityLevel level, const std::vector<long long>& hierarchy);

    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
};

} // namespace Sync
} // namespace Korvix
