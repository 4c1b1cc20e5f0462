#pragma once

#include "Private/Sync/ArrayIndexOperation.h"

namespace Korvix
{
namespace Sync
{

// Sets the value at one index (0 to the count - 1) of an array element.
class UpdateOperation : public ArrayValueOperationOf<Operation::Update>
{
public:
    using ArrayValueOperationOf::ArrayValueOperationOf;
};

} // namespace Sync
} // namespace Korvix
