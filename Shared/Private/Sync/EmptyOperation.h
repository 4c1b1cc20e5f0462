#pragma once

#include "Private/Sync/Operation.h"

namespace Korvix
{
namespace Sync
{

// An operation that targets no element, changes nothing in the tree, tells nobody and
// has an empty body: what Ack and Noop share. Only the type byte and the counters that
// travel with every operation tell them apart.
class EmptyOperation : public Operation
{
public:
    long long GetTargetGuid() const override;
    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    std::string GetOpDescription() const override;

protected:
    EmptyOperation(Type type, AuthorityLevel level) : Operation(type, level) {}
};

} // namespace Sync
} // namespace Korvix
