/*
 * Turns the bytes of a PNG, JPEG or WebP image into premultiplied BGRA pixels. `decode` picks a
 * loader from the signature, feeds it everything in one write and closes it, while `sizePrepared`
 * runs inside that write and stops images beyond the limits. The outcome is read from the size
 * flag first, then from the loader's error, and only a pixbuf of the expected layout reaches
 * `toImage`. Each failure comes back as a message instead of an image.
 */
#include "Velmora/platform/linux/imaging/gdk_pixbuf_image_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "Velmora/platform/linux/runtime/glib_ownership.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace velmora::platform {
namespace {

// The length is tested before the comparison, so input shorter than the signature is simply no
// match. `text` must not contain a zero byte, since strlen measures it.
bool startsWith(std::span<const std::uint8_t> bytes, std::size_t at, const char* text) {
    const std::size_t length = std::strlen(text);
    return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

// The gdk-pixbuf loader for the signature at the start of the bytes.
const char* loaderFor(std::span<const std::uint8_t> bytes) {
    if (startsWith(bytes, 0, "\x89PNG\r\n\x1a\n")) return "png";
    if (startsWith(bytes, 0, "\xff\xd8\xff")) return "jpeg";
    // Bytes 4 to 7 of a RIFF file hold its size, which varies, so they are skipped.
    if (startsWith(bytes, 0, "RIFF") && startsWith(bytes, 8, "WEBP")) return "webp";
    return nullptr;
}

struct LoaderDeleter {
    void operator()(GdkPixbufLoader* loader) const {
        // Closing a loader that has not finished is what releases its decoder.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
};

std::string describe(const glib::ErrorHolder& error, const char* fallback) {
    return error && error.get()->message ? error.message() : std::string(fallback);
}

// Runs once the header has given the dimensions. The product is taken in 64 bits because two int
// sides could overflow; a side exactly at the maximum is still accepted.
void sizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer tooLarge) {
    if (width <= 0 || height <= 0 || width > ImageDecoder::kMaximumSide ||
        height > ImageDecoder::kMaximumSide ||
        static_cast<std::int64_t>(width) * height > ImageDecoder::kMaximumPixels) {
        *static_cast<bool*>(tooLarge) = true;
        // A size of 0 makes the loader stop before it allocates the pixels.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

// gdk-pixbuf's 8-bit RGB or RGBA rows into premultiplied BGRA.
Image toImage(GdkPixbuf* pixbuf) {
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* rows = gdk_pixbuf_read_pixels(pixbuf);
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
        // Rows are located by the stride, because gdk-pixbuf may pad them; the output rows are
        // packed.
        const guint8* in = rows + static_cast<std::size_t>(y) * stride;
        std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
        for (int x = 0; x < image.width; ++x, in += channels, out += 4) {
            // Without alpha the pixel counts as opaque and there may be no fourth byte to read.
            // Adding 127 rounds to nearest: a colour of 200 under alpha 127 gives (25400 + 127) /
            // 255 = 100, where truncation would give 99.
            const unsigned a = alpha ? in[3] : 255;
            out[0] = static_cast<std::uint8_t>((in[2] * a + 127) / 255);
            out[1] = static_cast<std::uint8_t>((in[1] * a + 127) / 255);
            out[2] = static_cast<std::uint8_t>((in[0] * a + 127) / 255);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    return image;
}

}  // namespace

ImageDecoding PixbufImageDecoder::decode(std::span<const std::uint8_t> bytes) {
    const char* type = loaderFor(bytes);
    if (!type) return std::string("not a PNG, JPEG or WebP image");
    glib::ErrorHolder error;
    std::unique_ptr<GdkPixbufLoader, LoaderDeleter> loader(
        gdk_pixbuf_loader_new_with_type(type, error.out()));
    if (!loader) {
        if (std::strcmp(type, "webp") == 0) return std::string("WebP images need webp-pixbuf-loader");
        return describe(error, "no image loader");
    }
    bool tooLarge = false;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(sizePrepared), &tooLarge);
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), error.out());
    // Closing is what reveals data that ends too early. It is skipped after a failed write, so the
    // first error is kept and not written over.
    const bool closed = written && gdk_pixbuf_loader_close(loader.get(), error.out());
    // The handler's flag lives on this stack: nothing may call it later.
    g_signal_handlers_disconnect_by_data(loader.get(), &tooLarge);
    // Tested before the other failures, since stopping the loader can make the write or the close
    // fail too.
    if (tooLarge) {
        return std::string("the image is larger than " + std::to_string(kMaximumSide) + " × " +
                           std::to_string(kMaximumSide) + " pixels");
    }
    if (!written || !closed) return describe(error, "the image data is damaged");
    // The pixbuf belongs to the loader, so its pixels are copied out before the loader is released
    // on return.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3 ||
        gdk_pixbuf_get_width(pixbuf) <= 0 || gdk_pixbuf_get_height(pixbuf) <= 0) {
        return std::string("the image data is damaged");
    }
    return toImage(pixbuf);
}

}  // namespace velmora::platform
