#pragma once

// Rules for two concurrent index operations (Insert, Update, Remove) on array elements;
// the mirrored pairs use InverseTransform of these.

#include "Private/Sync/Transform.h"

namespace Korvix
{
namespace Sync
{

// Local Update, remote Update.
class UpdateUpdateTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Update, remote Insert.
class UpdateInsertTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Update, remote Remove.
class UpdateRemoveTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Insert, remote Insert.
class InsertInsertTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Insert, remote Remove.
class InsertRemoveTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Remove, remote Remove.
class RemoveRemoveTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

} // namespace Sync
} // namespace Korvix
