/*
 * Chooses the rule for a pair of concurrent operations by looking up their two types in a table,
 * and applies it. The constructor fills the table once; mirrored pairs mostly reuse one rule
 * through InverseTransform, which swaps the operands and then swaps the results back. Transform
 * only reads the table, and a slot left empty means that both operations pass unchanged. The
 * shared fallback for irreconcilable pairs is also defined here.
 */
#include "Private/Sync/TransformManager.h"

#include "Private/Sync/TransformArray.h"
#include "Private/Sync/TransformElement.h"
#include "Private/Sync/TransformReplace.h"
#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{
namespace Sync
{

// Reports an error but does not stop the sync: the caller gets the same two objects back, as it
// would for unrelated operations.
TransformedPair TransformRules::LeaveUnresolved(const ref_ptr<Operation const>& localOp,
                                                const ref_ptr<Operation const>& remoteOp)
{
    KVX_LOG_ERROR("Concurrent operations cannot be reconciled; both pass unchanged. Local: %s. Remote: %s",
                  localOp->GetOpDescription().c_str(), remoteOp->GetOpDescription().c_str());
    return TransformedPair(localOp, remoteOp);
}

TransformManager::TransformManager()
{
    using Op = Operation;
    // The first type is the local one, the second the remote one. The order must match the operand
    // order that the rule asserts.
    Register(Op::Create, Op::Create, new CreateCreateTransform());
    Register(Op::Create, Op::Modify, new CreateModifyTransform());
    Register(Op::Create, Op::Delete, new CreateDeleteTransform());
    Register(Op::Modify, Op::Modify, new ModifyModifyTransform());
    Register(Op::Modify, Op::Delete, new ModifyDeleteTransform());
    Register(Op::Delete, Op::Create, new DeleteCreateTransform());
    Register(Op::Delete, Op::Modify, new DeleteModifyTransform());
    Register(Op::Delete, Op::Delete, new DeleteDeleteTransform());
    Register(Op::Delete, Op::Update, new DeleteModifyTransform());
    Register(Op::Delete, Op::Insert, new DeleteModifyTransform());
    Register(Op::Delete, Op::Remove, new DeleteModifyTransform());
    // ModifyDeleteTransform cannot serve these pairs, since it asserts a local Modify. The inverse
    // passes the remote Delete as the local operand, which is all that DeleteModifyTransform
    // asserts.
    Register(Op::Update, Op::Delete, new InverseTransform<DeleteModifyTransform>());
    Register(Op::Insert, Op::Delete, new InverseTransform<DeleteModifyTransform>());
    Register(Op::Remove, Op::Delete, new InverseTransform<DeleteModifyTransform>());
    Register(Op::Replace, Op::Create, new ReplaceCreateTransform());
    Register(Op::Replace, Op::Modify, new ReplaceModifyTransform());
    Register(Op::Replace, Op::Delete, new ReplaceDeleteTransform());
    // The swap also decides ties: a local Create and a remote Replace of one GUID, both at level
    // 1, give the inner result (Replace, Noop), returned as (Noop, Replace). The Replace thus wins
    // a tie from either side.
    Register(Op::Create, Op::Replace, new InverseTransform<ReplaceCreateTransform>());
    Register(Op::Modify, Op::Replace, new InverseTransform<ReplaceModifyTransform>());
    Register(Op::Delete, Op::Replace, new InverseTransform<ReplaceDeleteTransform>());
    Register(Op::Replace, Op::Replace, new ReplaceReplaceTransform());
    Register(Op::Update, Op::Update, new UpdateUpdateTransform());
    Register(Op::Update, Op::Insert, new UpdateInsertTransform());
    Register(Op::Update, Op::Remove, new UpdateRemoveTransform());
    Register(Op::Insert, Op::Insert, new InsertInsertTransform());
    Register(Op::Insert, Op::Update, new InverseTransform<UpdateInsertTransform>());
    Register(Op::Insert, Op::Remove, new InsertRemoveTransform());
    Register(Op::Remove, Op::Remove, new RemoveRemoveTransform());
    Register(Op::Remove, Op::Update, new InverseTransform<UpdateRemoveTransform>());
    // A local Remove at 4 against a remote Insert at 4 becomes a Remove at 5, while the Insert
    // stays.
    Register(Op::Remove, Op::Insert, new InverseTransform<InsertRemoveTransform>());

    // A Replace makes a new element in place of the old one, so an index operation on the
    // replaced array (or on one under the replaced element) would land on the wrong
    // element or outside it: it is voided, as against a Delete.
    Register(Op::Replace, Op::Insert, new ReplaceModifyTransform());
    Register(Op::Replace, Op::Update, new ReplaceModifyTransform());
    Register(Op::Replace, Op::Remove, new ReplaceModifyTransform());
    // The Replace must be the rule's local operand, so the mirrored pairs need the inverse.
    Register(Op::Insert, Op::Replace, new InverseTransform<ReplaceModifyTransform>());
    Register(Op::Update, Op::Replace, new InverseTransform<ReplaceModifyTransform>());
    Register(Op::Remove, Op::Replace, new InverseTransform<ReplaceModifyTransform>());
}

void TransformManager::Register(Operation::Type localType, Operation::Type remoteType, OpTransform* transform)
{
    // A pair may be registered only once; a second entry would silently displace the first rule.
    KVX_ASSERT(!m_table[localType][remoteType]);
    // The slot's ref_ptr takes over the newly allocated rule, so callers must not delete it.
    m_table[localType][remoteType] = transform;
}

TransformedPair TransformManager::Transform(const ref_ptr<Operation const>& localOp,
                                            const ref_ptr<Operation const>& remoteOp) const
{
    // Both types index the table directly and must be below kTypeCount.
    const OpTransform* transform = m_table[localOp->GetType()][remoteOp->GetType()].get();
    // Create against Insert, for example, has no rule and comes back unchanged, without a log
    // entry.
    if (transform == nullptr)
    {
        return TransformedPair(localOp, remoteOp);
    }
    return transform->Apply(localOp, remoteOp);
}

} // namespace Sync
} // namespace Korvix
