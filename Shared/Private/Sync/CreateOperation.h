#pragma once

#include <vector>

#include "Private/Sync/NewElementOperation.h"

namespace Korvix
{
namespace Sync
{

// Creates an element under a parent object element.
class CreateOperation : public NewElementOperation
{
public:
    explicit CreateOperation(AuthorityLevel level);
    // Takes the hierarchy from the tree: the parent and its ancestors.
    CreateOperation(ElementType elementType, const ref_ptr<XString>& name, long long guid, long long parentGuid,
                    int ownerID, XValue value, AuthorityLevel level, const ref_ptr<SyncContext>& context);
    CreateOperation(ElementType elementType, const ref_ptr<XString>& name, long long guid, int ownerID,
                    XValue value, AuthorityLevel level, const std::vector<long long>& hierarchy);
    // Same type, level, hierarchy and body; nothing that Apply recorded.
    CreateOperation(const CreateOperation& other) = default;

    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
};

} // namespace Sync
} // namespace Korvix
