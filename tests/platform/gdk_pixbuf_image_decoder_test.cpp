/*
 * Makes small pictures with gdk-pixbuf's own writers and feeds the bytes to PixbufImageDecoder.
 * One case checks the pixels that come back, the other the error text for input that must be
 * refused. The decoder answers with either an Image or a string, and the helper decoded() turns an
 * unexpected string into a test failure.
 */
#include "Velmora/platform/linux/imaging/gdk_pixbuf_image_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture of one RGBA colour, saved by gdk-pixbuf in `format`; empty when
// this gdk-pixbuf cannot write it.
Bytes saved(const char* format, int width, int height, guint8 red, guint8 green, guint8 blue, guint8 alpha) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    // Fill colours are packed as RRGGBBAA: 255, 100, 0, 128 becomes 0xff640080. The casts widen
    // each byte before the shift.
    gdk_pixbuf_fill(pixbuf, (guint32(red) << 24) | (guint32(green) << 16) | (guint32(blue) << 8) | alpha);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    Bytes out;
    // When saving fails, for instance for lack of a writer, the buffer stays null and the result
    // empty. g_free accepts null, so the clean-up below serves both outcomes.
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr)) {
        out.assign(buffer, buffer + size);
    }
    if (error) g_error_free(error);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// Records a refusal as a failure and returns an empty Image. The PNG and JPEG checks then stop at
// their size assertions before reading a pixel.
Image decoded(const Bytes& bytes) {
    auto result = PixbufImageDecoder().decode(bytes);
    if (auto* error = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << *error;
        return {};
    }
    return std::get<Image>(result);
}

TEST(PixbufImageDecoder, PngJpegAndWebPBecomePremultipliedBGRA) {
    const Image png = decoded(saved("png", 5, 3, 255, 100, 0, 128));
    ASSERT_EQ(png.width, 5);
    ASSERT_EQ(png.height, 3);
    ASSERT_EQ(png.pixels.size(), 5u * 3 * 4);
    // The last pixel of the 5 × 3 picture. Colours are scaled by alpha 128: green 100 × 128 / 255
    // is 50, and red 255 becomes 128.
    const auto p = png.pixel(4, 2);
    EXPECT_EQ(p.blue, 0);
    EXPECT_EQ(p.green, 50);
    EXPECT_EQ(p.red, 128);
    EXPECT_EQ(p.alpha, 128);

    const Image jpeg = decoded(saved("jpeg", 16, 16, 30, 140, 220, 255));
    ASSERT_EQ(jpeg.width, 16);
    const auto j = jpeg.pixel(8, 8);
    // JPEG is lossy, so colours may be off by a few steps. It stores no alpha, which must come
    // back as opaque.
    EXPECT_NEAR(j.red, 30, 6);
    EXPECT_NEAR(j.green, 140, 6);
    EXPECT_NEAR(j.blue, 220, 6);
    EXPECT_EQ(j.alpha, 255);

    const Bytes webp = saved("webp", 8, 8, 10, 200, 10, 255);
    if (webp.empty()) GTEST_SKIP() << "webp-pixbuf-loader is not installed";
    const auto w = decoded(webp).pixel(4, 4);
    EXPECT_NEAR(w.green, 200, 8);
}

TEST(PixbufImageDecoder, OtherFormatsDamagedDataAndHugePicturesAreRefused) {
    const Bytes png = saved("png", 4, 4, 1, 2, 3, 255);
    Bytes damaged = png;
    // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk. Damage from byte 40 on
    // leaves both intact, so the data still looks like a PNG and fails only in decoding.
    for (std::size_t i = 40; i < damaged.size(); ++i) damaged[i] ^= 0x5a;
    const Bytes bmp = saved("bmp", 4, 4, 1, 2, 3, 255);
    const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "not a PNG, JPEG or WebP image"},
        {"BMP", bmp, "not a PNG, JPEG or WebP image"},
        {"GIF", Bytes(gif.begin(), gif.end()), "not a PNG, JPEG or WebP image"},
        {"cut short", Bytes(png.begin(), png.begin() + 30), ""},
        {"damaged", damaged, ""},
        {"wider than 8192", saved("png", 8193, 1, 1, 2, 3, 255),
         "the image is larger than 8192 × 8192 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = PixbufImageDecoder().decode(c.bytes);
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        // An empty expectation means that the wording is not fixed, only that there is some.
        if (!c.error.empty()) {
            EXPECT_EQ(std::get<std::string>(result), c.error);
        }
        EXPECT_FALSE(std::get<std::string>(result).empty());
    }
}

}  // namespace
}  // namespace velmora::platform
