#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Velmora/platform/image.h"

namespace velmora::platform {

// Encodings of captured pixels: JPEG for the artwork thumbnail, PNG for the
// self-test's and the UI preview's files, base64 for data addresses. Safe
// from any thread.
class Imaging {
public:
    virtual ~Imaging() = default;

    // A JPEG of a BGRA image; `compressionFactor` runs from 0 (smallest file)
    // to 1 (best quality). Absent when the image cannot be encoded.
    virtual std::optional<std::vector<std::uint8_t>> jpegData(const ImageBuffer& image,
                                                              double compressionFactor) = 0;
    // A PNG of a BGRA image (premultiplied alpha). Absent when it cannot be
    // encoded.
    virtual std::optional<std::vector<std::uint8_t>> pngData(const ImageBuffer& image) = 0;
    // Standard base64 (RFC 4648 alphabet, padded, no line breaks).
    virtual std::string base64(std::span<const std::uint8_t> bytes) = 0;

    // A PNG of a picture in memory; absent for an empty one.
    std::optional<std::vector<std::uint8_t>> pngOfImage(const Image& image) {
        if (image.isEmpty() ||
            image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
            return std::nullopt;
        }
        return pngData(ImageBuffer{image.width, image.height, static_cast<std::size_t>(image.width) * 4,
                                   pixelFormatBGRA, image.pixels.data()});
    }
};

}  // namespace velmora::platform
