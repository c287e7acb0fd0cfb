#pragma once

#include <array>
#include <cstddef>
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

private:
    // The non-zero part of one band's column of `filters`: the weights of
    // bins [first, first + count), stored at columnWeights_[offset ..).
    struct Column {
        std::size_t first = 0;
        std::size_t count = 0;
        std::size_t offset = 0;
    };

    void changeFormat(double sampleRate, std::size_t channelCount);
    void prepareRate(double sampleRate);
    void analyseFrame(std::size_t offset, double sampleRate, double now);

    std::array<Column, bands> columns_{};
    std::vector<double> columnWeights_;

    // Derived from the sample rate of the block being analysed: the analysed
    // bins are [firstBin_, endBin_), split into low [firstBin_, midBin_),
    // mid [midBin_, highBin_) and high [highBin_, endBin_).
    double tableRate_ = 0;
    std::size_t firstBin_ = 0;
    std::size_t midBin_ = 0;
    std::size_t highBin_ = 0;
    std::size_t endBin_ = 0;

    // Scratch of one frame, kept here so that a frame allocates nothing: the
    // channel-averaged power of each bin and the bin frequencies. Aligned for
    // the vector loops, and the second array is moved off the first one's
    // page offset so that stores to one never look like loads from the other.
    alignas(64) std::array<double, usedBins> power_{};
    std::array<double, 24> pageOffsetPad_{};
    alignas(64) std::array<double, usedBins> binFrequency_{};
    std::vector<std::span<const float>> channelViews_;
};

}  // namespace velmora
