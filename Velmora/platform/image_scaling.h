#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::platform {

// Resamples a BGRA image (rows of `sourceStride` bytes) to `width` x
// `height`, row by row without padding: a box filter (the mean of the source
// pixels each target pixel covers) where the image shrinks, bilinear
// interpolation between pixel centres where it grows, each axis on its own.
std::vector<std::uint8_t> scaleBGRA(const std::uint8_t* source, int sourceWidth, int sourceHeight,
                                    std::size_t sourceStride, int width, int height);

}  // namespace velmora::platform
