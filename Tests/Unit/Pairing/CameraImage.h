#pragma once

// Turns a drawn tag into what a camera would hand the application: scaled up, framed by
// a margin, darks not quite black and lights not quite white, a little noise, in one of
// the pixel layouts an engine uses.

#include <algorithm>
#include <random>
#include <vector>

#include "Client/Core/Pairing/TagImageImpl.h"

namespace Korvix
{
namespace Test
{

struct CameraImage
{
    std::vector<unsigned char> pixels;
    int width = 0;
    int height = 0;
    int bytesPerPixel = 0;
};

struct CameraLook
{
    int scale;         // screen pixels per tag pixel
    int margin;        // pixels of background around the tag
    int bytesPerPixel; // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    int noise;         // largest change, up or down, of any pixel value
};

inline CameraImage Photograph(const TagImage& tag, const CameraLook& look, unsigned int seed = 1)
{
    std::vector<unsigned char> grey(static_cast<size_t>(tag.GetWidth()) * tag.GetHeight());
    tag.CopyImageData(grey.data(), static_cast<int>(grey.size()), 1);

    CameraImage image;
    image.width = tag.GetWidth() * look.scale + 2 * look.margin;
    image.height = tag.GetHeight() * look.scale + 2 * look.margin;
    image.bytesPerPixel = look.bytesPerPixel;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * look.bytesPerPixel);

    std::mt19937 random(seed);
    std::uniform_int_distribution<int> jitter(-look.noise, look.noise);
    const auto clamp = [](int v) { return static_cast<unsigned char>(std::min(255, std::max(0, v))); };
    unsigned char* p = image.pixels.data();
    for (int y = 0; y < image.height; ++y)
    {
        for (int x = 0; x < image.width; ++x, p += look.bytesPerPixel)
        {
            const int tx = (x - look.margin) / look.scale;
            const int ty = (y - look.margin) / look.scale;
            const bool inside = x >= look.margin && y >= look.margin && tx < tag.GetWidth() && ty < tag.GetHeight();
            // A desk-grey surround, dark modules a deep grey, light ones an off-white.
            int value = 170;
            if (inside)
            {
                value = grey[static_cast<size_t>(ty) * tag.GetWidth() + tx] != 0 ? 215 : 45;
            }
            value += jitter(random);
            switch (look.bytesPerPixel)
            {
            case 1:
                p[0] = clamp(value);
                break;
            case 2:
                p[0] = clamp(value);
                p[1] = 255;
                break;
            default:
                // A slightly warm light.
                p[0] = clamp(value + 6);
                p[1] = clamp(value);
                p[2] = clamp(value - 8);
                if (look.bytesPerPixel == 4)
                {
                    p[3] = 255;
                }
                break;
            }
        }
    }
    return image;
}

} // namespace Test
} // namespace Korvix
