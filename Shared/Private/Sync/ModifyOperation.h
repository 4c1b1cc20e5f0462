#pragma once

#include <string>
#include <vector>

#include "Private/Sync/Operation.h"
#include "Public/XValue.h"

namespace Korvix
{
namespace Sync
{

class CreateOperation;

// Sets the value of an element: a primitive's value, or an object element's object type.
class ModifyOperation : public Operation
{
public:
    explicit ModifyOperation(AuthorityLevel level);
    // The element must be in the tree and have a parent.
    ModifyOperation(long long guid, XValue value, AuthorityLevel level, const ref_ptr<SyncContext>& context);
    ModifyOperation(long long guid, XValue value, AuthorityLevel level, const std::vector<long long>& hierarchy);
    // The Create's GUID, value, level and hierarchy.
    explicit ModifyOperation(const ref_ptr<CreateOperation const>& create);
    ModifyOperation(const ModifyOperation& other);

    long long GetTargetGuid() const override;
    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    std::string GetOpDescription() const override;

    const XValue& GetValue() const { return m_value; }

private:
    long long m_guid;
    XValue m_value;
};

} // namespace Sync
} // namespace Korvix
