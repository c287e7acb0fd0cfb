#include "Velmora/platform/image_scaling.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "tests/platform/bgra_picture.h"

namespace velmora::platform {
namespace {

using velmora::testing::Picture;

TEST(ImageScaling, AConstantImageStaysConstantEitherWay) {
    for (auto [w, h] : {std::pair{48, 48}, {180, 187}, {512, 300}}) {
        std::vector<std::uint8_t> source(w * h * 4);
        for (std::size_t i = 0; i < source.size(); i += 4) std::memcpy(&source[i], "\x10\x80\xf0\xff", 4);
        auto out = scaleBGRA(source.data(), w, h, w * 4, 256, 256);
        ASSERT_EQ(out.size(), 256u * 256 * 4);
        for (std::size_t i = 0; i < out.size(); i += 4) {
            ASSERT_EQ(std::memcmp(&out[i], "\x10\x80\xf0\xff", 4), 0) << w << "x" << h << " at " << i / 4;
        }
    }
}

TEST(ImageScaling, ShrinkingAveragesTheCoveredPixels) {
    // A 512-wide checkerboard of black and white pixels halves to mid grey.
    const int w = 512, h = 512;
    std::vector<std::uint8_t> source(w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memset(&source[(y * w + x) * 4], (x + y) % 2 ? 255 : 0, 4);
    auto out = scaleBGRA(source.data(), w, h, w * 4, 256, 256);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], 128, 1) << i;
}

TEST(ImageScaling, EnlargingInterpolatesBetweenPixelCentres) {
    // Two columns, 0 and 200: the middle of the enlarged row is halfway, the
    // edges keep the source values, and the values never fall back.
    std::vector<std::uint8_t> source = {0, 0, 0, 255, 200, 200, 200, 255};
    auto out = scaleBGRA(source.data(), 2, 1, 8, 256, 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[255 * 4], 200);
    EXPECT_NEAR(out[127 * 4], 100, 2);
    for (int x = 1; x < 256; ++x) EXPECT_GE(out[x * 4], out[(x - 1) * 4]);
}

TEST(ImageScaling, RowPaddingIsSkipped) {
    Picture padded(48, 40, 12), tight(48, 40);
    EXPECT_EQ(scaleBGRA(padded.bytes.data(), 48, 40, padded.stride, 256, 256),
              scaleBGRA(tight.bytes.data(), 48, 40, tight.stride, 256, 256));
}

}  // namespace
}  // namespace velmora::platform
