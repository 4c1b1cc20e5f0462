#pragma once

namespace Korvix
{

// The most bytes of one image that the pairing code copies or writes.
constexpr long long kMaxPairingImageBytes = 64LL * 1024 * 1024;

// Width x height x bytes per pixel, for sizes that come from a caller: -1 when a factor
// is not positive or the product would be over kMaxPairingImageBytes. Each factor is
// checked against what the limit leaves for it before it is multiplied, so no product
// on the way can overflow, whatever the three values.
inline long long PairingImageBytes(int width, int height, int bytesPerPixel)
{
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0)
    {
        return -1;
    }
    if (width > kMaxPairingImageBytes || height > kMaxPairingImageBytes / width)
    {
        return -1;
    }
    const long long pixels = static_cast<long long>(width) * height;
    if (bytesPerPixel > kMaxPairingImageBytes / pixels)
    {
        return -1;
    }
    return pixels * bytesPerPixel;
}

} // namespace Korvix
