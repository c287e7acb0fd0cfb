#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace velmora::testing {

using Channels = std::vector<std::vector<float>>;

// Frames [start, start + count) of a cosine at DFT bin `bin` (of 2048) with the
// given amplitude.
inline std::vector<float> binCosine(double bin, float amplitude, std::size_t start, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = amplitude * static_cast<float>(std::cos(2.0 * std::numbers::pi * bin *
                                                         static_cast<double>(start + i) / 2048.0));
    }
    return out;
}

inline std::vector<float> gaussianNoise(std::mt19937& random, float sigma, std::size_t count) {
    std::normal_distribution<float> normal(0.0f, sigma);
    std::vector<float> out(count);
    for (auto& v : out) v = normal(random);
    return out;
}

// Splits `channels` into consecutive blocks of the given sizes, cycling
// through `sizes` until the signal is used up (the last block may be shorter).
inline std::vector<Channels> splitBlocks(const Channels& channels, const std::vector<std::size_t>& sizes) {
    std::vector<Channels> blocks;
    const std::size_t total = channels[0].size();
    std::size_t at = 0;
    for (std::size_t b = 0; at < total; ++b) {
        const std::size_t size = std::min(sizes[b % sizes.size()], total - at);
        Channels block;
        for (const auto& channel : channels)
            block.emplace_back(channel.begin() + at, channel.begin() + at + size);
        blocks.push_back(std::move(block));
        at += size;
    }
    return blocks;
}

}  // namespace velmora::testing
