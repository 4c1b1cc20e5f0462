#pragma once

#include "Public/RefCounted.h"

namespace Korvix
{

// A drawn QR tag that the application copies into a texture of its own: one grey value
// per pixel, rows from the top, dark modules 0 and the light background 255.
class TagImage : public AtomicRefCounted
{
public:
    ~TagImage() override {}

    virtual int GetWidth() const = 0;
    virtual int GetHeight() const = 0;
    // Writes the image, bytesPerPixel bytes a pixel, row after row from the top:
    //   1: grey; 2: grey, 255; 3: grey three times; 4: grey three times, 255.
    // Other depths write no colour bytes; an even depth still ends each pixel with 255.
    // A null buffer, a depth below 1, a size beyond 64 MiB or a buffer smaller than
    // width x height x bytesPerPixel is refused with an error line and nothing written.
    virtual void CopyImageData(unsigned char* buffer, int bufferSize, int bytesPerPixel) const = 0;
};

} // namespace Korvix
