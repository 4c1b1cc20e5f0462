#pragma once

#include <map>

#include "Public/AudioConnection.h"
#include "Public/XSessionProcessor.h"

namespace Korvix
{

// A session processor that gives each connection an audio connection, kept under the
// network connection's GUID.
class AudioSessionProcessor : public XSessionProcessor
{
public:
    virtual ~AudioSessionProcessor() {}

protected:
    typedef std::map<unsigned long long, ref_ptr<AudioConnection>> AudioConnectionMap;

    AudioConnectionMap m_audioConnections;
};

} // namespace Korvix
