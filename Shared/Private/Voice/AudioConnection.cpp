/*
 * Keeps two ordered processor lists, one per direction, and passes a packet through one of them in
 * the order of adding.
 */
#include "Public/AudioConnection.h"

#include <algorithm>

namespace Korvix
{

AudioConnection::ProcessorList* AudioConnection::ListFor(int direction)
{
    switch (direction)
    {
    case kReceived:
        return &m_receivedProcessors;
    case kOutgoing:
        return &m_outgoingProcessors;
    default:
        return nullptr;
    }
}

void AudioConnection::AddProcessor(const ref_ptr<AudioProcessor>& processor, int direction)
{
    ProcessorList* list = ListFor(direction);
    // An unknown direction or a null processor is ignored, so RunProcessors can call each entry
    // without a test.
    if (list != nullptr && processor)
    {
        list->push_back(processor);
    }
}

void AudioConnection::RemoveProcessor(const ref_ptr<AudioProcessor>& processor, int direction)
{
    ProcessorList* list = ListFor(direction);
    if (list != nullptr)
    {
        // Removes every occurrence, should the processor have been added more than once.
        list->erase(std::remove(list->begin(), list->end(), processor), list->end());
    }
}

void AudioConnection::RunProcessors(const ProcessorList& list, ref_ptr<AudioPacket>& packet)
{
    // The connection's own reference keeps it alive should a processor drop the last
    // outside one while it runs.
    ref_ptr<AudioConnection> self(this);
    for (size_t i = 0; i < list.size(); ++i)
    {
        // A reference of its own keeps the processor alive if it removes itself from the list
        // during the call.
        ref_ptr<AudioProcessor> processor = list[i];
        processor->ProcessAudio(self, packet);
    }
}

} // namespace Korvix
