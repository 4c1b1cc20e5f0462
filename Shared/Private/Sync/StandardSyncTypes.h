#pragma once

// The makers of every operation and element type of the protocol, for the sync contexts.

#include "Private/Sync/SyncTypes.h"

namespace Korvix
{
namespace Sync
{

// The nine operations and ten element types, made once and shared by every context.
ref_ptr<const SyncTypes> GetStandardSyncTypes();

} // namespace Sync
} // namespace Korvix
