#pragma once

#include <string>
#include <vector>

#include "Private/Sync/Operation.h"
#include "Public/XValue.h"

namespace Korvix
{
namespace Sync
{

// Inserts a value into an array element, before the index (0 to the count).
class InsertOperation : public Operation
{
public:
    explicit InsertOperation(AuthorityLevel level);
    // The array must be in the tree and have a parent.
    InsertOperation(long long guid, int index, XValue value, AuthorityLevel level, const ref_ptr<SyncContext>& context);
    InsertOperation(long long guid, int index, XValue value, AuthorityLevel level, const std::vector<long long>& hierarchy);

    long long GetTargetGuid() const override;
    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    std::string GetOpDescription() const override;

    int GetIndex() const { return m_index; }
    const XValue& GetValue() const { return m_value; }

private:
    long long m_guid;
    int m_index;
    XValue m_value;
};

} // namespace Sync
} // namespace Korvix
