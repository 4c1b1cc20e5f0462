#pragma once

#include <vector>

#include "Public/AudioPacket.h"
#include "Public/AudioProcessor.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// The voice end of one network connection. Every packet it receives runs through the
// received-audio processor list, every packet it sends through the outgoing list, each
// first to last. A processor may appear on a list more than once; it then runs once per
// entry.
//
// Used by the thread that updates the connection's socket manager; not guarded.
class AudioConnection : public RefCounted
{
public:
    enum Direction
    {
        kReceived = 0, // packets that arrive
        kOutgoing = 1, // packets about to be sent
    };

    virtual ~AudioConnection() {}

    // The network connection's GUID, which keys the audio connection everywhere.
    virtual unsigned long long GetConnectionGUID() const = 0;
    // The muted bit of the last voice message accepted from the remote side.
    virtual bool IsMuted() const = 0;
    virtual bool IsConnected() const = 0;
    virtual bool SupportsHrtf() const = 0;
    // Runs the outgoing processors on the packet, then sends it when connected.
    virtual void SendAudioPacket(ref_ptr<AudioPacket>& packet) = 0;

    // Appends the processor to the list of `direction` (kReceived or kOutgoing); any
    // other direction does nothing.
    void AddProcessor(const ref_ptr<AudioProcessor>& processor, int direction);
    // Removes every entry of the processor from the list of `direction`.
    void RemoveProcessor(const ref_ptr<AudioProcessor>& processor, int direction);

protected:
    typedef std::vector<ref_ptr<AudioProcessor>> ProcessorList;

    // Calls every processor of the list on the packet, first to last. A processor may
    // change the list while it runs: entries are taken by index, each held for its call.
    void RunProcessors(const ProcessorList& list, ref_ptr<AudioPacket>& packet);

    ProcessorList m_receivedProcessors;
    ProcessorList m_outgoingProcessors;

private:
    ProcessorList* ListFor(int direction);
};

} // namespace Korvix
