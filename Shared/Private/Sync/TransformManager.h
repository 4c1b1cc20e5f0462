#pragma once

#include "Private/Sync/Operation.h"
#include "Private/Sync/Transform.h"

namespace Korvix
{
namespace Sync
{

// The fixed table that maps a (local type, remote type) pair to the rule reconciling it.
// A pair without a rule leaves both operations unchanged. Each table owns its own
// transform objects; it is filled by the constructor and read-only afterwards.
class TransformManager
{
public:
    TransformManager();

    TransformManager(const TransformManager&) = delete;
    TransformManager& operator=(const TransformManager&) = delete;

    TransformedPair Transform(const ref_ptr<Operation const>& localOp,
                              const ref_ptr<Operation const>& remoteOp) const;

private:
    void Register(Operation::Type localType, Operation::Type remoteType, OpTransform* transform);

    // Indexed by the two type bytes: one lookup, no search.
    ref_ptr<OpTransform> m_table[Operation::kTypeCount][Operation::kTypeCount];
};

} // namespace Sync
} // namespace Korvix
