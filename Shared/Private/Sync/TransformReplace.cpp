/*
 * Reconciles a local Replace with a concurrent operation on the same element or on one above or
 * below it. A Replace swaps in a new element, so remote work beneath the old one is voided, while
 * a Replace beneath a deleted or replaced element is itself voided. On one GUID the surviving
 * operation may change its kind, to suit what the other side's tree holds by then. Authority
 * levels count only against a Create or another Replace of the same GUID.
 */
#include "Private/Sync/TransformReplace.h"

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

const ReplaceOperation& AsReplace(const ref_ptr<Operation const>& op)
{
    return *static_cast<const ReplaceOperation*>(op.get());
}

// A Replace that meets the Delete of its element becomes the Create of it.
ref_ptr<Operation const> CreateFromReplace(const ReplaceOperation& replace)
{
    return new CreateOperation(replace.GetElementType(), replace.GetName(), replace.GetTargetGuid(),
                               replace.GetOwnerID(), replace.GetValue(), replace.GetAuthorityLevel(),
                               replace.GetHierarchy());
}

ref_ptr<Operation const> ModifyFromReplace(const ReplaceOperation& replace)
{
    // Carries no element type, name or owner, so it fits only where both sides already have an
    // element of the same type.
    return new ModifyOperation(replace.GetTargetGuid(), replace.GetValue(), replace.GetAuthorityLevel(),
                               replace.GetHierarchy());
}

} // namespace

TransformedPair ReplaceCreateTransform::Apply(const ref_ptr<Operation const>& localOp,
                                              const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Replace && remoteOp->GetType() == Operation::Create);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid())
    {
        if (RemoteWins(localOp, remoteOp))
        {
            ref_ptr<CreateOperation const> create(static_cast<const CreateOperation*>(remoteOp.get()));
            // The local Replace has already put an element under this GUID, so the winning Create
            // must replace it and not add a second one.
            return TransformedPair(Noop(), new ReplaceOperation(create));
        }
        return TransformedPair(localOp, Noop());
    }
    if (remoteOp->IsDescendantOf(localOp->GetTargetGuid()))
    {
        return TransformedPair(localOp, Noop());
    }
    if (localOp->IsDescendantOf(remoteOp->GetTargetGuid()))
    {
        // A Replace needs an existing element, yet here its ancestor is only now being created by
        // the peer.
        return LeaveUnresolved(localOp, remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair ReplaceModifyTransform::Apply(const ref_ptr<Operation const>& localOp,
                                              const ref_ptr<Operation const>& remoteOp) const
{
    // The remote type is left open because the table also uses this rule for Insert, Update and
    // Remove.
    KVX_ASSERT(localOp->GetType() == Operation::Replace);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid() ||
        remoteOp->IsDescendantOf(localOp->GetTargetGuid()))
    {
        return TransformedPair(localOp, Noop());
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair ReplaceDeleteTransform::Apply(const ref_ptr<Operation const>& localOp,
                                              const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Replace && remoteOp->GetType() == Operation::Delete);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid())
    {
        // The peer no longer has the element, so a Replace would find nothing there; it is sent as
        // a Create. The remote Delete is voided to keep the replacement here, whatever the
        // authority levels.
        return TransformedPair(CreateFromReplace(AsReplace(localOp)), Noop());
    }
    if (remoteOp->IsDescendantOf(localOp->GetTargetGuid()))
    {
        return TransformedPair(localOp, Noop());
    }
    if (localOp->IsDescendantOf(remoteOp->GetTargetGuid()))
    {
        // The deletion removes the whole subtree, the replaced element included.
        return TransformedPair(Noop(), remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

TransformedPair ReplaceReplaceTransform::Apply(const ref_ptr<Operation const>& localOp,
                                               const ref_ptr<Operation const>& remoteOp) const
{
    KVX_ASSERT(localOp->GetType() == Operation::Replace && remoteOp->GetType() == Operation::Replace);
    if (localOp->GetTargetGuid() == remoteOp->GetTargetGuid())
    {
        const ReplaceOperation& local = AsReplace(localOp);
        const ReplaceOperation& remote = AsReplace(remoteOp);
        const bool remoteWins = RemoteWins(localOp, remoteOp);
        if (local.GetElementType() == remote.GetElementType())
        {
            if (local.GetValue() == remote.GetValue())
            {
                return TransformedPair(Noop(), Noop());
            }
            // Both sides now have an element of the same type, so only the value is still to be
            // settled. At equal levels, local value 5 against remote value 7 gives a local Modify
            // to 5 and a remote Noop.
            return remoteWins ? TransformedPair(Noop(), ModifyFromReplace(remote))
                              : TransformedPair(ModifyFromReplace(local), Noop());
        }
        // With different element types the winner stays a full Replace, since a Modify could not
        // change the type.
        return remoteWins ? TransformedPair(Noop(), remoteOp) : TransformedPair(localOp, Noop());
    }
    if (remoteOp->IsDescendantOf(localOp->GetTargetGuid()))
    {
        return TransformedPair(localOp, Noop());
    }
    if (localOp->IsDescendantOf(remoteOp->GetTargetGuid()))
    {
        // The outer Replace discards the old subtree, so the inner one has no target left, even if
        // its authority level is lower.
        return TransformedPair(Noop(), remoteOp);
    }
    return TransformedPair(localOp, remoteOp);
}

} // namespace Sync
} // namespace Korvix
