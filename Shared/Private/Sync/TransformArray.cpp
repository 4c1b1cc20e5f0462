/*
 * Adjusts two concurrent index operations on one array so that each still hits its intended
 * element after the other has been applied. Each rule asserts the operand types, passes operations
 * on different arrays through untouched and then compares indexes: an insert shifts the other
 * operation up by one, a removal shifts it down. A voided side becomes the shared Noop, a shifted
 * side a new operation, and an unaffected side stays the very object passed in. The rules keep no
 * state, so the answer depends on the two operands alone.
 */
#include "Private/Sync/TransformArray.h"

#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/UpdateOperation.h"
#include "Public/Assert.h"

namespace Korvix
{
namespace Sync
{

using namespace TransformRules;

namespace
{

const UpdateOperation& AsUpdate(const ref_ptr<Operation const>& op)
{
    // The cast is unchecked, so callers assert the type first. The reference is valid only while a
    // ref_ptr keeps the operation alive.
    return *static_cast<const UpdateOperation*>(op.get());
}

const InsertOperation& AsInsert(const ref_ptr<Operation const>& op)
{
    return *static_cast<const InsertOperation*>(op.get());
}

const RemoveOperation& AsRemove(const ref_ptr<Operation const>& op)
{
    return *static_cast<const RemoveOperation*>(op.get());
}

ref_ptr<Operation const> MovedUpdate(const UpdateOperation& op, int delta)
{
    // Operations are held as const, so a shift builds a new one. Authority level and hierarchy are
    // carried over for any rule that compares them again.
    return new UpdateOperation(op.GetTargetGuid(), MoveIndex(op.GetIndex(), delta), op.GetValue(),
                               op.GetAuthorityLevel(), op.GetHierarchy());
}

ref_ptr<Operation const> MovedInsert(const InsertOperation& op, int delta)
{
    return new InsertOperation(op.GetTargetGuid(), MoveIndex(op.GetIndex(), delta), op.GetValue(),
                               op.GetAuthorityLevel(), op.GetHierarchy());
}

ref_ptr<Operation const> MovedRemove(const RemoveOperation& op, int delta)
{
    return new RemoveOperation(op.GetTargetGuid(), MoveIndex(op.GetIndex(), delta), op.GetAuthorityLevel(),
                               op.GetHierarchy());
}

} // namespace

TransformedPair UpdateUpdateTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Update && remoteOp->GetType() == Operation::Update);
    if (localOp->GetTargetGuid() != remoteOp->GetTargetGuid())
    {
        return TransformedPair(localOp, remoteOp);
    }
    const UpdateOperation& local = AsUpdate(localOp);
    const UpdateOperation& remote = AsUpdate(remoteOp);
    // Value types are compared before indexes, so two updates with different value types are
    // logged even when they address different elements.
    if (local.GetValue().GetType() != remote.GetValue().GetType())
    {
        return LeaveUnresolved(localOp, remoteOp);
    }
    if (local.GetIndex() != remote.GetIndex())
    {
        return TransformedPair(localOp, remoteOp);
    }
    if (local.GetValue() == remote.GetValue())
    {
        return TransformedPair(Noop(), Noop());
    }
    // With local level 2 and remote level 1 the remote update stays and the local one is voided;
    // with equal levels the local one stays.
    return RemoteWins(localOp, remoteOp) ? TransformedPair(Noop(), remoteOp) : TransformedPair(localOp, Noop());
}

TransformedPair UpdateInsertTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Update && remoteOp->GetType() == Operation::Insert);
    const UpdateOperation& local = AsUpdate(localOp);
    // An insert pushes up everything from its own index on, so an equal index moves too: an Update
    // at 2 against an Insert at 2 becomes an Update at 3.
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid() && local.GetIndex() >= AsInsert(remoteOp).GetIndex())
    {
        return TransformedPair(MovedUpdate(local, +1), remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair UpdateRemoveTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Update && remoteOp->GetType() == Operation::Remove);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid())
    {
        const UpdateOperation& local = AsUpdate(localOp);
        const int removed = AsRemove(remoteOp).GetIndex();
        if (removed < local.GetIndex())
        {
            return TransformedPair(MovedUpdate(local, -1), remoteOp);
        }
        // The updated element is gone, so the update is dropped whatever the authority levels;
        // kept, it would overwrite the element that moved into this index.
        if (removed == local.GetIndex())
        {
            return TransformedPair(Noop(), remoteOp);
        }
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair InsertInsertTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Insert && remoteOp->GetType() == Operation::Insert);
    if (localOp->GetTargetGuid() != remoteOp->GetTargetGuid())
    {
        return TransformedPair(localOp, remoteOp);
    }
    const InsertOperation& local = AsInsert(localOp);
    const InsertOperation& remote = AsInsert(remoteOp);
    // The insert that keeps its index is the one before the other; at one index that is
    // the lower authority level, the local one on a tie. Values are not compared: two
    // equal inserts both take effect.
    const bool localFirst = local.GetIndex() < remote.GetIndex() ||
                            (local.GetIndex() == remote.GetIndex() && !RemoteWins(localOp, remoteOp));
    // Inserts at 1 and 3 become 1 and 4. Two at 2 with equal levels leave the local one at 2 and
    // move the remote one to 3.
    return localFirst ? TransformedPair(localOp, MovedInsert(remote, +1))
                      : TransformedPair(MovedInsert(local, +1), remoteOp);
}

TransformedPair InsertRemoveTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Insert && remoteOp->GetType() == Operation::Remove);
    if (localOp->GetTargetGuid() != remoteOp->GetTargetGuid())
    {
        return TransformedPair(localOp, remoteOp);
    }
    const InsertOperation& local = AsInsert(localOp);
    const RemoveOperation& remote = AsRemove(remoteOp);
    if (remote.GetIndex() < local.GetIndex())
    {
        return TransformedPair(MovedInsert(local, -1), remoteOp);
    }
    // Equal indexes come here too: an insert at 4 pushes the element to be removed to 5, and the
    // Remove follows it. Left at 4, it would take out the newly inserted element.
    return TransformedPair(localOp, MovedRemove(remote, +1));
}

TransformedPair RemoveRemoveTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Remove && remoteOp->GetType() == Operation::Remove);
    if (localOp->GetTargetGuid() != remoteOp->GetTargetGuid())
    {
        return TransformedPair(localOp, remoteOp);
    }
    const RemoveOperation& local = AsRemove(localOp);
    const RemoveOperation& remote = AsRemove(remoteOp);
    // Removes at 4 and 1 become 3 and 1: the array has closed up by one place below the higher
    // index.
    if (remote.GetIndex() < local.GetIndex())
    {
        return TransformedPair(MovedRemove(local, -1), remoteOp);
    }
    if (local.GetIndex() < remote.GetIndex())
    {
        return TransformedPair(localOp, MovedRemove(remote, -1));
    }
    // Both sides removed the same element; a second removal would take out the neighbour that
    // moved into its index.
    return TransformedPair(Noop(), Noop());
}

} // namespace Sync
} // namespace Korvix
