#pragma once

#include "Private/Sync/ArrayIndexOperation.h"

namespace Korvix
{
namespace Sync
{

// Inserts a value into an array element, before the index (0 to the count).
class InsertOperation : public ArrayValueOperationOf<Operation::Insert>
{
public:
    using ArrayValueOperationOf::ArrayValueOperationOf;
};

} // namespace Sync
} // namespace Korvix
