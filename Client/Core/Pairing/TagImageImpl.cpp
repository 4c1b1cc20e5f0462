#include "Client/Core/Pairing/TagImageImpl.h"

#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

constexpr long long TagImageImpl::kMaxImageBytes;

TagImageImpl::TagImageImpl(int width, int height)
    : m_width(width), m_height(height),
      m_pixels(static_cast<size_t>(width > 0 ? width : 0) * static_cast<size_t>(height > 0 ? height : 0), 0)
{
    KVX_ASSERT(width >= 0 && height >= 0 && static_cast<long long>(width) * height <= kMaxImageBytes);
}

TagImageImpl::~TagImageImpl() {}

int TagImageImpl::GetWidth() const
{
    return m_width;
}

int TagImageImpl::GetHeight() const
{
    return m_height;
}

unsigned char TagImageImpl::GetPixel(int x, int y) const
{
    KVX_ASSERT(x >= 0 && x < m_width && y >= 0 && y < m_height);
    return m_pixels[static_cast<size_t>(y) * m_width + x];
}

void TagImageImpl::SetPixel(int x, int y, unsigned char value)
{
    KVX_ASSERT(x >= 0 && x < m_width && y >= 0 && y < m_height);
    m_pixels[static_cast<size_t>(y) * m_width + x] = value;
}

void TagImageImpl::CopyImageData(unsigned char* buffer, int bufferSize, int bytesPerPixel) const
{
    // The depth and the buffer come from managed code: each factor is checked before it
    // is multiplied, and nothing is written unless the whole image fits the buffer.
    const long long needed = PairingImageBytes(m_width, m_height, bytesPerPixel);
    if (buffer == nullptr || needed < 0)
    {
        KVX_LOG_ERROR("CopyImageData: refusing %i bytes per pixel for a %ix%i image", bytesPerPixel, m_width,
                      m_height);
        return;
    }
    if (needed > bufferSize)
    {
        KVX_LOG_ERROR("CopyImageData: the buffer holds %i bytes, the image needs %lld", bufferSize, needed);
        return;
    }

    unsigned char* p = buffer;
    for (const unsigned char value : m_pixels)
    {
        switch (bytesPerPixel)
        {
        case 1:
            p[0] = value;
            break;
        case 2:
            p[0] = value;
            p[1] = 255;
            break;
        case 3:
            p[0] = p[1] = p[2] = value;
            break;
        case 4:
            p[0] = p[1] = p[2] = value;
            p[3] = 255;
            break;
        default:
            // No colour layout for this depth; an even one still gets its opaque last byte.
            if (bytesPerPixel % 2 == 0)
            {
                p[bytesPerPixel - 1] = 255;
            }
            break;
        }
        p += bytesPerPixel;
    }
}

} // namespace Korvix
