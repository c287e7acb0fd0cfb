#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Velmora/audio/AudioFeatures.h"
#include "Velmora/platform/dft.h"

namespace velmora {

// Turns blocks of float PCM (one array per channel) into `AudioFeatures`:
// the loudness of every block at once, and one 2048-point analysis frame (Hann
// window, hop 1024) for every 1024 new samples per channel.
//
// Not thread-safe: one owner calls it from one queue.
class AudioAnalyzer {
public:
    static constexpr std::size_t bands = AudioFeatures::spectrumBands;
    static constexpr std::size_t usedBins = platform::DftPlan::length / 2;

    // Centre frequencies of the spectrum bands: 50 * 320^(j/19) Hz, 50 Hz to 16 kHz.
    static const std::array<double, bands> centers;

    // Stops the program when the platform cannot make a DFT plan: the analyser
    // has no way of working without one.
    AudioAnalyzer();
    explicit AudioAnalyzer(const platform::DftPlanFactory& makePlan);
    ~AudioAnalyzer();

    AudioAnalyzer(const AudioAnalyzer&) = delete;
    AudioAnalyzer& operator=(const AudioAnalyzer&) = delete;

    // Forgets the format, the pending samples, the previous frame and every
    // counter; the window, its correction and the plan stay.
    void reset();

    // Takes one block: `channels` of equal, non-zero length at `sampleRate` Hz,
    // received at `now` (uptime seconds). A block that does not meet this is
    // ignored and changes nothing. Returns a copy of `latest`.
    AudioFeatures ingest(std::span<const std::span<const float>> channels, double sampleRate, double now);
    AudioFeatures ingest(const std::vector<std::vector<float>>& channels, double sampleRate, double now);

    // The stored state. Only `latest` is meant to be written from outside; the
    // rest is exposed so that it can be inspected.
    const int n = static_cast<int>(platform::DftPlan::length);
    std::unique_ptr<platform::DftPlan> setup;
    std::vector<std::vector<float>> pending;
    std::array<float, platform::DftPlan::length> window{};
    std::vector<std::array<double, bands>> filters;
    std::vector<double> previousMagnitude;
    double correction = 1.0;
    AudioFeatures latest;

    // A run of analysed bins [from, to) that lies in one level band (0 low,
    // 1 mid, 2 high) and has its weights in the same spectrum bands: weight
    // A in band `a`, weight B in band `b`. A bin with fewer bands points the
    // missing ones at the unread slot `bands`; a bin with more than two
    // (which only rounding can make) is `general` and uses its whole row.
    struct Piece {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        std::uint8_t a = bands;
        std::uint8_t b = bands;
        std::uint8_t level = 0;
        bool general = false;
    };

private:
    void changeFormat(double sampleRate, std::size_t channelCount);
    void prepareTables(double sampleRate);
    void analyseFrame(std::size_t offset, double sampleRate, double now);

    // Derived from the sample rate on a format change: the analysed bins are
    // [firstBin_, endBin_), cut into pieces.
    std::size_t firstBin_ = 1;
    std::size_t endBin_ = 1;
    std::vector<Piece> pieces_;

    // Per-bin tables and the scratch of one frame, kept here so that a frame
    // allocates nothing; aligned for the vector loops.
    alignas(64) std::array<double, usedBins> weightA_{};
    alignas(64) std::array<double, usedBins> weightB_{};
    alignas(64) std::array<double, usedBins> power_{};
    alignas(64) std::array<std::array<float, usedBins>, 2> singlePower_{};
    alignas(64) std::array<double, usedBins> binFrequency_{};
    std::vector<std::span<const float>> channelViews_;
};

}  // namespace velmora
