/*
 * Makes a test image in memory whose pixels can be foretold from their coordinates. The
 * constructor fills the bytes, buffer() describes them as a platform image and at() finds a single
 * pixel for comparison.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Velmora/platform/image.h"

namespace velmora::testing {

// A BGRA image whose colour follows its position, with `padding` bytes after
// each row.
struct Picture {
    int width;
    int height;
    std::size_t stride;
    // Declared after stride, which has to be set before it sizes this.
    std::vector<std::uint8_t> bytes;

    Picture(int w, int h, std::size_t padding = 0)
        : width(w), height(h), stride(w * 4 + padding), bytes(stride * h) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &bytes[y * stride + x * 4];
                // Rises from 0 at the left to 255 at the right; max avoids dividing by zero at
                // width 1.
                p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
                p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
                p[2] = 128;
                p[3] = 255;
            }
        }
    }
    platform::ImageBuffer buffer() const {
        return {width, height, stride, platform::pixelFormatBGRA, bytes.data()};
    }
    const std::uint8_t* at(int x, int y) const { return &bytes[y * stride + x * 4]; }
};

}  // namespace velmora::testing
