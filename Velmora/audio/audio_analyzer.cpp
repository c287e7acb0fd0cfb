#include "Velmora/audio/audio_analyzer.h"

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
// processor has it. No FMA: the products and sums round as written. Not under
// ThreadSanitizer: the clones' resolvers run while the program is being loaded,
// before its runtime is up, and crash there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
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
// a sum differs from a running sum. Every function or lambda that takes or
// returns one by value is always inlined: a call between the AVX2 clone and a
// function compiled for the default target would pass it in different
// registers on the two sides (even in unoptimised builds).
using Float8 = float __attribute__((vector_size(32)));
using Float4 = float __attribute__((vector_size(16)));
using Int8 = std::int32_t __attribute__((vector_size(32)));
using Double4 = double __attribute__((vector_size(32)));
using Long4 = std::int64_t __attribute__((vector_size(32)));

// Unaligned views of the arrays, typed so that the optimiser knows what a
// store can touch.
using UnalignedFloat8 = float __attribute__((vector_size(32), aligned(alignof(float))));
using UnalignedFloat4 = float __attribute__((vector_size(16), aligned(alignof(float))));
using UnalignedDouble4 = double __attribute__((vector_size(32), aligned(alignof(double))));

[[gnu::always_inline]] inline Float4 loadFloat4(const float* from) {
    return *reinterpret_cast<const UnalignedFloat4*>(from);
}

[[gnu::always_inline]] inline Float8 load(const float* from) {
    return *reinterpret_cast<const UnalignedFloat8*>(from);
}

[[gnu::always_inline]] inline Double4 load(const double* from) {
    return *reinterpret_cast<const UnalignedDouble4*>(from);
}

[[gnu::always_inline]] inline void store(float* to, Float8 v) {
    *reinterpret_cast<UnalignedFloat8*>(to) = v;
}

[[gnu::always_inline]] inline void store(double* to, Double4 v) {
    *reinterpret_cast<UnalignedDouble4*>(to) = v;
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

// The bit patterns of the lanes (std::bit_cast of vector types trips
// GCC's undefined-behaviour sanitiser).
[[gnu::always_inline]] inline Int8 bitsOf(Float8 v) {
    Int8 bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

[[gnu::always_inline]] inline Double4 widen(Float4 v) {
    return Double4{v[0], v[1], v[2], v[3]};
}

[[gnu::always_inline]] inline Double4 squareRoot(Double4 v) {
    return Double4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
}

// The sum of the logarithms of the magnitudes is kept as a product whose
// exponent is moved into an integer after at most eight factors per lane: one
// logarithm per frame instead of one per bin. A factor lies between 1e-12
// (2^-40) and the square root of the largest float (2^64), so eight of them on
// a mantissa in [1, 2) stay well inside the range of a double. Non-finite
// magnitudes do not fit this scheme; the caller notices them by the sum of
// the magnitudes.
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

[[gnu::always_inline]] inline void normalise(double& product, std::int64_t& exponent) {
    auto bits = std::bit_cast<std::int64_t>(product);
    exponent += (bits >> 52) - 1023;
    product = std::bit_cast<double>((bits & mantissaBits) | exponentOfOne);
}

// The power re^2 + im^2 of each bin in [from, to) of one transform, in single
// precision, widened and divided by the channel count; stored into `power`
// for the first channel and added for the others. Where the count is a power
// of two the division is left to the last channel: scaling by a power of two
// is exact, so dividing the sum gives the same bits as summing the quotients.
template <bool first, bool exactInverse>
[[gnu::always_inline]] inline void addPower(const float* spectrum, double* power, std::size_t from,
                                            std::size_t to, double divisor) {
    auto put = [&](std::size_t k, Double4 p) __attribute__((always_inline)) {
        if (!exactInverse) p /= divisor;
        store(power + k, first ? p : load(power + k) + p);
    };
    std::size_t k = from;
    for (; k + 8 <= to; k += 8) {
        Float8 a = load(spectrum + 2 * k);
        Float8 b = load(spectrum + 2 * k + 8);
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
        const double p = exactInverse ? static_cast<double>(p32) : static_cast<double>(p32) / divisor;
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

// The power re^2 + im^2 of each bin in [from, to) of one transform, in single
// precision. Eight bins at a time, so that the real and imaginary parts part
// ways with in-lane shuffles; one 64-bit permutation restores the bin order.
[[gnu::always_inline]] inline void singlePower(const float* spectrum, float* power, std::size_t from,
                                               std::size_t to) {
    std::size_t k = from;
    for (; k + 8 <= to; k += 8) {
        Float8 a = load(spectrum + 2 * k);
        Float8 b = load(spectrum + 2 * k + 8);
        a *= a;
        b *= b;
        const Float8 p = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
                         __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
        store(power + k, __builtin_shufflevector(p, p, 0, 1, 4, 5, 2, 3, 6, 7));
    }
    for (; k < to; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        power[k] = re * re + im * im;
    }
}

// How the channels' powers meet in the last pass: one channel; two, whose
// single-precision powers are both at hand; or more, the others summed in
// double precision (divided by the count, or not yet where it is a power of
// two).
enum class Mix { one, two, manyExact, manyDivided };

// What the pass over the magnitudes adds up: vector lanes plus a scalar part
// for the bins that do not fill a vector.
struct MagnitudeSums {
    Double4 magnitudes{};
    Double4 weighted{};
    Double4 flux{};
    Double4 product{1, 1, 1, 1};
    Long4 exponent{};
    double tailMagnitudes = 0;
    double tailWeighted = 0;
    double tailFlux = 0;
    double tailProduct = 1;
    std::int64_t tailExponent = 0;

    double sumOfMagnitudes() const { return lanesSum(magnitudes) + tailMagnitudes; }
    double sumOfWeighted() const { return lanesSum(weighted) + tailWeighted; }
    double sumOfFlux() const { return lanesSum(flux) + tailFlux; }

    // The sum of the logarithms of every factor taken.
    double sumOfLogs() {
        normalise(product, exponent);
        const double mantissas = (product[0] * product[1]) * (product[2] * product[3]) * tailProduct;
        const auto total =
            static_cast<double>(exponent[0] + exponent[1] + exponent[2] + exponent[3] + tailExponent);
        return std::log(mantissas) + total * std::numbers::ln2;
    }
};

// The spectrum bands and the level band of a frame, accumulated per piece.
struct BandSums {
    // One slot more than there are bands: the weight of a missing second
    // band goes there, and nothing reads it.
    std::array<Double4, AudioAnalyzer::bands + 1> spectrum{};
    std::array<double, AudioAnalyzer::bands + 1> spectrumTail{};
    std::array<Double4, 3> levels{};
    std::array<double, 3> levelsTail{};
};

// The last channel's pass over the analysed bins, piece by piece: the power of
// each bin (the channel's own, divided by the channel count, plus what the
// other channels left in `power`), its magnitude, and every sum the features
// need. The magnitudes replace the previous frame's in `previous` as they are
// read.
template <Mix mix>
[[gnu::always_inline]] inline void lastChannelPass(const float* last, const float* first, const double* power,
                                                   double* previous,
                                                   std::span<const AudioAnalyzer::Piece> pieces,
                                                   const double* weightA, const double* weightB,
                                                   const std::array<double, AudioAnalyzer::bands>* filters,
                                                   const double* frequency, double divisor,
                                                   MagnitudeSums& result, BandSums& bandSums) {
    // A local copy, so that the running sums stay in registers.
    MagnitudeSums sums = result;
    const double inverse = 1.0 / divisor;
    // Read through a volatile, so that GCC cannot fold the values into the
    // loop: a maximum against a variable becomes one max instruction, against
    // a constant a compare and a blend.
    static volatile double floorValue = magnitudeFloor;
    static volatile double zeroValue = 0;
    const Double4 floor = Double4{} + floorValue;
    const Double4 zero = Double4{} + zeroValue;
    for (const AudioAnalyzer::Piece& piece : pieces) {
        Double4 energy{}, inA{}, inB{};
        auto chunk = [&](std::size_t k) __attribute__((always_inline)) {
            Double4 p = widen(loadFloat4(last + k));
            if constexpr (mix == Mix::two) p = (widen(loadFloat4(first + k)) + p) * inverse;
            if constexpr (mix == Mix::manyExact) p = (load(power + k) + p) * inverse;
            if constexpr (mix == Mix::manyDivided) p = load(power + k) + p / divisor;

            const Double4 m = squareRoot(p);
            const Double4 rise = m - load(previous + k);
            store(previous + k, m);
            energy += p;
            inA += p * load(weightA + k);
            inB += p * load(weightB + k);
            sums.magnitudes += m;
            sums.weighted += load(frequency + k) * m;
            sums.flux += rise > zero ? rise : zero;
            sums.product *= m > floor ? m : floor;
        };
        std::size_t k = piece.from;
        if (!piece.general) {
            constexpr std::size_t group = 4 * factorsPerNormalisation;
            for (; k + group <= piece.to; k += group) {
                for (std::size_t i = 0; i < group; i += 4) chunk(k + i);
                normalise(sums.product, sums.exponent);
            }
            if (k + 4 <= piece.to) {
                for (; k + 4 <= piece.to; k += 4) chunk(k);
                normalise(sums.product, sums.exponent);
            }
        }
        double tailEnergy = 0, tailA = 0, tailB = 0;
        for (; k < piece.to; ++k) {
            double p = last[k];
            if constexpr (mix == Mix::two) p = (static_cast<double>(first[k]) + p) * inverse;
            if constexpr (mix == Mix::manyExact) p = (power[k] + p) * inverse;
            if constexpr (mix == Mix::manyDivided) p = power[k] + p / divisor;

            const double m = std::sqrt(p);
            tailEnergy += p;
            if (piece.general) {
                for (std::size_t j = 0; j < AudioAnalyzer::bands; ++j) {
                    if (filters[k][j] != 0) bandSums.spectrumTail[j] += p * filters[k][j];
                }
            } else {
                tailA += p * weightA[k];
                tailB += p * weightB[k];
            }
            sums.tailMagnitudes += m;
            sums.tailWeighted += frequency[k] * m;
            sums.tailFlux += std::max(0.0, m - previous[k]);
            previous[k] = m;
            sums.tailProduct *= std::max(magnitudeFloor, m);
            normalise(sums.tailProduct, sums.tailExponent);
        }
        bandSums.spectrum[piece.a] += inA;
        bandSums.spectrum[piece.b] += inB;
        bandSums.spectrumTail[piece.a] += tailA;
        bandSums.spectrumTail[piece.b] += tailB;
        bandSums.levels[piece.level] += energy;
        bandSums.levelsTail[piece.level] += tailEnergy;
    }
    result = sums;
}

// Copies `count` samples from `source` to `samples`, replacing those that are
// not finite (NaN or infinite) by silence, and returns the sum of squares in
// double precision. Raises
// `peakBits` to the largest |v|: for finite floats the order of |v| is the
// order of its bit pattern, which lets the peak run as an integer maximum.
[[gnu::always_inline]] inline double cleanSamples(const float* source, float* samples, std::size_t count,
                                                  std::int32_t& peakBits) {
    constexpr std::int32_t magnitudeBits = 0x7fffffff;
    constexpr std::int32_t largestFinite = 0x7f7fffff;
    // The usual block is all finite: one pass that copies and sums, widening
    // straight from memory, and the largest magnitude tells afterwards
    // whether that was so. Otherwise the copy is cleaned and read again the
    // same way, so that its sum is the one the cleaned block would have.
    const std::size_t vectorEnd = count / 16 * 16;
    auto scan = [&](const float* from, std::int32_t& largestBits) __attribute__((always_inline)) {
        Int8 largest{};
        Double4 squares[4] = {};
        for (std::size_t i = 0; i < vectorEnd; i += 16) {
            for (std::size_t half = 0; half < 2; ++half) {
                const float* at = from + i + 8 * half;
                const Float8 values = load(at);
                if (from != samples) store(samples + i + 8 * half, values);
                const Int8 magnitude = bitsOf(values) & magnitudeBits;
                largest = magnitude > largest ? magnitude : largest;
                const Double4 low = widen(loadFloat4(at));
                const Double4 high = widen(loadFloat4(at + 4));
                squares[2 * half] += low * low;
                squares[2 * half + 1] += high * high;
            }
        }
        largestBits = 0;
        for (int lane = 0; lane < 8; ++lane) largestBits = std::max(largestBits, largest[lane]);
        return lanesSum((squares[0] + squares[1]) + (squares[2] + squares[3]));
    };
    std::int32_t vectorPeak = 0;
    double sum = scan(source, vectorPeak);
    if (vectorPeak > largestFinite) {
        for (std::size_t j = 0; j < vectorEnd; ++j) {
            if (!(std::fabs(samples[j]) <= std::numeric_limits<float>::max())) samples[j] = 0;
        }
        sum = scan(samples, vectorPeak);
    }
    peakBits = std::max(peakBits, vectorPeak);
    for (std::size_t i = vectorEnd; i < count; ++i) {
        float& v = samples[i];
        v = source[i];
        if (!(std::fabs(v) <= std::numeric_limits<float>::max())) v = 0;
        peakBits = std::max(peakBits, std::bit_cast<std::int32_t>(v) & magnitudeBits);
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    return sum;
}

}  // namespace

const std::array<double, AudioAnalyzer::bands> AudioAnalyzer::centers = makeCenters();

namespace {
// The distance of neighbouring band centres on the logarithmic axis.
const double spacing = std::log(AudioAnalyzer::centers[1] / AudioAnalyzer::centers[0]);
}  // namespace

namespace {

// Where the arrays of one frame sit within their pages. The last pass stores
// the magnitudes (page offset 0) while it reads the weights and frequencies
// (doubles, same stride, well ahead within the page) and the two channels'
// single-precision powers, whose offsets drift by 4 bytes per bin against the
// magnitudes' 8: from these starting points they stay clear of the recent
// stores over the bins analysed at 44.1 and 48 kHz. The powers are written
// while the transform's output (see the platform's plan) is read a little
// ahead of them; the window multiply stores the transform's input while it
// reads the pending samples and the window away from it.
constexpr std::size_t weightAOffset = 512;
constexpr std::size_t weightBOffset = 1024;
constexpr std::size_t frequencyOffset = 1536;
constexpr std::size_t powerOffset = 2560;
constexpr std::size_t singlePowerOffsets[2] = {3520, 3776};
constexpr std::size_t windowOffset = 2816;
constexpr std::size_t arenaPage = 4096;

// Hands out consecutive arrays from one block, each starting on a fresh page
// at its offset.
class ArenaLayout {
public:
    explicit ArenaLayout(unsigned char* base) : base_(base) {}
    template <typename T>
    T* place(std::size_t count, std::size_t pageOffset) {
        cursor_ = (cursor_ + arenaPage - 1) / arenaPage * arenaPage + pageOffset;
        T* at = base_ == nullptr ? nullptr : reinterpret_cast<T*>(base_ + cursor_);
        cursor_ += count * sizeof(T);
        return at;
    }
    std::size_t size() const { return cursor_; }

private:
    unsigned char* base_;
    std::size_t cursor_ = 0;
};

}  // namespace

void AudioAnalyzer::ArenaDelete::operator()(unsigned char* block) const noexcept {
    ::operator delete[](block, std::align_val_t{arenaPage});
}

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

    auto layOut = [&](unsigned char* base) {
        ArenaLayout layout(base);
        weightA_ = layout.place<double>(usedBins, weightAOffset);
        weightB_ = layout.place<double>(usedBins, weightBOffset);
        binFrequency_ = layout.place<double>(usedBins, frequencyOffset);
        power_ = layout.place<double>(usedBins, powerOffset);
        singlePower_[0] = layout.place<float>(usedBins, singlePowerOffsets[0]);
        singlePower_[1] = layout.place<float>(usedBins, singlePowerOffsets[1]);
        window_ = layout.place<float>(frameLength, windowOffset);
        return layout.size();
    };
    const std::size_t arenaSize = layOut(nullptr);
    arena_.reset(new (std::align_val_t{arenaPage}) unsigned char[arenaSize]());
    layOut(arena_.get());
    std::copy(window.begin(), window.end(), window_);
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
        sumOfSquares += cleanSamples(channels[c].data(), samples.data() + start, frameCount, peakBits);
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
    prepareTables(sampleRate);
}

void AudioAnalyzer::prepareTables(double sampleRate) {
    firstBin_ = endBin_ = 1;
    bool inside = false;
    for (std::size_t k = 1; k < usedBins; ++k) {
        if (!analysed(binFrequency(k, sampleRate), sampleRate)) continue;
        if (!inside) firstBin_ = k;
        inside = true;
        endBin_ = k + 1;
    }

    for (std::size_t k = 0; k < usedBins; ++k) binFrequency_[k] = binFrequency(k, sampleRate);
    pieces_.clear();
    std::fill_n(weightA_, usedBins, 0.0);
    std::fill_n(weightB_, usedBins, 0.0);
    for (std::size_t k = firstBin_; k < endBin_; ++k) {
        const double f = binFrequency(k, sampleRate);
        Piece bin;
        bin.from = static_cast<std::uint32_t>(k);
        bin.to = static_cast<std::uint32_t>(k + 1);
        bin.level = f < midFrequency ? 0 : f < highFrequency ? 1 : 2;
        std::size_t weights = 0;
        for (std::size_t j = 0; j < bands; ++j) {
            if (filters[k][j] == 0) continue;
            if (weights == 0) {
                bin.a = static_cast<std::uint8_t>(j);
                weightA_[k] = filters[k][j];
            } else if (weights == 1) {
                bin.b = static_cast<std::uint8_t>(j);
                weightB_[k] = filters[k][j];
            }
            ++weights;
        }
        if (weights > 2) {
            bin.general = true;
            bin.a = bin.b = bands;
            weightA_[k] = weightB_[k] = 0;
        }
        Piece* last = pieces_.empty() ? nullptr : &pieces_.back();
        if (last != nullptr && last->a == bin.a && last->b == bin.b && last->level == bin.level &&
            last->general == bin.general) {
            last->to = bin.to;
        } else {
            pieces_.push_back(bin);
        }
    }
}

VELMORA_VECTOR_CLONES void AudioAnalyzer::analyseFrame(std::size_t offset, double sampleRate, double now) {
    const std::size_t channelCount = pending.size();
    const double remaining = static_cast<double>(pending[0].size() - offset);
    const double frameTime = now - (remaining - static_cast<double>(hop)) / sampleRate;
    const std::size_t first = firstBin_;
    const std::size_t end = endBin_;

    // The magnitudes are written over the previous frame's as they are read;
    // without a previous frame they rise from zero, and that flux is dropped.
    const bool hasPrevious = previousMagnitude.size() == usedBins;
    if (!hasPrevious) {
        previousMagnitude.clear();
        previousMagnitude.resize(usedBins);
    }

    MagnitudeSums sums;
    BandSums bandSums;
    double* power = power_;
    const auto input = setup->input();
    for (std::size_t c = 0; c < channelCount; ++c) {
        const float* x = pending[c].data() + offset;
        const float* w = window_;
        for (std::size_t i = 0; i < frameLength; ++i) input[i] = x[i] * w[i];
        setup->execute();
        const float* spectrum = reinterpret_cast<const float*>(setup->output().data());
        if (c + 1 == channelCount || channelCount == 2) {
            singlePower(spectrum, singlePower_[c + 1 == channelCount ? 1 : 0], first, end);
        } else if (c == 0) {
            addPower<true>(spectrum, power, first, end, channelCount);
        } else {
            addPower<false>(spectrum, power, first, end, channelCount);
        }
    }

    const float* last = singlePower_[1];
    const float* firstOfTwo = singlePower_[0];
    const double divisor = static_cast<double>(channelCount);
    double* previous = previousMagnitude.data();
    const auto* rows = filters.data();
    const double* frequency = binFrequency_;
    auto pass = [&]<Mix mix>() __attribute__((always_inline)) {
        lastChannelPass<mix>(last, firstOfTwo, power, previous, pieces_, weightA_, weightB_, rows, frequency,
                             divisor, sums, bandSums);
    };
    if (channelCount == 1) {
        pass.operator()<Mix::one>();
    } else if (channelCount == 2) {
        pass.operator()<Mix::two>();
    } else if ((channelCount & (channelCount - 1)) == 0) {
        pass.operator()<Mix::manyExact>();
    } else {
        pass.operator()<Mix::manyDivided>();
    }

    latest.low = level(lanesSum(bandSums.levels[0]) + bandSums.levelsTail[0], correction);
    latest.mid = level(lanesSum(bandSums.levels[1]) + bandSums.levelsTail[1], correction);
    latest.high = level(lanesSum(bandSums.levels[2]) + bandSums.levelsTail[2], correction);
    std::array<double, bands> accumulators;
    for (std::size_t j = 0; j < bands; ++j) {
        accumulators[j] = lanesSum(bandSums.spectrum[j]) + bandSums.spectrumTail[j];
    }
    for (std::size_t j = 0; j < bands; ++j) latest.spectrum[j] = level(accumulators[j], correction);

    const double count = static_cast<double>(end - first);
    const double magnitudes = sums.sumOfMagnitudes();
    double logs = 0;
    if (std::isfinite(magnitudes)) {
        logs = sums.sumOfLogs();
    } else {
        // An overflowing transform: infinite magnitudes make the sum of the
        // logarithms infinite, which the product cannot tell.
        const double* m = previousMagnitude.data();
        for (std::size_t k = first; k < end; ++k) logs += std::log(std::max(magnitudeFloor, m[k]));
    }

    const bool energetic = magnitudes > energyThreshold;
    latest.centroid = energetic ? sums.sumOfWeighted() / magnitudes : 0;
    latest.flatness = energetic ? std::min(1.0, std::exp(logs / count) / (magnitudes / count)) : 0;
    latest.flux = hasPrevious && energetic ? std::min(1.0, sums.sumOfFlux() / magnitudes) : 0;
    latest.analysisAt = frameTime;
    latest.spectralFrames += 1;
}

}  // namespace velmora
