#pragma once

#include "Public/RefCounted.h"

namespace Korvix
{

// The client's voice switch; exists only when the client is configured as a voice
// endpoint.
class AudioManager : public AtomicRefCounted
{
public:
    virtual ~AudioManager() {}

    virtual void SetMicrophoneEnabled(bool enabled) = 0;
};

} // namespace Korvix
