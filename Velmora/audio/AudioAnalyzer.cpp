#include "Velmora/audio/AudioAnalyzer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

// The per-block loops also get an AVX2 version, chosen at load time where the
// processor has it. No FMA: the products and sums round as written.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELMORA_VECTOR_CLONES
#endif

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

[[gnu::always_inline]] inline double level(double energy, double correction) {
    return std::sqrt(2.0 * energy) / static_cast<double>(frameLength) / correction;
}

// Sums term(k) for k in [first, end) in four interleaved partial sums, which
// keeps the adds independent (and lets the compiler pair them up); the result
// differs from a running sum by rounding only.
template <typename Term>
[[gnu::always_inline]] inline double sum(std::size_t first, std::size_t end, Term term) {
    double lanes[4] = {0, 0, 0, 0};
    std::size_t k = first;
    for (; k + 4 <= end; k += 4) {
        lanes[0] += term(k);
        lanes[1] += term(k + 1);
        lanes[2] += term(k + 2);
        lanes[3] += term(k + 3);
    }
    for (; k < end; ++k) lanes[0] += term(k);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// The sum of ln(max(floor, m[k])) over [first, end). Products of up to sixteen
// factors stay within double range (each factor lies between 1e-12 and the
// square root of the largest float), so one logarithm per sixteen bins
// suffices; the result differs from summing the logarithms by rounding only.
[[gnu::always_inline]] inline double sumOfLogs(const double* m, std::size_t first, std::size_t end) {
    constexpr std::size_t group = 16;
    double total = 0;
    for (std::size_t k = first; k < end; k += group) {
        const std::size_t stop = std::min(end, k + group);
        double product = 1;
        for (std::size_t i = k; i < stop; ++i) product *= std::max(magnitudeFloor, m[i]);
        total += std::log(product);
    }
    return total;
}

}  // namespace

const std::array<double, AudioAnalyzer::bands> AudioAnalyzer::centers = makeCenters();

namespace {
// The distance of neighbouring band centres on the logarithmic axis.
const double spacing = std::log(AudioAnalyzer::centers[1] / AudioAnalyzer::centers[0]);
}  // namespace

AudioAnalyzer::AudioAnalyzer() : AudioAnalyzer(platform::makeDftPlan) {}

AudioAnalyzer::AudioAnalyzer(const platform::DftPlanFactory& makePlan)
    : setup(makePlan ? makePlan() : nullptr) {
    if (!setup) {
        std::fputs("Velmora cannot run: no 2048-point DFT plan could be made for the audio analyser.\n",
                   stderr);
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
    magnitude_.reserve(usedBins);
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

VELMORA_VECTOR_CLONES AudioFeatures AudioAnalyzer::ingest(std::span<const std::span<const float>> channels,
                                                          double sampleRate, double now) {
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

    // Each channel on its own, so that the loop runs over contiguous samples;
    // the pooled sum and peak come out the same up to the order of the adds.
    double sumOfSquares = 0;
    float peak = 0;
    for (std::size_t c = 0; c < channelCount; ++c) {
        auto& samples = pending[c];
        const std::size_t start = samples.size();
        // Room for the most a channel can hold with blocks of this size, so
        // that steady blocks never allocate again.
        samples.reserve(frameLength - 1 + frameCount);
        samples.resize(start + frameCount);
        float* out = samples.data() + start;
        const float* in = channels[c].data();
        // Not finite (NaN or infinite) counts as silence.
        for (std::size_t i = 0; i < frameCount; ++i) {
            out[i] = std::fabs(in[i]) <= std::numeric_limits<float>::max() ? in[i] : 0.0f;
        }
        // For finite floats the order of |v| is the order of its bit pattern,
        // which lets the peak run as an integer maximum.
        std::uint32_t peakBits = 0;
        for (std::size_t i = 0; i < frameCount; ++i) {
            peakBits = std::max(peakBits, std::bit_cast<std::uint32_t>(out[i]) & 0x7fffffffu);
        }
        peak = std::max(peak, std::bit_cast<float>(peakBits));
        sumOfSquares += sum(0, frameCount, [&](std::size_t i) {
            const double v = out[i];
            return v * v;
        });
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
    for (std::size_t k = 0; k < usedBins; ++k) {
        const double f = binFrequency(k, sampleRate);
        if (!(f > 0)) continue;
        for (std::size_t j = 0; j < bands; ++j) {
            filters[k][j] = std::max(0.0, 1.0 - std::fabs(std::log(f / centers[j])) / spacing);
        }
    }
    // Each band is a triangle, so its non-zero weights form one run of bins.
    columnWeights_.clear();
    for (std::size_t j = 0; j < bands; ++j) {
        std::size_t first = 0;
        while (first < usedBins && filters[first][j] == 0) ++first;
        std::size_t end = usedBins;
        while (end > first && filters[end - 1][j] == 0) --end;
        columns_[j] = {first, end - first, columnWeights_.size()};
        for (std::size_t k = first; k < end; ++k) columnWeights_.push_back(filters[k][j]);
    }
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

VELMORA_VECTOR_CLONES void AudioAnalyzer::analyseFrame(std::size_t offset, double sampleRate, double now) {
    const std::size_t channelCount = pending.size();
    const double remaining = static_cast<double>(pending[0].size() - offset);
    const double frameTime = now - (remaining - static_cast<double>(hop)) / sampleRate;
    const std::size_t first = firstBin_;
    const std::size_t end = endBin_;

    // Dividing by a power of two is exact as a multiplication.
    const bool powerOfTwo = (channelCount & (channelCount - 1)) == 0;
    const double divisor = static_cast<double>(channelCount);
    const double inverse = 1.0 / divisor;
    double* power = power_.data();
    const auto input = setup->input();
    for (std::size_t c = 0; c < channelCount; ++c) {
        const float* x = pending[c].data() + offset;
        for (std::size_t i = 0; i < frameLength; ++i) input[i] = x[i] * window[i];
        setup->execute();
        const float* out = reinterpret_cast<const float*>(setup->output().data());
        for (std::size_t k = first; k < end; ++k) {
            const float re = out[2 * k];
            const float im = out[2 * k + 1];
            const float p32 = re * re + im * im;
            const double p =
                powerOfTwo ? static_cast<double>(p32) * inverse : static_cast<double>(p32) / divisor;
            power[k] = c == 0 ? p : power[k] + p;
        }
    }
    auto energy = [&](std::size_t from, std::size_t to) {
        return sum(from, to, [&](std::size_t k) { return power[k]; });
    };
    latest.low = level(energy(first, midBin_), correction);
    latest.mid = level(energy(midBin_, highBin_), correction);
    latest.high = level(energy(highBin_, end), correction);

    for (std::size_t j = 0; j < bands; ++j) {
        const Column& column = columns_[j];
        const std::size_t from = std::max(column.first, first);
        const std::size_t to = std::min(column.first + column.count, end);
        const double* w = columnWeights_.data() + column.offset - column.first;
        const double accumulator =
            from < to ? sum(from, to, [&](std::size_t k) { return power[k] * w[k]; }) : 0.0;
        latest.spectrum[j] = level(accumulator, correction);
    }

    magnitude_.resize(usedBins);
    double* m = magnitude_.data();
    for (std::size_t k = first; k < end; ++k) m[k] = std::sqrt(power[k]);
    const double count = static_cast<double>(end - first);
    const double logs = sumOfLogs(m, first, end);
    const double magnitudes = sum(first, end, [&](std::size_t k) { return m[k]; });
    const double* f = binFrequency_.data();
    const double weightedFrequencies = sum(first, end, [&](std::size_t k) { return f[k] * m[k]; });
    const bool hasPrevious = previousMagnitude.size() == usedBins;
    const double* previous = previousMagnitude.data();
    const double fluxSum =
        hasPrevious ? sum(first, end, [&](std::size_t k) { return std::max(0.0, m[k] - previous[k]); }) : 0.0;

    const bool energetic = magnitudes > energyThreshold;
    latest.centroid = energetic ? weightedFrequencies / magnitudes : 0;
    latest.flatness = energetic ? std::min(1.0, std::exp(logs / count) / (magnitudes / count)) : 0;
    latest.flux = hasPrevious && energetic ? std::min(1.0, fluxSum / magnitudes) : 0;
    latest.analysisAt = frameTime;
    latest.spectralFrames += 1;

    // Bins outside the analysed range are zero in the stored magnitudes.
    std::fill(m, m + first, 0.0);
    std::fill(m + end, m + usedBins, 0.0);
    previousMagnitude.swap(magnitude_);
}

}  // namespace velmora
