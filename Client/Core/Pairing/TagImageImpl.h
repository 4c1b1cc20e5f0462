#pragma once

#include <vector>

#include "Client/Core/Pairing/ImageSize.h"
#include "Public/TagImage.h"

namespace Korvix
{

class TagImageImpl : public TagImage
{
public:
    // Every pixel 0. Width and height must not be negative, nor their product over
    // kMaxImageBytes.
    TagImageImpl(int width, int height);
    ~TagImageImpl() override;

    int GetWidth() const override;
    int GetHeight() const override;
    void CopyImageData(unsigned char* buffer, int bufferSize, int bytesPerPixel) const override;

    // x below the width, y below the height.
    unsigned char GetPixel(int x, int y) const;
    void SetPixel(int x, int y, unsigned char value);

    // The most bytes CopyImageData writes.
    static constexpr long long kMaxImageBytes = kMaxPairingImageBytes;

private:
    int m_width;
    int m_height;
    std::vector<unsigned char> m_pixels;
};

} // namespace Korvix
