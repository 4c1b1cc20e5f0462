#pragma once

// Rules for a local Replace against a remote Create, Modify, Delete, Replace or index
// operation; the mirrored pairs use InverseTransform of these.

#include "Private/Sync/Transform.h"

namespace Korvix
{
namespace Sync
{

// Local Replace, remote Create: one GUID is settled by authority level (ties to the
// Replace); a creation under the replaced element is voided.
class ReplaceCreateTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Replace, remote Modify, Insert, Update or Remove: a change on or under the
// replaced element is voided whatever the levels. The type of the remote operation is
// not looked at: an index operation on a replaced array would land on the new element.
class ReplaceModifyTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Replace, remote Delete: a Replace beats the Delete of its element and turns
// into a Create; whatever lies under a deleted or replaced element is voided.
class ReplaceDeleteTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

// Local Replace, remote Replace: merged like two Creates of one GUID.
class ReplaceReplaceTransform : public OpTransform
{
public:
    TransformedPair Apply(const ref_ptr<Operation const>& localOp,
                          const ref_ptr<Operation const>& remoteOp) const override;
};

} // namespace Sync
} // namespace Korvix
