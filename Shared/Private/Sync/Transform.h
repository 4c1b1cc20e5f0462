#pragma once

// The step that reconciles two concurrent operations: a local one that the peer has not
// yet acknowledged and a remote one that the peer sent. Each side comes back unchanged
// (the very same object), voided (the shared Noop) or as a new operation.

#include "Private/Sync/NoopOperation.h"
#include "Private/Sync/Operation.h"
#include "Public/RefCounted.h"

namespace Korvix
{
namespace Sync
{

struct TransformedPair
{
    TransformedPair(const ref_ptr<Operation const>& local, const ref_ptr<Operation const>& remote)
        : localOp(local)
        , remoteOp(remote)
    {
    }

    ref_ptr<Operation const> localOp;
    ref_ptr<Operation const> remoteOp;
};

// A stateless rule for one pair of operation types; the operands are always
// (local, remote) and must have the types under which the rule is registered.
class OpTransform : public RefCounted
{
public:
    virtual ~OpTransform() {}
    virtual TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                                  const ref_ptr<Operation const>& remoteOp) const = 0;
};

// Serves the mirrored pair of types with the rule of T: the remote operation is T's local
// operand and the local one T's remote operand. Where T lets its local operand win a tie,
// the inverse therefore lets the remote operation win.
template <typename T>
class InverseTransform : public OpTransform
{
public:
    InverseTransform()
        : m_transform(new T())
    {
    }

    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override
    {
        TransformedPair inner = m_transform->Apply(remoteOp, localOp);
        return TransformedPair(inner.remoteOp, inner.localOp);
    }

private:
    ref_ptr<OpTransform> m_transform;
};

// Helpers shared by the rules.
namespace TransformRules
{

// What a rule gives for a voided side.
inline ref_ptr<Operation const> Noop()
{
    return NoopOperation::Instance();
}

// The lower authority level wins; the local operation wins a tie.
inline bool RemoteWins(const ref_ptr<Operation const>& localOp, const ref_ptr<Operation const>& remoteOp)
{
    return remoteOp->GetAuthorityLevel() < localOp->GetAuthorityLevel();
}

// For pairs that two participants following the protocol cannot produce (for example a
// Create and a Modify of one GUID): logs them and lets both pass unchanged. Applying the
// remote operation then fails its own checks when it does not fit the tree.
TransformedPair LeaveUnresolved(const ref_ptr<Operation const>& localOp, const ref_ptr<Operation const>& remoteOp);

// An index moved by one place, held at the ends of the int range: only a peer that
// breaks the protocol sends such indices, and the moved operation stays out of range.
inline int MoveIndex(int index, int delta)
{
    const long long moved = static_cast<long long>(index) + delta;
    if (moved > 2147483647LL)
    {
        return 2147483647;
    }
    if (moved < -2147483647LL - 1)
    {
        return -2147483647 - 1;
    }
    return static_cast<int>(moved);
}

} // namespace TransformRules

} // namespace Sync
} // namespace Korvix
