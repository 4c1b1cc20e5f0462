#pragma once

#include <string>
#include <vector>

#include "Private/Sync/ArrayIndexOperation.h"

namespace Korvix
{
namespace Sync
{

// Removes the value at one index (0 to the count - 1) of an array element. The removed
// value is read by Apply, for Notify; it is never sent.
class RemoveOperation : public ArrayIndexOperation
{
public:
    explicit RemoveOperation(AuthorityLevel level);
    // The array must be in the tree and have a parent.
    RemoveOperation(long long guid, int index, AuthorityLevel level, const ref_ptr<SyncContext>& context);
    RemoveOperation(long long guid, int index, AuthorityLevel level, const std::vector<long long>& hierarchy);

    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    std::string GetOpDescription() const override;

    // Empty until Apply has removed the value.
    const XValue& GetRemovedValue() const { return m_removedValue; }

private:
    XValue m_removedValue;
};

} // namespace Sync
} // namespace Korvix
