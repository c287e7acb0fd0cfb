#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Velmora/platform/image_decoder.h"

namespace velmora::platform {

// Decodes only its own made-up format: the bytes "IMG" followed by a width
// and a height byte and a blue, green and red byte give an opaque picture of
// that size and colour; three more bytes paint the left and right quarters
// in a second colour. Anything else is refused as damaged. Remembers every
// call's bytes. Any thread.
class FakeImageDecoder final : public ImageDecoder {
public:
    static std::vector<std::uint8_t> encode(int width, int height, std::uint8_t blue, std::uint8_t green,
                                            std::uint8_t red) {
        return {'I',  'M',   'G', static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(height),
                blue, green, red};
    }
    static std::vector<std::uint8_t> encode(int width, int height, std::uint8_t blue, std::uint8_t green,
                                            std::uint8_t red, std::uint8_t sideBlue, std::uint8_t sideGreen,
                                            std::uint8_t sideRed) {
        auto bytes = encode(width, height, blue, green, red);
        bytes.insert(bytes.end(), {sideBlue, sideGreen, sideRed});
        return bytes;
    }

    ImageDecoding decode(std::span<const std::uint8_t> bytes) override {
        {
            std::lock_guard guard(lock_);
            calls_.emplace_back(bytes.begin(), bytes.end());
        }
        if ((bytes.size() != 8 && bytes.size() != 11) || bytes[0] != 'I' || bytes[1] != 'M' ||
            bytes[2] != 'G') {
            return std::string("the image data is damaged");
        }
        Image image;
        image.width = bytes[3];
        image.height = bytes[4];
        const std::size_t side = bytes.size() == 11 ? 8 : 5;
        const int quarter = image.width / 4;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const std::size_t at = x < quarter || x >= image.width - quarter ? side : 5;
                image.pixels.insert(image.pixels.end(), {bytes[at], bytes[at + 1], bytes[at + 2], 255});
            }
        }
        return image;
    }

    std::vector<std::vector<std::uint8_t>> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> calls_;
};

}  // namespace velmora::platform
