#pragma once

// Event is part of the public interface (XSocketManager::GetMessageArrivedEvent hands it
// out); this name stays for the code that already includes it from here.
#include "Public/Utils/Event.h"
