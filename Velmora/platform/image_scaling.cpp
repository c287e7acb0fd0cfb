/*
 * Resizes in two passes, one per axis. `taps` first lists, for each target column and row, the
 * source pixels that count and their weights; the horizontal pass then blends columns into floats,
 * and the vertical pass blends those rows into the final bytes. Keeping floats in between means
 * each channel is rounded only once.
 */
#include "Velmora/platform/image_scaling.h"

#include <algorithm>
#include <cmath>

namespace velmora::platform {
namespace {

// The source pixels that make one target pixel along one axis, with their
// weights (summing to 1).
struct Tap {
    std::vector<int> index;
    std::vector<float> weight;
};

std::vector<Tap> taps(int source, int target) {
    std::vector<Tap> out(target);
    const double scale = static_cast<double>(source) / target;
    for (int i = 0; i < target; ++i) {
        Tap& tap = out[i];
        if (scale >= 1.0) {
            // Box: the span [i, i + 1) of the target covers [lo, hi) of the source.
            double lo = i * scale;
            double hi = (i + 1) * scale;
            // Pixels cut by an edge count by the part covered: from 5 to 2 the scale is 2.5, so
            // target 0 takes pixels 0, 1 and 2 with weights 0.4, 0.4 and 0.2. The `source` bound
            // stops a rounded-up `hi` from reaching past the end.
            for (int s = static_cast<int>(std::floor(lo)); s < hi && s < source; ++s) {
                double covered = std::min<double>(s + 1, hi) - std::max<double>(s, lo);
                if (covered <= 0) continue;
                tap.index.push_back(s);
                tap.weight.push_back(static_cast<float>(covered / scale));
            }
        } else {
            // Bilinear between the two source centres around the target centre.
            double centre = (i + 0.5) * scale - 0.5;
            // Outer target centres can fall beyond the first or last source centre; clamping
            // repeats the edge pixel. From 2 to 4, target 0 moves from -0.25 to 0, while target 1
            // at 0.25 blends 0.75 and 0.25.
            centre = std::clamp(centre, 0.0, static_cast<double>(source - 1));
            int left = static_cast<int>(std::floor(centre));
            int right = std::min(left + 1, source - 1);
            float t = static_cast<float>(centre - left);
            tap.index = {left, right};
            tap.weight = {1.0f - t, t};
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> scaleBGRA(const std::uint8_t* source, int sourceWidth, int sourceHeight,
                                    std::size_t sourceStride, int width, int height) {
    // Also keeps a zero target size out of the division in `taps`.
    if (source == nullptr || sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) return {};
    const auto columns = taps(sourceWidth, width);
    const auto rows = taps(sourceHeight, height);

    // Horizontal pass into floats, one row of the source at a time.
    std::vector<float> wide(static_cast<std::size_t>(sourceHeight) * width * 4);
    for (int y = 0; y < sourceHeight; ++y) {
        // Source rows may carry padding, so they step by the stride.
        const std::uint8_t* in = source + y * sourceStride;
        float* out = wide.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            float acc[4] = {0, 0, 0, 0};
            const Tap& tap = columns[x];
            for (std::size_t k = 0; k < tap.index.size(); ++k) {
                const std::uint8_t* p = in + tap.index[k] * 4;
                for (int c = 0; c < 4; ++c) acc[c] += p[c] * tap.weight[k];
            }
            std::copy(acc, acc + 4, out + x * 4);
        }
    }
    std::vector<std::uint8_t> result(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const Tap& tap = rows[y];
        std::uint8_t* out = result.data() + static_cast<std::size_t>(y) * width * 4;
        // Walks single channels, four per pixel.
        for (int x = 0; x < width * 4; ++x) {
            float acc = 0;
            for (std::size_t k = 0; k < tap.index.size(); ++k) {
                acc += wide[static_cast<std::size_t>(tap.index[k]) * width * 4 + x] * tap.weight[k];
            }
            out[x] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
        }
    }
    return result;
}

}  // namespace velmora::platform
