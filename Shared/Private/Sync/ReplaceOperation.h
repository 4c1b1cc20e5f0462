#pragma once

#include "Private/Sync/CreateOperation.h"

namespace Korvix
{
namespace Sync
{

// Deletes an element and creates it anew under the same GUID, with another type or value
// and nothing under it. Only transforms make Replaces: the winner of two creations of one
// GUID takes the place of the element the other side made.
class ReplaceOperation : public NewElementOperation
{
public:
    explicit ReplaceOperation(AuthorityLevel level);
    // The Create's element, level and hierarchy.
    explicit ReplaceOperation(const ref_ptr<CreateOperation const>& create);
    // Same type, level, hierarchy and body; nothing that Apply recorded.
    ReplaceOperation(const ReplaceOperation& other);

    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;

private:
    ref_ptr<Element> m_deletedElement;
};

} // namespace Sync
} // namespace Korvix
