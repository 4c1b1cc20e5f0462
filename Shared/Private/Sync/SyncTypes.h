#pragma once

// What a sync context can make by type: an empty operation for each type byte that may
// arrive, and an element for each element type. The unit that knows every operation and
// element class fills it (StandardSyncTypes), so that the context, which every
// operation and element uses, knows none of them.
//
// Filled before it is shared, then only read, from any thread: the contexts of all
// sync managers in a process share one.

#include "Private/Sync/ElementFactory.h"
#include "Private/Sync/OperationFactory.h"
#include "Public/RefCounted.h"

namespace Korvix
{
namespace Sync
{

class SyncTypes : public AtomicRefCounted
{
public:
    SyncTypes() {}
    SyncTypes(const SyncTypes&) = delete;
    SyncTypes& operator=(const SyncTypes&) = delete;

    OperationFactory& GetOperations() { return m_operations; }
    const OperationFactory& GetOperations() const { return m_operations; }
    ElementFactory& GetElements() { return m_elements; }
    const ElementFactory& GetElements() const { return m_elements; }

private:
    OperationFactory m_operations;
    ElementFactory m_elements;
};

} // namespace Sync
} // namespace Korvix
