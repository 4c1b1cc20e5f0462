#pragma once

#include "Public/AudioManager.h"
#include "Public/AudioSessionProcessor.h"
#include "Public/NetworkConnection.h"

namespace Korvix
{

// The client's voice path: an audio connection on the session connection (on a
// secondary device, the tunnel through its primary). It listens for voice but, with no
// processors, reads none; the client sends no voice.
class AudioManagerImpl : public AudioManager
{
public:
    explicit AudioManagerImpl(const ref_ptr<NetworkConnection>& sessionConnection);

    // Only remembered: there is no capture path for it to switch.
    void SetMicrophoneEnabled(bool enabled) override;

private:
    ref_ptr<AudioSessionProcessor> m_sessionProcessor;
    bool m_microphoneEnabled;
};

} // namespace Korvix
