/*
 * Encodes BGRA buffers as JPEG or PNG in memory and bytes as base64 text. Both image paths first
 * pass `usable`, whose limits make the later conversions to int fit, and return nothing when a
 * check or the library fails.
 */
#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"

#include <cairo.h>
#include <glib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Velmora/platform/linux/runtime/glib_ownership.h"

namespace velmora::platform {
namespace {

// Width, height and stride that describe whole BGRA rows inside the buffer.
bool usable(const ImageBuffer& image) {
    // Dividing the maximum by 4 keeps width * 4 within an int. The stride may exceed the row's
    // pixels but not fall short of them, and must fit the int that TurboJPEG takes.
    return image.data != nullptr && image.pixelFormat == pixelFormatBGRA && image.width > 0 &&
           image.height > 0 && image.width <= std::numeric_limits<int>::max() / 4 &&
           image.bytesPerRow >= static_cast<std::size_t>(image.width) * 4 &&
           image.bytesPerRow <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> LinuxImaging::jpegData(const ImageBuffer& image,
                                                                double compressionFactor) {
    // NaN would pass through the clamp unchanged and has no integer to round to.
    if (!usable(image) || !std::isfinite(compressionFactor)) return std::nullopt;
    int quality = static_cast<int>(std::lround(std::clamp(compressionFactor, 0.0, 1.0) * 100));
    // TurboJPEG's scale starts at 1: a factor of 0.004 rounds to 0 and is raised to 1.
    quality = std::max(quality, 1);
    tjhandle handle = tjInitCompress();
    if (!handle) return std::nullopt;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer TurboJPEG allocates the output itself, so it is copied into the vector
    // and released with tjFree, on failure as well.
    int rc = tjCompress2(handle, image.data, image.width, static_cast<int>(image.bytesPerRow), image.height,
                         TJPF_BGRA, &out, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
    std::optional<std::vector<std::uint8_t>> result;
    if (rc == 0 && out != nullptr) result.emplace(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return result;
}

std::optional<std::vector<std::uint8_t>> LinuxImaging::pngData(const ImageBuffer& image) {
    if (!usable(image)) return std::nullopt;
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, image.width);
    if (stride <= 0) return std::nullopt;
    // cairo wants its own stride; copy the rows over (little-endian ARGB32 is
    // BGRA in memory).
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * image.height);
    for (int y = 0; y < image.height; ++y) {
        std::copy_n(image.data + y * image.bytesPerRow, image.width * 4, pixels.data() + y * stride);
    }
    // The surface borrows `pixels` without copying, so the vector has to outlive it. ARGB32 means
    // premultiplied colour, which cairo converts back to the straight alpha of PNG.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32,
                                                                   image.width, image.height, stride);
    std::vector<std::uint8_t> out;
    cairo_status_t status = cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            // cairo delivers the file in pieces, in order, so each is appended to the end.
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(closure);
            bytes->insert(bytes->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return std::nullopt;
    return out;
}

std::string LinuxImaging::base64(std::span<const std::uint8_t> bytes) {
    // GLib allocates this text; the returned string is a copy of its own.
    glib::CharPtr text(g_base64_encode(bytes.data(), bytes.size()));
    return std::string(text.get());
}

}  // namespace velmora::platform
