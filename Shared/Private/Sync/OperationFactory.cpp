#include "Private/Sync/OperationFactory.h"

#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{
namespace Sync
{

void OperationFactory::RegisterMaker(Operation::Type type, const ref_ptr<OpMaker>& maker)
{
    KVX_ASSERT(static_cast<int>(type) < Operation::kTypeCount);
    m_makers[type] = maker;
}

ref_ptr<Operation> OperationFactory::Make(Operation::Type type, AuthorityLevel level) const
{
    // The type comes straight from a peer's message: any byte value may arrive.
    const unsigned int index = static_cast<unsigned int>(type);
    if (index >= static_cast<unsigned int>(Operation::kTypeCount) || !m_makers[index])
    {
        KVX_LOG_ERROR("Operation type does not have a maker in the factory");
        return nullptr;
    }
    return m_makers[index]->Create(level);
}

} // namespace Sync
} // namespace Korvix
