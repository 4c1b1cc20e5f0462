#pragma once

// Mutex is part of the public interface (Logger and XThread hold one); this name stays
// for the code that already includes it from here.
#include "Public/Utils/Mutex.h"
