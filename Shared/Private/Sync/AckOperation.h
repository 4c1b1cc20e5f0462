#pragma once

#include "Private/Sync/EmptyOperation.h"

namespace Korvix
{
namespace Sync
{

// Acknowledges, through the counters that travel with it, what the sender has received;
// it changes nothing in the tree and has an empty body.
class AckOperation : public EmptyOperation
{
public:
    explicit AckOperation(AuthorityLevel level) : EmptyOperation(Operation::Ack, level) {}
};

} // namespace Sync
} // namespace Korvix
