#pragma once

#include <string>

#include "Private/Sync/Operation.h"

namespace Korvix
{

class Element;

namespace Sync
{

// Deletes an element with everything under it.
class DeleteOperation : public Operation
{
public:
    explicit DeleteOperation(AuthorityLevel level);
    // Carries the context's own authority level and the parent's hierarchy.
    DeleteOperation(long long guid, long long parentGuid, const ref_ptr<SyncContext>& context);
    // Same type, level, hierarchy and GUID; nothing that Apply recorded.
    DeleteOperation(const DeleteOperation& other);

    long long GetTargetGuid() const override;
    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    std::string GetOpDescription() const override;

private:
    long long m_guid;
    ref_ptr<Element> m_deletedElement;
};

} // namespace Sync
} // namespace Korvix
