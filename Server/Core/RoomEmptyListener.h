#pragma once

#include "Public/RefCounted.h"

namespace Korvix
{

class ServerRoom;

// Told by a server room whose user list a peer's removal has just emptied.
class RoomEmptyListener
{
public:
    virtual ~RoomEmptyListener() {}
    virtual void OnRoomEmpty(const ref_ptr<ServerRoom>& room) = 0;
};

} // namespace Korvix
