/*
 * Reconciles concurrent operations on whole elements by comparing their target GUIDs and, where
 * one side deletes, their ancestry. A deletion beats a change or creation beneath it without
 * regard to authority level, while two competing creations or modifications of one element are
 * settled by level, the local side winning a tie. Pairs on unrelated elements return the same two
 * objects, and combinations that make no sense between two trees in step go to LeaveUnresolved.
 * The order of tests inside a rule matters, since the last return assumes the elements are
 * unrelated.
 */
#include "Private/Sync/TransformElement.h"

#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Public/Assert.h"

namespace Korvix
{
namespace Sync
{

using namespace TransformRules;

namespace
{

ref_ptr<CreateOperation const> AsCreate(const ref_ptr<Operation const>& op)
{
    // Returns a ref_ptr and not a reference because the Replace and Modify constructors used below
    // take the creation as one. The cast is unchecked; the caller asserts the type.
    return ref_ptr<CreateOperation const>(static_cast<const CreateOperation*>(op.get()));
}

const ModifyOperation& AsModify(const ref_ptr<Operation const>& op)
{
    return *static_cast<const ModifyOperation*>(op.get());
}

} // namespace

TransformedPair CreateCreateTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Create && remoteOp->GetType() == Operation::Create);
    if (localOp->GetTargetGuid() != remoteOp->GetTargetGuid())
    {
        return TransformedPair(localOp, remoteOp);
    }

    const ref_ptr<CreateOperation const> local = AsCreate(localOp);
    const ref_ptr<CreateOperation const> remote = AsCreate(remoteOp);
    const bool remoteWins = RemoteWins(localOp, remoteOp);
    // Only element type and value decide whether two creations agree; other differences between
    // them are not looked at.
    const bool sameValue = local->GetValue() == remote->GetValue();

    // Different kinds of element: the winner's element takes the place of the other.
    if (local->GetElementType() != remote->GetElementType() ||
        (local->GetElementType() == ElementType::ObjectType && !sameValue))
    {
        // The losing side already has an element under this GUID, so the winner cannot go through
        // as a Create. With local level 1 and remote level 0, the local side is voided and the
        // remote Create becomes a Replace. Two objects with different values also come here,
        // although their element type is the same.
        return remoteWins ? TransformedPair(Noop(), new ReplaceOperation(remote))
                          : TransformedPair(new ReplaceOperation(local), Noop());
    }
    if (sameValue)
    {
        return TransformedPair(Noop(), Noop());
    }
    // One element, two values: the winner's value is set over the other.
    return remoteWins ? TransformedPair(Noop(), new ModifyOperation(remote))
                      : TransformedPair(new ModifyOperation(local), Noop());
}

TransformedPair CreateModifyTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Create && remoteOp->GetType() == Operation::Modify);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid())
    {
        // The peer cannot modify an element that it has not yet received, so a shared GUID means
        // that the two trees have diverged.
        return LeaveUnresolved(localOp, remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair CreateDeleteTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Create && remoteOp->GetType() == Operation::Delete);
    // Neither can the peer delete the new element or anything under it before the creation reaches
    // it.
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid() ||
        remoteOp->IsDescendantOf(localOp->GetTargetGuid()))
    {
        return LeaveUnresolved(localOp, remoteOp);
    }
    if (localOp->IsDescendantOf(remoteOp->GetTargetGuid()))
    {
        // The parent chain is gone on the peer, so the creation would have nowhere to attach. The
        // remote deletion still runs here and takes the new element with it.
        return TransformedPair(Noop(), remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair DeleteCreateTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Delete && remoteOp->GetType() == Operation::Create);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid())
    {
        return LeaveUnresolved(localOp, remoteOp);
    }
    // Same outcomes as CreateDeleteTransform with the sides swapped: the creation is dropped here,
    // and the local deletion still goes to the peer.
    if (remoteOp->IsDescendantOf(localOp->GetTargetGuid()))
    {
        return TransformedPair(localOp, Noop());
    }
    if (localOp->IsDescendantOf(remoteOp->GetTargetGuid()))
    {
        return LeaveUnresolved(localOp, remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair DeleteDeleteTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Delete && remoteOp->GetType() == Operation::Delete);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid())
    {
        // Each side has already deleted the element, so a second deletion would find nothing.
        return TransformedPair(Noop(), Noop());
    }
    if (remoteOp->IsDescendantOf(localOp->GetTargetGuid()))
    {
        // The outer deletion covers the inner one. It must survive, as the other side has removed
        // only part of the subtree.
        return TransformedPair(localOp, Noop());
    }
    if (localOp->IsDescendantOf(remoteOp->GetTargetGuid()))
    {
        return TransformedPair(Noop(), remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair DeleteModifyTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    // Only the local type is asserted, because the table also registers this rule for remote
    // Insert, Update and Remove.
    KVX_ASSERT(localOp->GetType() == Operation::Delete);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid() ||
        remoteOp->IsDescendantOf(localOp->GetTargetGuid()))
    {
        return TransformedPair(localOp, Noop());
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair ModifyDeleteTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Modify && remoteOp->GetType() == Operation::Delete);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid() ||
        localOp->IsDescendantOf(remoteOp->GetTargetGuid()))
    {
        return TransformedPair(Noop(), remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair ModifyModifyTransform::Apply(const ref_ptr<Operation const>& localOp,
                                             const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Modify && remoteOp->GetType() == Operation::Modify);
    if (localOp->GetTargetGuid() != remoteOp->GetTargetGuid())
    {
        return TransformedPair(localOp, remoteOp);
    }
    const XValue& localValue = AsModify(localOp).GetValue();
    const XValue& remoteValue = AsModify(remoteOp).GetValue();
    // The types must match before the values compete: a winner of another type would not settle
    // which type the element has.
    if (localValue.GetType() != remoteValue.GetType())
    {
        return LeaveUnresolved(localOp, remoteOp);
    }
    if (localValue == remoteValue)
    {
        return TransformedPair(Noop(), Noop());
    }
    // With levels 3 local and 1 remote the remote value stays; with 1 and 1 the local value stays.
    return RemoteWins(localOp, remoteOp) ? TransformedPair(Noop(), remoteOp) : TransformedPair(localOp, Noop());
}

} // namespace Sync
} // namespace Korvix
