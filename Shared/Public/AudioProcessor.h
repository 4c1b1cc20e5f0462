#pragma once

#include "Public/AudioPacket.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class AudioConnection;

// A stage on one of an audio connection's processor lists: it sees every packet that
// the connection receives (or is about to send) and may change the packet in place.
// A processor that needs the packet after the call keeps its own reference.
class AudioProcessor : public RefCounted
{
public:
    virtual ~AudioProcessor() {}

    virtual void ProcessAudio(const ref_ptr<AudioConnection>& connection, ref_ptr<AudioPacket>& packet) = 0;
};

} // namespace Korvix
