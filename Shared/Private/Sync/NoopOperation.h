#pragma once

#include "Private/Sync/Operation.h"

namespace Korvix
{
namespace Sync
{

// An operation that a transform has voided. The transforms hand out one shared instance
// for every voided operation; an empty Noop of the factory exists only to be read.
class NoopOperation : public Operation
{
public:
    explicit NoopOperation(AuthorityLevel level);

    // The one shared Noop, with the unassigned authority level. It lives for the whole
    // process and is not reference counted, so any thread may take and drop references.
    static const ref_ptr<NoopOperation>& Instance();

    long long GetTargetGuid() const override;
    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    std::string GetOpDescription() const override;

private:
    static const ref_ptr<NoopOperation>& m_sInstance;
};

} // namespace Sync
} // namespace Korvix
