#pragma once

#include <array>
#include <cstdint>

namespace velmora {

// The analysed state of the captured audio: loudness of the latest block,
// spectral features of the latest analysis frame, counters and time stamps.
// Levels are on the scale of the samples (full scale = 1.0); times are seconds
// on the uptime clock.
struct AudioFeatures {
    static constexpr std::size_t spectrumBands = 20;

    double rms = 0;
    double peak = 0;
    double low = 0;
    double mid = 0;
    double high = 0;
    double sampleRate = 0;
    std::int64_t buffers = 0;
    std::int64_t frames = 0;
    double receivedAt = 0;
    std::array<double, spectrumBands> spectrum{};
    double centroid = 0;
    double flatness = 0;
    double flux = 0;
    double analysisAt = 0;
    std::int64_t spectralFrames = 0;

    // The RMS in decibels relative to full scale, never below -100.
    double db() const;

    bool operator==(const AudioFeatures&) const = default;
};

}  // namespace velmora
