#pragma once

namespace Korvix
{

// The 64-bit hash from which element GUIDs are made (an element's GUID is the hash of
// its path). Starting from 31, each byte c (taken as signed, -128..127) updates
// h = h * 101 + c, wrapping modulo 2^64. The values are part of the wire protocol:
// every participant must derive the same GUID from the same path.

// Hashes a NUL-terminated text, up to but not including the NUL. text must not be null.
long long HashString(const char* text);

// Hashes exactly `length` bytes, NUL bytes included. data must not be null.
long long HashBuffer(const char* data, unsigned long long length);

} // namespace Korvix
