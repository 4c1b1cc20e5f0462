#pragma once

// IntArrayAdapter is part of the public interface; this name stays for the code that
// already includes it from here.
#include "Public/IntArrayAdapter.h"
