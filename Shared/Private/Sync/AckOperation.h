#pragma once

#include "Private/Sync/Operation.h"

namespace Korvix
{
namespace Sync
{

// Acknowledges, through the counters that travel with it, what the sender has received;
// it changes nothing in the tree and has an empty body.
class AckOperation : public Operation
{
public:
    explicit AckOperation(AuthorityLevel level);

    long long GetTargetGuid() const override;
    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    std::string GetOpDescription() const override;
};

} // namespace Sync
} // namespace Korvix
