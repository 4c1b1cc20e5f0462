#pragma once

namespace Korvix
{

// Starts libsodium once per process (any thread, any number of times). False when it
// cannot start; nothing of the access key or the sealed channel may be used then.
bool StartCryptoLibrary();

} // namespace Korvix
