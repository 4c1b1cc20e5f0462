#pragma once

#include "Private/Sync/OpMaker.h"
#include "Private/Sync/Operation.h"

namespace Korvix
{
namespace Sync
{

// Turns a received type byte into an empty operation of that type.
class OperationFactory
{
public:
    OperationFactory() {}

    OperationFactory(const OperationFactory&) = delete;
    OperationFactory& operator=(const OperationFactory&) = delete;

    // Files the maker under the type, replacing one filed before.
    void RegisterMaker(Operation::Type type, const ref_ptr<OpMaker>& maker);

    // A new empty operation of the type with the given level; null, with an error line,
    // for a type that has no maker (every type byte of 9 or more).
    ref_ptr<Operation> Make(Operation::Type type, AuthorityLevel level) const;

private:
    // Indexed by the type byte.
    ref_ptr<OpMaker> m_makers[Operation::kTypeCount];
};

} // namespace Sync
} // namespace Korvix
