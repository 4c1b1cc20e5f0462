#pragma once

// Rules for concurrent creations, modifications and deletions of whole elements.

#include "Private/Sync/Transform.h"

namespace Korvix
{
namespace Sync
{

// Local Create, remote Create: two creations of one GUID become a Modify or a Replace
// of the winner, or vanish when they agree.
class CreateCreateTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Create, remote Modify.
class CreateModifyTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Create, remote Delete: a creation under a deleted element is voided.
class CreateDeleteTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Delete, remote Create: a creation under a deleted element is voided.
class DeleteCreateTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Delete, remote Delete: a deletion on or under the other one is voided.
class DeleteDeleteTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Delete, remote Modify, Insert, Update or Remove: a change on or under the
// deleted element is voided. The type of the remote operation is not looked at.
class DeleteModifyTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Modify, remote Delete.
class ModifyDeleteTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Modify, remote Modify: of two values for one element the lower authority level
// wins, the local one on a tie; equal values void both.
class ModifyModifyTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

} // namespace Sync
} // namespace Korvix
