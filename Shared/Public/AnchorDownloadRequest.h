#pragma once

#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

class Room;

// One anchor download asked for with RoomManager::DownloadAnchor. The room manager fills
// it when the server's reply arrives; the application may keep it as long as it likes
// and read the bytes any number of times.
class AnchorDownloadRequest : public AtomicRefCounted
{
public:
    virtual ~AnchorDownloadRequest() {}

    // The name and room given to DownloadAnchor.
    virtual ref_ptr<XString> GetAnchorName() const = 0;
    virtual ref_ptr<Room> GetRoom() const = 0;
    // The number of bytes received; 0 until the download has completed.
    virtual int GetDataSize() const = 0;
    // Copies the whole anchor into `buffer`. False, with an error line, before the bytes
    // have arrived, for a null buffer, and for a buffer smaller than GetDataSize().
    virtual bool GetData(unsigned char* buffer, int bufferSize) const = 0;
};

} // namespace Korvix
