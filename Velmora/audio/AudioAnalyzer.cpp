#include "Velmora/audio/AudioAnalyzer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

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

// Vectors of the frame loops, in GCC's generic vector extension: each clone of
// a function gets the widest instructions its target has (two SSE registers
// stand in for one AVX register in the default clone). Lane-wise arithmetic
// rounds exactly like the same scalar operation; only the order of the adds in
// a sum differs from a running sum.
using Float8 = float __attribute__((vector_size(32)));
using Float4 = float __attribute__((vector_size(16)));
using Int8 = std::int32_t __attribute__((vector_size(32)));
using Double4 = double __attribute__((vector_size(32)));
using Long4 = std::int64_t __attribute__((vector_size(32)));

template <typename Vector, typename T>
[[gnu::always_inline]] inline Vector load(const T* from) {
    Vector v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <typename Vector, typename T>
[[gnu::always_inline]] inline void store(T* to, Vector v) {
    std::memcpy(to, &v, sizeof v);
}

[[gnu::always_inline]] inline double lanesSum(Double4 v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// Lane-by-lane construction: GCC turns it into one conversion instruction,
// where __builtin_convertvector takes two halves.
[[gnu::always_inline]] inline Double4 widenLow(Float8 v) {
    return Double4{v[0], v[1], v[2], v[3]};
}

[[gnu::always_inline]] inline Double4 widenHigh(Float8 v) {
    return Double4{v[4], v[5], v[6], v[7]};
}

[[gnu::always_inline]] inline Double4 squareRoot(Double4 v) {
    return Double4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
}

// The sum of the logarithms of the magnitudes is kept as a product whose
// exponent is moved into an integer every few factors: one logarithm per frame
// instead of one per bin. A factor lies between 1e-12 (2^-40) and the square
// root of the largest float (2^64), so eight of them on a mantissa in [1, 2)
// stay well inside the range of a double. Non-finite magnitudes do not fit
// this scheme; the caller notices them by the sum of the magnitudes.
constexpr int factorsPerNormalisation = 8;
constexpr std::int64_t mantissaBits = 0x000fffffffffffff;
constexpr std::int64_t exponentOfOne = 0x3ff0000000000000;

[[gnu::always_inline]] inline void normalise(Double4& product, Long4& exponent) {
    Long4 bits;
    std::memcpy(&bits, &product, sizeof bits);
    exponent += (bits >> 52) - 1023;
    bits = (bits & mantissaBits) | exponentOfOne;
    std::memcpy(&product, &bits, sizeof bits);
}

// Running sums of the per-bin pass over the magnitudes.
struct MagnitudeSums {
    Double4 magnitudes{};
    Double4 weighted{};
    Double4 flux{};
    Double4 product{1, 1, 1, 1};
    Long4 exponent{};
    int factors = 0;
    double tailMagnitudes = 0;
    double tailWeighted = 0;
    double tailFlux = 0;
    double tailProduct = 1;
    long tailExponent = 0;
};

// One pass over the bins [from, to): the magnitude of each bin from its power,
// the sums of the magnitudes, of frequency times magnitude, of the rises over
// the previous frame's magnitudes and of the logarithms; the magnitudes replace
// the previous ones in place. Returns the sum of the powers of the range.
[[gnu::always_inline]] inline double magnitudePass(const double* power, const double* frequency,
                                                   double* previous, std::size_t from, std::size_t to,
                                                   MagnitudeSums& sums) {
    Double4 energy{};
    std::size_t k = from;
    for (; k + 4 <= to; k += 4) {
        const Double4 p = load<Double4>(power + k);
        const Double4 m = squareRoot(p);
        const Double4 rise = m - load<Double4>(previous + k);
        store(previous + k, m);
        energy += p;
        sums.magnitudes += m;
        sums.weighted += load<Double4>(frequency + k) * m;
        sums.flux += rise > 0 ? rise : 0;
        sums.product *= m > magnitudeFloor ? m : magnitudeFloor;
        if (++sums.factors == factorsPerNormalisation) {
            normalise(sums.product, sums.exponent);
            sums.factors = 0;
        }
    }
    double tailEnergy = 0;
    for (; k < to; ++k) {
        const double p = power[k];
        const double m = std::sqrt(p);
        tailEnergy += p;
        sums.tailMagnitudes += m;
        sums.tailWeighted += frequency[k] * m;
        sums.tailFlux += std::max(0.0, m - previous[k]);
        previous[k] = m;
        int exponent = 0;
        sums.tailProduct = std::frexp(sums.tailProduct * std::max(magnitudeFloor, m), &exponent);
        sums.tailExponent += exponent;
    }
    return lanesSum(energy) + tailEnergy;
}

// The sum of the logarithms of all factors taken by `magnitudePass`.
inline double sumOfLogs(MagnitudeSums& sums) {
    normalise(sums.product, sums.exponent);
    const double mantissas =
        (sums.product[0] * sums.product[1]) * (sums.product[2] * sums.product[3]) * sums.tailProduct;
    const auto exponent = static_cast<double>(sums.exponent[0] + sums.exponent[1] + sums.exponent[2] +
                                              sums.exponent[3] + sums.tailExponent);
    return std::log(mantissas) + exponent * std::numbers::ln2;
}

// Sum of a[k] * b[k] over [from, to).
[[gnu::always_inline]] inline double dot(const double* a, const double* b, std::size_t from, std::size_t to) {
    Double4 lanes0{}, lanes1{};
    std::size_t k = from;
    for (; k + 8 <= to; k += 8) {
        lanes0 += load<Double4>(a + k) * load<Double4>(b + k);
        lanes1 += load<Double4>(a + k + 4) * load<Double4>(b + k + 4);
    }
    if (k + 4 <= to) {
        lanes0 += load<Double4>(a + k) * load<Double4>(b + k);
        k += 4;
    }
    double tail = 0;
    for (; k < to; ++k) tail += a[k] * b[k];
    return lanesSum(lanes0 + lanes1) + tail;
}

// The power re^2 + im^2 of each bin in [from, to) of one transform, in single
// precision, widened and divided by the channel count (as a multiplication
// by its inverse where that is exact, a power of two); stored into `power`
// for the first channel and added for the others.
template <bool first, bool exactInverse>
[[gnu::always_inline]] inline void addPower(const float* spectrum, double* power, std::size_t from,
                                            std::size_t to, double divisor) {
    const double inverse = 1.0 / divisor;
    auto put = [&](std::size_t k, Double4 p) {
        p = exactInverse ? p * inverse : p / divisor;
        store(power + k, first ? p : load<Double4>(power + k) + p);
    };
    std::size_t k = from;
    for (; k + 8 <= to; k += 8) {
        Float8 a = load<Float8>(spectrum + 2 * k);
        Float8 b = load<Float8>(spectrum + 2 * k + 8);
        a *= a;
        b *= b;
        const Float8 p = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14) +
                         __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
        put(k, widenLow(p));
        put(k + 4, widenHigh(p));
    }
    for (; k < to; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        const float p32 = re * re + im * im;
        const double p =
            exactInverse ? static_cast<double>(p32) * inverse : static_cast<double>(p32) / divisor;
        power[k] = first ? p : power[k] + p;
    }
}

template <bool first>
[[gnu::always_inline]] inline void addPower(const float* spectrum, double* power, std::size_t from,
                                            std::size_t to, std::size_t channelCount) {
    const double divisor = static_cast<double>(channelCount);
    if ((channelCount & (channelCount - 1)) == 0) {
        addPower<first, true>(spectrum, power, from, to, divisor);
    } else {
        addPower<first, false>(spectrum, power, from, to, divisor);
    }
}

// Copies `count` samples from `in` to `out`, not finite ones (NaN or infinite)
// as silence, and returns their sum of squares in double precision. Raises
// `peakBits` to the largest |v|: for finite floats the order of |v| is the
// order of its bit pattern, which lets the peak run as an integer maximum.
[[gnu::always_inline]] inline double takeSamples(const float* in, float* out, std::size_t count,
                                                 std::int32_t& peakBits) {
    constexpr std::int32_t magnitudeBits = 0x7fffffff;
    constexpr std::int32_t largestFinite = 0x7f7fffff;
    Int8 peak{};
    Double4 squares0{}, squares1{};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const Int8 bits = load<Int8>(in + i);
        const Int8 magnitude = bits & magnitudeBits;
        const Int8 finite = magnitude <= largestFinite;
        store(out + i, bits & finite);
        const Int8 clean = magnitude & finite;
        peak = clean > peak ? clean : peak;
        const Float8 v = load<Float8>(out + i);
        const Double4 low = widenLow(v);
        const Double4 high = widenHigh(v);
        squares0 += low * low;
        squares1 += high * high;
    }
    double tail = 0;
    for (; i < count; ++i) {
        const float v = std::fabs(in[i]) <= std::numeric_limits<float>::max() ? in[i] : 0.0f;
        out[i] = v;
        peakBits = std::max(peakBits, std::bit_cast<std::int32_t>(v) & magnitudeBits);
        tail += static_cast<double>(v) * static_cast<double>(v);
    }
    for (int lane = 0; lane < 8; ++lane) peakBits = std::max(peakBits, peak[lane]);
    return lanesSum(squares0 + squares1) + tail;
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
    std::int32_t peakBits = 0;
    for (std::size_t c = 0; c < channelCount; ++c) {
        auto& samples = pending[c];
        const std::size_t start = samples.size();
        // Room for the most a channel can hold with blocks of this size, so
        // that steady blocks never allocate again.
        samples.reserve(frameLength - 1 + frameCount);
        samples.resize(start + frameCount);
        sumOfSquares += takeSamples(channels[c].data(), samples.data() + start, frameCount, peakBits);
    }
    const float peak = std::bit_cast<float>(peakBits);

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

    double* power = power_.data();
    const auto input = setup->input();
    for (std::size_t c = 0; c < channelCount; ++c) {
        const float* x = pending[c].data() + offset;
        for (std::size_t i = 0; i < frameLength; ++i) input[i] = x[i] * window[i];
        setup->execute();
        const float* spectrum = reinterpret_cast<const float*>(setup->output().data());
        if (c == 0) {
            addPower<true>(spectrum, power, first, end, channelCount);
        } else {
            addPower<false>(spectrum, power, first, end, channelCount);
        }
    }

    // The magnitudes are written over the previous frame's as they are read;
    // without a previous frame they rise from zero, and that flux is dropped.
    const bool hasPrevious = previousMagnitude.size() == usedBins;
    if (!hasPrevious) {
        previousMagnitude.clear();
        previousMagnitude.resize(usedBins);
    }
    double* magnitude = previousMagnitude.data();
    MagnitudeSums sums;
    const double* frequency = binFrequency_.data();
    latest.low = level(magnitudePass(power, frequency, magnitude, first, midBin_, sums), correction);
    latest.mid = level(magnitudePass(power, frequency, magnitude, midBin_, highBin_, sums), correction);
    latest.high = level(magnitudePass(power, frequency, magnitude, highBin_, end, sums), correction);

    for (std::size_t j = 0; j < bands; ++j) {
        const Column& column = columns_[j];
        const std::size_t from = std::max(column.first, first);
        const std::size_t to = std::min(column.first + column.count, end);
        const double* w = columnWeights_.data() + column.offset - column.first;
        latest.spectrum[j] = level(from < to ? dot(power, w, from, to) : 0.0, correction);
    }

    const double count = static_cast<double>(end - first);
    const double magnitudes = lanesSum(sums.magnitudes) + sums.tailMagnitudes;
    const double weightedFrequencies = lanesSum(sums.weighted) + sums.tailWeighted;
    const double fluxSum = lanesSum(sums.flux) + sums.tailFlux;
    double logs = 0;
    if (std::isfinite(magnitudes)) {
        logs = sumOfLogs(sums);
    } else {
        // An overflowing transform: infinite magnitudes make the sum of the
        // logarithms infinite, which the product cannot tell.
        for (std::size_t k = first; k < end; ++k) logs += std::log(std::max(magnitudeFloor, magnitude[k]));
    }

    const bool energetic = magnitudes > energyThreshold;
    latest.centroid = energetic ? weightedFrequencies / magnitudes : 0;
    latest.flatness = energetic ? std::min(1.0, std::exp(logs / count) / (magnitudes / count)) : 0;
    latest.flux = hasPrevious && energetic ? std::min(1.0, fluxSum / magnitudes) : 0;
    latest.analysisAt = frameTime;
    latest.spectralFrames += 1;
}

}  // namespace velmora
