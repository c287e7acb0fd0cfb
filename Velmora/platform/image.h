#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::platform {

// Four-character code of 32-bit BGRA pixels.
inline constexpr std::uint32_t pixelFormatBGRA = 0x42475241;  // 'BGRA'

// Pixels that someone else owns: a screen sample buffer's, or a picture's
// lent for encoding. `bytesPerRow` may carry padding.
struct ImageBuffer {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::uint32_t pixelFormat = pixelFormatBGRA;
    const std::uint8_t* data = nullptr;
};

// A picture in memory: 32-bit BGRA, premultiplied alpha, rows top to bottom
// without padding (the layout of cairo's ARGB32 on a little-endian machine).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    bool isEmpty() const { return width <= 0 || height <= 0; }

    struct Pixel {
        std::uint8_t blue = 0, green = 0, red = 0, alpha = 0;
    };
    // The pixel at (x, y) from the top left; the caller keeps x and y inside.
    Pixel pixel(int x, int y) const {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
        return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
    }
};

}  // namespace velmora::platform
