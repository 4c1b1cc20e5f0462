#pragma once

#include "Public/Listener.h"

namespace Korvix
{

// Told when a sync manager announces a batch of changes that arrived from peers (or the
// deletions it made for a departed user): OnSyncChangesBegin before the first element
// listener hears of the batch, OnSyncChangesEnd after the last. A sync manager holds at
// most one; destroying the listener ends its registration.
class SyncListener : public Listener
{
public:
    virtual ~SyncListener() {}

    virtual void OnSyncChangesBegin() {}
    virtual void OnSyncChangesEnd() {}
};

} // namespace Korvix
