#pragma once

#include "Velmora/platform/image_decoder.h"

namespace velmora::platform {

// Decodes through gdk-pixbuf, with the loader chosen by the file's own
// signature (PNG, JPEG, WebP), never by gdk-pixbuf's guess among all the
// loaders installed. WebP needs webp-pixbuf-loader.
class PixbufImageDecoder final : public ImageDecoder {
public:
    ImageDecoding decode(std::span<const std::uint8_t> bytes) override;
};

}  // namespace velmora::platform
