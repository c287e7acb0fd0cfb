#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "Velmora/platform/image.h"

namespace velmora::platform {

// The picture, or one readable sentence on why there is none.
using ImageDecoding = std::variant<Image, std::string>;

// Turns the bytes of a picture file (PNG, JPEG, WebP where the desktop can
// read it) into pixels. Nothing else is accepted: the bytes come from other
// applications, and every further format is one more parser they can reach.
// Safe from any thread.
class ImageDecoder {
public:
    // A picture larger than this is refused before its pixels are decoded: a
    // small compressed file can declare an image of many gigabytes.
    static constexpr int kMaximumSide = 8192;
    static constexpr std::int64_t kMaximumPixels = 40'000'000;

    virtual ~ImageDecoder() = default;

    virtual ImageDecoding decode(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace velmora::platform
