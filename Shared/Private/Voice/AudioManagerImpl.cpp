/*
 * Hands the session connection to the voice session processor as soon as it is built, and keeps
 * the microphone setting in a flag.
 */
#include "Private/Voice/AudioManagerImpl.h"

#include "Private/Voice/AudioSessionProcessorClient.h"

namespace Korvix
{

AudioManagerImpl::AudioManagerImpl(const ref_ptr<NetworkConnection>& sessionConnection)
    : m_sessionProcessor(new AudioSessionProcessorClient()), m_microphoneEnabled(true)
{
    m_sessionProcessor->AddConnection(sessionConnection);
}

void AudioManagerImpl::SetMicrophoneEnabled(bool enabled)
{
    m_microphoneEnabled = enabled;
}

} // namespace Korvix
