/*
 * Tests the BGRA scaler and the JPEG, PNG and base64 encoders behind LinuxImaging. Picture
 * supplies pixels whose colours can be worked out from their position, with optional padding after
 * each row. Encoded pictures are read back with TurboJPEG or cairo directly and compared with the
 * Picture they came from, closely for JPEG and byte for byte for PNG.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "Velmora/platform/image_scaling.h"
#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"

namespace velmora::platform {
namespace {

// A BGRA image whose colour follows its position, with `padding` bytes after
// each row.
struct Picture {
    int width;
    int height;
    // Must stay declared before bytes: members are initialised in declaration order, and the size
    // of bytes is computed from stride.
    std::size_t stride;
    std::vector<std::uint8_t> bytes;

    Picture(int w, int h, std::size_t padding = 0)
        : width(w), height(h), stride(w * 4 + padding), bytes(stride * h) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &bytes[y * stride + x * 4];
                // Blue runs from 0 to 255 across the width and green down the height. At width 48,
                // column 47 gives 47 × 255 / 47 = 255. The max keeps a picture one pixel wide or
                // high from dividing by zero.
                p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
                p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
                p[2] = 128;
                p[3] = 255;
            }
        }
    }
    // Points into this Picture's bytes, so the Picture has to outlive the buffer.
    ImageBuffer buffer() const { return {width, height, stride, pixelFormatBGRA, bytes.data()}; }
    const std::uint8_t* at(int x, int y) const { return &bytes[y * stride + x * 4]; }
};

TEST(ImageScaling, AConstantImageStaysConstantEitherWay) {
    // The first two sizes are enlarged to 256 × 256 and the third is shrunk. The comparison is
    // exact, so weights that do not add up to one would show as a drift in colour.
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
    // Each output pixel covers a 2 × 2 block with two bytes of 0 and two of 255 per channel. The
    // mean is 127.5, hence the tolerance of 1.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], 128, 1) << i;
}

TEST(ImageScaling, EnlargingInterpolatesBetweenPixelCentres) {
    // Two columns, 0 and 200: the middle of the enlarged row is halfway, the
    // edges keep the source values, and the values never fall back.
    std::vector<std::uint8_t> source = {0, 0, 0, 255, 200, 200, 200, 255};
    // With pixel centres lined up, output column x lies at (x + 0.5) × 2 / 256 − 0.5 in the
    // source. Column 127 gives 0.496, so about 99, while columns 0 and 255 fall outside the two
    // centres and take the edge values.
    auto out = scaleBGRA(source.data(), 2, 1, 8, 256, 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[255 * 4], 200);
    EXPECT_NEAR(out[127 * 4], 100, 2);
    for (int x = 1; x < 256; ++x) EXPECT_GE(out[x * 4], out[(x - 1) * 4]);
}

TEST(ImageScaling, RowPaddingIsSkipped) {
    // Same pixels with rows of 204 and 192 bytes. Code that took rows to be tight would slip by
    // three pixels per row.
    Picture padded(48, 40, 12), tight(48, 40);
    EXPECT_EQ(scaleBGRA(padded.bytes.data(), 48, 40, padded.stride, 256, 256),
              scaleBGRA(tight.bytes.data(), 48, 40, tight.stride, 256, 256));
}

TEST(LinuxImaging, JpegOfAPictureDecodesToItsSizeAndColours) {
    LinuxImaging imaging;
    Picture picture(256, 256, 16);
    auto jpeg = imaging.jpegData(picture.buffer(), 0.86);
    ASSERT_TRUE(jpeg.has_value());
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    ASSERT_EQ(
        tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colorspace),
        0);
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 256);
    std::vector<std::uint8_t> bgra(256 * 256 * 4);
    // A pitch of 0 means tightly packed rows, which is what the index below assumes.
    ASSERT_EQ(tjDecompress2(handle, jpeg->data(), jpeg->size(), bgra.data(), 256, 0, 256, TJPF_BGRA, 0), 0);
    tjDestroy(handle);
    for (auto [x, y] : {std::pair{10, 10}, {128, 200}, {250, 30}}) {
        // Only blue, green and red are compared, as JPEG keeps no alpha. The tolerance allows for
        // its loss.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(bgra[(y * 256 + x) * 4 + c], picture.at(x, y)[c], 6);
    }
    // A lower factor gives a smaller file.
    EXPECT_LT(imaging.jpegData(picture.buffer(), 0.3)->size(), jpeg->size());
}

TEST(LinuxImaging, PngKeepsEveryPixel) {
    LinuxImaging imaging;
    Picture picture(33, 17, 4);
    auto png = imaging.pngData(picture.buffer());
    ASSERT_TRUE(png.has_value());
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at = 0;
    } reader{&*png};
    // Cairo takes a plain C function, so the lambda captures nothing and gets its position through
    // the closure pointer.
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            // Reports an error instead of copying past the end, so a truncated PNG fails the
            // status check below.
            if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(data, r->bytes->data() + r->at, length);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(surface), 33);
    ASSERT_EQ(cairo_image_surface_get_height(surface), 17);
    const std::uint8_t* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    // Compared pixel by pixel because the two strides may differ: the picture's rows are 33 × 4 +
    // 4 = 136 bytes. With alpha at 255, cairo's premultiplied colours equal the plain ones.
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 33; ++x)
            ASSERT_EQ(std::memcmp(data + y * stride + x * 4, picture.at(x, y), 4), 0);
    cairo_surface_destroy(surface);
}

TEST(LinuxImaging, ImagesThatDoNotDescribeTheirBytesAreRefused) {
    LinuxImaging imaging;
    Picture picture(16, 16);
    struct Case {
        const char* name;
        ImageBuffer image;
    };
    // Each row breaks one thing in a valid description. A row of 16 pixels needs 16 × 4 = 64
    // bytes, so a stride of 60 is too short.
    const std::vector<Case> cases{
        {"no bytes", {16, 16, 64, pixelFormatBGRA, nullptr}},
        {"rows shorter than the width", {16, 16, 60, pixelFormatBGRA, picture.bytes.data()}},
        {"another pixel format", {16, 16, 64, 0x52474241, picture.bytes.data()}},
        {"no width", {0, 16, 64, pixelFormatBGRA, picture.bytes.data()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(imaging.jpegData(c.image, 0.86).has_value());
        EXPECT_FALSE(imaging.pngData(c.image).has_value());
    }
}

TEST(LinuxImaging, Base64IsTheStandardPaddedAlphabet) {
    LinuxImaging imaging;
    auto encode = [&](std::string_view text) {
        return imaging.base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("f"), "Zg==");
    EXPECT_EQ(encode("fo"), "Zm8=");
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
    // The three bytes split into the six-bit values 62, 63, 62, 63, which are + and / in the
    // standard alphabet and would be - and _ in the URL-safe one.
    EXPECT_EQ(imaging.base64(high), "+/+/");
    // No line breaks however long.
    EXPECT_EQ(encode(std::string(3000, 'x')).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmora::platform
