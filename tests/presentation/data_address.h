/*
 * Turns a JPEG data address into raw pixels for tests to inspect, taking the size from the JPEG
 * header before it makes the buffer and decodes into it.
 */
#pragma once

#include <glib.h>
#include <turbojpeg.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::presentation {

// The picture inside a JPEG data address, decoded to `pixelFormat` (a
// libturbojpeg pixel format, 3 or 4 bytes a pixel).
struct DecodedImage {
    int width = 0;
    int height = 0;
    // Rows follow each other without padding, so pixel (x, y) starts at (y * width + x) * bytes a
    // pixel.
    std::vector<std::uint8_t> pixels;
};

inline std::optional<DecodedImage> decodeDataAddress(const std::string& uri, int pixelFormat = TJPF_BGRA) {
    const std::string prefix = "data:image/jpeg;base64,";
    if (uri.rfind(prefix, 0) != 0) return std::nullopt;
    gsize size = 0;
    guchar* bytes = g_base64_decode(uri.c_str() + prefix.size(), &size);
    tjhandle handle = tjInitDecompress();
    DecodedImage out;
    int subsampling = 0, colorspace = 0;
    bool ok =
        tjDecompressHeader3(handle, bytes, size, &out.width, &out.height, &subsampling, &colorspace) == 0;
    if (ok) {
        out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * tjPixelSize[pixelFormat]);
        // The 0 after the width is the pitch and means tightly packed rows, which matches the
        // buffer's size.
        ok = tjDecompress2(handle, bytes, size, out.pixels.data(), out.width, 0, out.height, pixelFormat,
                           0) == 0;
    }
    // Released before the result is checked, so a failed decode frees both as well.
    tjDestroy(handle);
    g_free(bytes);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace velmora::presentation
