#pragma once

#include "Velmora/platform/imaging.h"

namespace velmora::platform {

// JPEG through libturbojpeg (the compression factor becomes the quality,
// 0.86 -> 86, with 4:2:0 chroma), PNG through cairo, base64 through GLib.
class LinuxImaging final : public Imaging {
public:
    std::optional<std::vector<std::uint8_t>> jpegData(const ImageBuffer& image,
                                                      double compressionFactor) override;
    std::optional<std::vector<std::uint8_t>> pngData(const ImageBuffer& image) override;
    std::string base64(std::span<const std::uint8_t> bytes) override;
};

}  // namespace velmora::platform
