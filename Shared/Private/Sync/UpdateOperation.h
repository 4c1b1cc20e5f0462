#pragma once

#include <vector>

#include "Private/Sync/ArrayIndexOperation.h"

namespace Korvix
{
namespace Sync
{

// Sets the value at one index (0 to the count - 1) of an array element.
class UpdateOperation : public ArrayValueOperation
{
public:
    explicit UpdateOperation(AuthorityLevel level);
    // The array must be in the tree and have a parent.
    UpdateOperation(long long guid, int index, XValue value, AuthorityLevel level, const ref_ptr<SyncContext>& context);
    UpdateOperation(long long guid, int index, XValue value, AuthorityLevel level, const std::vector<long long>& hierarchy);

    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
};

} // namespace Sync
} // namespace Korvix
