#include "Private/Transport/ReliableUdp/CryptoLibrary.h"

#include <sodium.h>

namespace Korvix
{

bool StartCryptoLibrary()
{
    // sodium_init is itself safe to call from several threads; the static saves the call.
    static const bool started = sodium_init() >= 0;
    return started;
}

} // namespace Korvix
