/*
 * Encodes generated pictures with LinuxImaging and decodes them again with libjpeg-turbo and
 * cairo, so that the output is judged by other readers than the encoder itself. JPEG is compared
 * within a tolerance and PNG byte for byte. Image descriptions that contradict their bytes must
 * give no data from either encoder. Base64 is checked against fixed texts.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "tests/platform/bgra_picture.h"

namespace velmora::platform {
namespace {

using velmora::testing::Picture;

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
    // Four bytes a pixel with no gaps between rows, which is the layout that pitch 0 asks for in
    // the call below.
    std::vector<std::uint8_t> bgra(256 * 256 * 4);
    ASSERT_EQ(tjDecompress2(handle, jpeg->data(), jpeg->size(), bgra.data(), 256, 0, 256, TJPF_BGRA, 0), 0);
    tjDestroy(handle);
    for (auto [x, y] : {std::pair{10, 10}, {128, 200}, {250, 30}}) {
        // Pixel (10, 10) starts at byte (10 * 256 + 10) * 4 = 10280. Only the three colour bytes
        // are compared, as JPEG holds no alpha, and the lossy coding may move each by up to 6.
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
    // Cairo pulls the PNG in pieces through a callback, so the position must outlive each call;
    // the struct carries it through the closure pointer.
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at = 0;
    } reader{&*png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            // Asking for more than is left is a read error, so a truncated PNG fails the status
            // check below instead of reading past the vector.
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
    // Cairo chooses the row length itself, so rows are found by its stride and not by 33 * 4.
    int stride = cairo_image_surface_get_stride(surface);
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
    // A row of 16 pixels at 4 bytes needs 64 bytes, so 60 is too short. Every row breaks one rule
    // and keeps the other values valid, which shows that each rule is checked by itself.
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
    // One byte fills two characters and needs two padding signs, two bytes fill three and need
    // one, and six bytes need none.
    EXPECT_EQ(encode("f"), "Zg==");
    EXPECT_EQ(encode("fo"), "Zm8=");
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    // These 24 bits split into the values 62, 63, 62, 63, the two places where the standard
    // alphabet differs from the URL-safe one.
    const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(imaging.base64(high), "+/+/");
    // No line breaks however long.
    EXPECT_EQ(encode(std::string(3000, 'x')).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmora::platform
