#include "Velmora/audio/AudioAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {

constexpr std::size_t frameLength = platform::DftPlan::length;
constexpr std::size_t hop = frameLength / 2;
constexpr double lowestFrequency = 20.0;
constexpr double highestFrequency = 20000.0;
constexpr double midFrequency = 250.0;
constexpr double highFrequency = 2000.0;
constexpr double magnitudeFloor = 1e-12;
constexpr double energyThreshold = 1e-8;

std::array<double, AudioAnalyzer::bands> makeCenters() {
    std::array<double, AudioAnalyzer::bands> centers{};
    for (std::size_t j = 0; j < centers.size(); ++j) {
        centers[j] = 50.0 * std::pow(320.0, static_cast<double>(j) / 19.0);
    }
    return centers;
}

double binFrequency(std::size_t k, double sampleRate) {
    return static_cast<double>(k) * sampleRate * (1.0 / static_cast<double>(frameLength));
}

bool analysed(double f, double sampleRate) {
    return f >= lowestFrequency && f < std::min(sampleRate / 2.0, highestFrequency);
}

double level(double energy, double correction) {
    return std::sqrt(2.0 * energy) / static_cast<double>(frameLength) / correction;
}

}  // namespace

const std::array<double, AudioAnalyzer::bands> AudioAnalyzer::centers = makeCenters();

namespace {
// The distance of neighbouring band centres on the logarithmic axis.
const double spacing = std::log(AudioAnalyzer::centers[1] / AudioAnalyzer::centers[0]);
}  // namespace

AudioAnalyzer::AudioAnalyzer() : AudioAnalyzer(platform::makeDftPlan) {}

AudioAnalyzer::AudioAnalyzer(const platform::DftPlanFactory& makePlan) : setup(makePlan ? makePlan() : nullptr) {
    if (!setup) {
        std::fputs("Velmora cannot run: no 2048-point DFT plan could be made for the audio analyser.\n", stderr);
        std::abort();
    }
    platform::fillHannWindow(window);
    double sum = 0;
    for (float w : window) {
        const float square = w * w;
        sum += static_cast<double>(square);
    }
    correction = std::sqrt((1.0 / static_cast<double>(frameLength)) * sum);
    previousMagnitude.reserve(usedBins);
}

AudioAnalyzer::~AudioAnalyzer() = default;

void AudioAnalyzer::reset() {
    pending.clear();
    previousMagnitude.clear();
    latest = AudioFeatures{};
}

AudioFeatures AudioAnalyzer::ingest(const std::vector<std::vector<float>>& channels, double sampleRate,
                                    double now) {
    channelViews_.assign(channels.begin(), channels.end());
    return ingest(std::span<const std::span<const float>>(channelViews_), sampleRate, now);
}

AudioFeatures AudioAnalyzer::ingest(std::span<const std::span<const float>> channels, double sampleRate,
                                    double now) {
    const std::size_t channelCount = channels.size();
    if (channelCount == 0) return latest;
    const std::size_t frameCount = channels[0].size();
    if (frameCount == 0 || !(sampleRate > 0)) return latest;
    for (const auto& channel : channels) {
        if (channel.size() != frameCount) return latest;
    }

    if (latest.sampleRate != sampleRate || channelCount != pending.size()) {
        changeFormat(sampleRate, channelCount);
    }

    for (auto& samples : pending) samples.reserve(samples.size() + frameCount);
    double sumOfSquares = 0;
    float peak = 0;
    for (std::size_t i = 0; i < frameCount; ++i) {
        for (std::size_t c = 0; c < channelCount; ++c) {
            float v = channels[c][i];
            if (!std::isfinite(v)) v = 0;
            pending[c].push_back(v);
            const double wide = v;
            sumOfSquares += wide * wide;
            peak = std::max(peak, std::fabs(v));
        }
    }

    latest.rms = std::sqrt(sumOfSquares / static_cast<double>(frameCount * channelCount));
    latest.peak = peak;
    latest.sampleRate = sampleRate;
    latest.receivedAt = now;
    latest.buffers += 1;
    latest.frames += static_cast<std::int64_t>(frameCount);

    // Frames are read at a moving offset and the consumed samples are dropped
    // once at the end, so a long block costs one move instead of one per frame.
    std::size_t offset = 0;
    if (pending[0].size() >= frameLength) {
        prepareRate(sampleRate);
        while (pending[0].size() - offset >= frameLength) {
            analyseFrame(offset, sampleRate, now);
            offset += hop;
        }
        for (auto& samples : pending) {
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(offset));
        }
    }
    return latest;
}

void AudioAnalyzer::changeFormat(double sampleRate, std::size_t channelCount) {
    pending.resize(channelCount);
    for (auto& samples : pending) samples.clear();
    previousMagnitude.clear();
    latest.spectrum.fill(0);
    latest.centroid = 0;
    latest.flatness = 0;
    latest.flux = 0;
    latest.analysisAt = 0;
    latest.spectralFrames = 0;

    filters.assign(usedBins, {});
    weights_.clear();
    for (std::size_t k = 0; k < usedBins; ++k) {
        weightStart_[k] = weights_.size();
        const double f = binFrequency(k, sampleRate);
        if (!(f > 0)) continue;
        for (std::size_t j = 0; j < bands; ++j) {
            const double w = std::max(0.0, 1.0 - std::fabs(std::log(f / centers[j])) / spacing);
            filters[k][j] = w;
            if (w != 0) weights_.push_back({j, w});
        }
    }
    weightStart_[usedBins] = weights_.size();
}

void AudioAnalyzer::prepareRate(double sampleRate) {
    if (tableRate_ == sampleRate) return;
    tableRate_ = sampleRate;
    firstBin_ = endBin_ = midBin_ = highBin_ = 1;
    bool inside = false;
    for (std::size_t k = 1; k < usedBins; ++k) {
        const double f = binFrequency(k, sampleRate);
        binFrequency_[k] = f;
        if (!analysed(f, sampleRate)) continue;
        if (!inside) {
            inside = true;
            firstBin_ = midBin_ = highBin_ = k;
        }
        endBin_ = k + 1;
        if (f < midFrequency) midBin_ = k + 1;
        if (f < highFrequency) highBin_ = k + 1;
    }
}

void AudioAnalyzer::analyseFrame(std::size_t offset, double sampleRate, double now) {
    const std::size_t channelCount = pending.size();
    const double remaining = static_cast<double>(pending[0].size() - offset);
    const double frameTime = now - (remaining - static_cast<double>(hop)) / sampleRate;

    std::fill(power_.begin() + firstBin_, power_.begin() + endBin_, 0.0);
    std::array<double, 3> energy{};
    const auto input = setup->input();
    const auto output = setup->output();
    const double divisor = static_cast<double>(channelCount);
    for (const auto& samples : pending) {
        const float* x = samples.data() + offset;
        for (std::size_t i = 0; i < frameLength; ++i) input[i] = x[i] * window[i];
        setup->execute();
        const auto bandEnd = std::array{midBin_, highBin_, endBin_};
        std::size_t k = firstBin_;
        for (std::size_t band = 0; band < 3; ++band) {
            double sum = energy[band];
            for (; k < bandEnd[band]; ++k) {
                const float re = output[k].real();
                const float im = output[k].imag();
                const float p32 = re * re + im * im;
                const double p = static_cast<double>(p32) / divisor;
                sum += p;
                power_[k] += p;
            }
            energy[band] = sum;
        }
    }
    latest.low = level(energy[0], correction);
    latest.mid = level(energy[1], correction);
    latest.high = level(energy[2], correction);

    std::array<double, bands> accumulator{};
    const bool hasPrevious = previousMagnitude.size() == usedBins;
    double count = 0;
    double sumOfLogs = 0;
    double sumOfMagnitudes = 0;
    double sumOfWeightedFrequencies = 0;
    double fluxSum = 0;
    for (std::size_t k = firstBin_; k < endBin_; ++k) {
        const double p = power_[k];
        for (std::size_t w = weightStart_[k]; w < weightStart_[k + 1]; ++w) {
            accumulator[weights_[w].band] += p * weights_[w].weight;
        }
        const double m = std::sqrt(p);
        magnitude_[k] = m;
        count += 1;
        sumOfLogs += std::log(std::max(magnitudeFloor, m));
        sumOfMagnitudes += m;
        sumOfWeightedFrequencies += binFrequency_[k] * m;
        if (hasPrevious) fluxSum += std::max(0.0, m - previousMagnitude[k]);
    }

    for (std::size_t j = 0; j < bands; ++j) latest.spectrum[j] = level(accumulator[j], correction);
    const bool energetic = sumOfMagnitudes > energyThreshold;
    latest.centroid = energetic ? sumOfWeightedFrequencies / sumOfMagnitudes : 0;
    latest.flatness = energetic ? std::min(1.0, std::exp(sumOfLogs / count) / (sumOfMagnitudes / count)) : 0;
    latest.flux = hasPrevious && energetic ? std::min(1.0, fluxSum / sumOfMagnitudes) : 0;
    latest.analysisAt = frameTime;
    latest.spectralFrames += 1;

    // Bins outside the analysed range are zero in the stored magnitudes.
    std::fill(magnitude_.begin(), magnitude_.begin() + firstBin_, 0.0);
    std::fill(magnitude_.begin() + endBin_, magnitude_.end(), 0.0);
    previousMagnitude.assign(magnitude_.begin(), magnitude_.end());
}

}  // namespace velmora
