/*
 * Exercises the audio analyser, which collects blocks of samples and analyses 2048 of them at a
 * time, moving on by 1024. Some tests feed it synthetic signals and look at the returned features
 * and at its internal buffers, filters and previous magnitudes. Others replace the transform with
 * a fixed spectrum, so that a single bin can be followed into its band without window or rounding
 * effects. The last group feeds the same blocks to a plain reference implementation and compares
 * the two after each block. State carries over from one call to the next, so the order of the
 * ingest calls matters within a test.
 */
#include "Velmora/audio/audio_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/audio/reference_analysis.h"
#include "tests/audio/signals.h"

namespace velmora {
namespace {

using testing::Channels;

constexpr double rate48k = 48000;

// Centre frequency of bin k in a 2048-point transform. At 48000 Hz the bins lie 23.4375 Hz apart,
// so bin 100 is at 2343.75 Hz.
double binHz(int k, double rate) {
    return k * rate / 2048.0;
}

// A plan that ignores its input and returns a spectrum chosen by the test, so
// that each bin's way through the analysis can be followed on its own.
class FixedSpectrumPlan final : public platform::DftPlan {
public:
    explicit FixedSpectrumPlan(std::vector<std::complex<float>>* spectrum) : spectrum_(spectrum) {}
    std::span<float, length> input() override { return input_; }
    // Copies at every execution, so changes made to the test's vector after the plan was built
    // still take effect. The vector must not hold more values than the output array.
    void execute() override { std::copy(spectrum_->begin(), spectrum_->end(), output_.begin()); }
    std::span<const std::complex<float>, bins> output() const override { return output_; }

private:
    // Not owned: it points into the test's FixedSpectrum, which has to outlive the analyser
    // holding this plan.
    std::vector<std::complex<float>>* spectrum_;
    std::array<float, length> input_{};
    std::array<std::complex<float>, bins> output_{};
};

// Holds the spectrum and hands out plans that refer to it. The factory captures `this`, so the
// object must neither move nor die while a factory or plan is in use; the tests declare it before
// the analyser, which is then destroyed first.
struct FixedSpectrum {
    // The parentheses ask for that many zero values. Braces could be taken as a list of elements
    // instead.
    std::vector<std::complex<float>> bins = std::vector<std::complex<float>>(platform::DftPlan::bins);
    platform::DftPlanFactory factory() {
        return [this] { return std::make_unique<FixedSpectrumPlan>(&bins); };
    }
};

Channels silence(std::size_t channels, std::size_t frames) {
    return Channels(channels, std::vector<float>(frames));
}

// The comparison with zero is exact, because these fields must be cleared or never set rather than
// computed as something small. The levels low, mid and high are not covered here.
void expectSpectralStateCleared(const AudioFeatures& f) {
    EXPECT_EQ(f.spectralFrames, 0);
    EXPECT_EQ(f.spectrum, (std::array<double, 20>{}));
    EXPECT_EQ(f.centroid, 0);
    EXPECT_EQ(f.flatness, 0);
    EXPECT_EQ(f.flux, 0);
    EXPECT_EQ(f.analysisAt, 0);
}

// The level is 20 times the base-10 logarithm of the rms with a floor at -100 dB, which is reached
// at an rms of 0.00001. Zero and negative values also give the floor instead of an infinity or
// NaN, while there is no ceiling at 0 dB: an rms of 10 gives 20.
TEST(AudioFeaturesTest, DecibelsOfRms) {
    struct Case {
        double rms;
        double db;
    };
    for (const Case& c : {Case{0, -100}, Case{1, 0}, Case{0.1, -20}, Case{10, 20}, Case{0.00001, -100},
                          Case{0.000001, -100}, Case{-1, -100}}) {
        AudioFeatures features;
        features.rms = c.rms;
        EXPECT_NEAR(features.db(), c.db, 1e-12) << "rms " << c.rms;
    }
    const AudioFeatures fresh;
    EXPECT_EQ(fresh.db(), -100);
    EXPECT_EQ(fresh.spectrum, (std::array<double, 20>{}));
}

// The twenty centres span a factor of 320 in nineteen equal ratios, each about 1.355.
TEST(AudioAnalyzerTest, BandCentresRunLogarithmicallyFrom50HzTo16kHz) {
    const auto& centers = AudioAnalyzer::centers;
    EXPECT_DOUBLE_EQ(centers[0], 50);
    EXPECT_DOUBLE_EQ(centers[19], 16000);
    for (std::size_t j = 1; j < centers.size(); ++j) {
        EXPECT_NEAR(centers[j] / centers[j - 1], std::pow(320.0, 1.0 / 19), 1e-12);
    }
}

TEST(AudioAnalyzerTest, ConstructedStateHasNormalisedWindowAndNoFormat) {
    AudioAnalyzer analyzer;
    EXPECT_EQ(analyzer.n, 2048);
    EXPECT_TRUE(analyzer.pending.empty());
    EXPECT_TRUE(analyzer.filters.empty());
    EXPECT_TRUE(analyzer.previousMagnitude.empty());
    EXPECT_EQ(analyzer.latest, AudioFeatures{});
    // The window has the shape k * (1 - cos), whose mean square is 1.5 * k * k. With k = sqrt(2/3)
    // this is 1, so windowing leaves the average power of a steady signal unchanged and the
    // correction stays close to 1.
    const double k = std::sqrt(2.0 / 3.0);
    EXPECT_EQ(analyzer.window[0], 0.0f);
    EXPECT_FLOAT_EQ(analyzer.window[512], static_cast<float>(k));
    EXPECT_FLOAT_EQ(analyzer.window[1024], static_cast<float>(2 * k));
    EXPECT_FLOAT_EQ(analyzer.window[1], analyzer.window[2047]);  // periodic, not symmetric over 2048
    EXPECT_NEAR(analyzer.correction, 1.0, 1e-6);
}

// A factory that returns no plan must end the process with this message. The statement runs in a
// child process, so the other tests are not affected.
TEST(AudioAnalyzerDeathTest, StopsWhenNoPlanCanBeMade) {
    EXPECT_DEATH(AudioAnalyzer([] { return std::unique_ptr<platform::DftPlan>(); }),
                 "no 2048-point DFT plan");
}

TEST(AudioAnalyzerTest, FiltersAreLogTrianglesRebuiltForEachRate) {
    AudioAnalyzer analyzer;
    testing::ReferenceAnalysis reference;
    // One analyser goes through all the rates, so filters left over from the previous rate would
    // be noticed. The 16 silent samples are enough because the filters depend on the rate, not on
    // the signal.
    for (double rate : {48000.0, 40960.0, 8000.0}) {
        analyzer.ingest(silence(1, 16), rate, 0);
        reference.ingest(silence(1, 16), rate, 0);
        ASSERT_EQ(analyzer.filters.size(), 1024u);
        EXPECT_EQ(analyzer.filters[0], (std::array<double, 20>{}));
        for (std::size_t k = 0; k < 1024; ++k) {
            for (std::size_t j = 0; j < 20; ++j) {
                ASSERT_NEAR(analyzer.filters[k][j], reference.filters[k][j], 1e-12)
                    << rate << " " << k << " " << j;
            }
            const double f = binHz(static_cast<int>(k), rate);
            // Between the first and the last centre, one triangle falls exactly as fast as the
            // next one rises over log frequency, so the weights of a bin add up to 1. Outside that
            // range only one side of an outer triangle is left and the sum drops below 1.
            if (f >= 50 && f <= 16000) {
                double sum = 0;
                for (double w : analyzer.filters[k]) sum += w;
                EXPECT_NEAR(sum, 1.0, 1e-9) << rate << " bin " << k;
            }
        }
    }
    // At 40960 Hz bin 2 lies at 40 Hz, below the first centre: band 0 still
    // gives it a partial weight.
    analyzer.ingest(silence(1, 16), 40960, 0);
    // Adjacent centres are ln(320)/19, about 0.3036, apart on the log axis, and ln(50/40) is about
    // 0.2231. The weight is 1 - 0.2231/0.3036, or about 0.265.
    EXPECT_NEAR(analyzer.filters[2][0], 1 - std::log(50.0 / 40.0) / (std::log(320.0) / 19), 1e-12);
    EXPECT_NEAR(analyzer.filters[2][0], 0.26, 0.005);
}

// 1000 frames are too few for a 2048-sample analysis, so only loudness, counts and times may
// change while the samples wait in `pending`.
TEST(AudioAnalyzerTest, FirstBlockSetsLoudnessOnly) {
    AudioAnalyzer analyzer;
    Channels block = {testing::binCosine(100, 0.5f, 0, 1000), testing::binCosine(37, 0.25f, 0, 1000)};
    // A negative sample beyond all the others shows that the peak uses the absolute value and
    // looks at every channel, not just the first.
    block[1][10] = -0.75f;
    const AudioFeatures f = analyzer.ingest(block, rate48k, 12.5);
    double squares = 0;
    for (const auto& ch : block)
        for (float v : ch) squares += double(v) * double(v);
    // The mean runs over the samples of both channels together, hence 2000 for 1000 frames.
    EXPECT_NEAR(f.rms, std::sqrt(squares / 2000), 1e-15);
    EXPECT_EQ(f.peak, 0.75);
    EXPECT_EQ(f.sampleRate, rate48k);
    EXPECT_EQ(f.receivedAt, 12.5);
    EXPECT_EQ(f.buffers, 1);
    EXPECT_EQ(f.frames, 1000);
    EXPECT_EQ(f.low, 0);
    EXPECT_EQ(f.mid, 0);
    EXPECT_EQ(f.high, 0);
    expectSpectralStateCleared(f);
    EXPECT_EQ(f, analyzer.latest);
    EXPECT_EQ(analyzer.pending.size(), 2u);
    EXPECT_EQ(analyzer.pending[1].size(), 1000u);
}

// A rejected block returns the previous features and leaves no trace, not even in the buffer count
// or the receive time. The NaN rate needs a case of its own because it compares false with
// everything, so a plain test for rate <= 0 would let it through.
TEST(AudioAnalyzerTest, RejectedBlocksChangeNothing) {
    struct Case {
        std::string name;
        Channels channels;
        double rate;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"no channels", {}, rate48k},
        {"empty channel 0", {{}, {}}, rate48k},
        {"empty channel 0 only", {{}, {0.5f}}, rate48k},
        {"unequal lengths", {std::vector<float>(512, 0.5f), std::vector<float>(511, 0.5f)}, rate48k},
        {"zero rate", silence(2, 512), 0},
        {"negative rate", silence(2, 512), -48000},
        {"NaN rate", silence(2, 512), nan},
    };
    for (const Case& c : cases) {
        AudioAnalyzer analyzer;
        // 3000 frames complete one analysis and leave 1976 samples waiting, so the buffers, the
        // previous magnitudes and the features all hold something that a bad block could disturb.
        analyzer.ingest(Channels(2, testing::binCosine(10, 0.3f, 0, 3000)), rate48k, 1);
        const AudioFeatures before = analyzer.latest;
        const auto pendingBefore = analyzer.pending;
        const auto previousBefore = analyzer.previousMagnitude;
        EXPECT_EQ(analyzer.ingest(c.channels, c.rate, 2), before) << c.name;
        EXPECT_EQ(analyzer.latest, before) << c.name;
        EXPECT_EQ(analyzer.pending, pendingBefore) << c.name;
        EXPECT_EQ(analyzer.previousMagnitude, previousBefore) << c.name;
    }
}

// Replacing a bad sample with zero must give exactly the result of a signal that had zero there
// from the start. The positions cover the first and last sample and alternate between the
// channels: 0 and 1500 fall in channel 0, 7 and 2999 in channel 1.
TEST(AudioAnalyzerTest, NonFiniteSamplesCountAsZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float bad : {nan, inf, -inf}) {
        Channels dirty = {testing::binCosine(50, 0.5f, 0, 3000), testing::binCosine(80, 0.5f, 0, 3000)};
        Channels clean = dirty;
        for (std::size_t i : {0u, 7u, 1500u, 2999u}) {
            dirty[i % 2][i] = bad;
            clean[i % 2][i] = 0;
        }
        AudioAnalyzer withBad, withZeros;
        const AudioFeatures a = withBad.ingest(dirty, rate48k, 1);
        const AudioFeatures b = withZeros.ingest(clean, rate48k, 1);
        EXPECT_EQ(a, b) << bad;
        EXPECT_TRUE(std::isfinite(a.rms) && a.peak <= 0.5) << bad;
        // A single NaN let into the transform would spread to every bin and then stay on as the
        // comparison for the next flux, so the stored magnitudes are compared as well.
        EXPECT_EQ(withBad.previousMagnitude, withZeros.previousMagnitude) << bad;
    }
    AudioAnalyzer analyzer;
    const AudioFeatures f = analyzer.ingest(Channels{{nan, inf, -inf, nan}}, rate48k, 0);
    EXPECT_EQ(f.rms, 0);
    EXPECT_EQ(f.peak, 0);
    // A block made up only of bad samples is still accepted and counted; it is silent, not
    // rejected.
    EXPECT_EQ(f.buffers, 1);
}

// An analysis needs 2048 waiting samples and then drops the oldest 1024, keeping the rest for the
// overlap. A block of 5000 is analysed at 5000, 3976 and 2952 waiting samples and leaves 1928.
// Blocks of 480 first reach 2048 with the fifth, at 2400, which leaves 1376 and then 1856 after
// the sixth.
TEST(AudioAnalyzerTest, CountsAnalysisFramesOverBlocks) {
    struct Case {
        std::string name;
        std::vector<std::size_t> blocks;
        std::vector<std::int64_t> spectralFrames;  // after each block
        std::size_t pendingAfter;
    };
    const std::vector<Case> cases = {
        {"three blocks of 1024", {1024, 1024, 1024}, {0, 1, 2}, 1024},
        {"one block of 5000", {5000}, {3}, 1928},
        {"just short of a frame", {2047}, {0}, 2047},
        {"exactly one frame", {2048}, {1}, 1024},
        {"small blocks", {480, 480, 480, 480, 480, 480}, {0, 0, 0, 0, 1, 1}, 1856},
        {"one sample completes a frame", {2047, 1, 1023, 1}, {0, 1, 1, 2}, 1024},
    };
    for (const Case& c : cases) {
        AudioAnalyzer analyzer;
        std::size_t fed = 0;
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            const auto f = analyzer.ingest(Channels(2, testing::binCosine(20, 0.5f, fed, c.blocks[b])),
                                           rate48k, static_cast<double>(b));
            fed += c.blocks[b];
            EXPECT_EQ(f.spectralFrames, c.spectralFrames[b]) << c.name << " block " << b;
            EXPECT_EQ(f.buffers, static_cast<std::int64_t>(b + 1)) << c.name;
            EXPECT_EQ(f.frames, static_cast<std::int64_t>(fed)) << c.name;
        }
        // Each channel must hold the same remainder, since the channels are cut into frames
        // together.
        for (const auto& ch : analyzer.pending) EXPECT_EQ(ch.size(), c.pendingAfter) << c.name;
    }
}

TEST(AudioAnalyzerTest, TimesTheLastFrameOfALongBlock) {
    AudioAnalyzer analyzer;
    // 5000 pending: frames start at 5000, 3976 and 2952 samples; the last one's
    // middle lies (2952 - 1024) samples before the end of the block.
    const auto f = analyzer.ingest(Channels(2, testing::binCosine(20, 0.5f, 0, 5000)), rate48k, 100);
    EXPECT_EQ(f.spectralFrames, 3);
    // That is 1928 samples, or about 40.2 ms, before the end of the block: the analysis time is
    // about 99.96 s although the block arrived at 100 s.
    EXPECT_DOUBLE_EQ(f.analysisAt, 100 - (2952.0 - 1024) / rate48k);
    EXPECT_EQ(f.receivedAt, 100);
}

TEST(AudioAnalyzerTest, FormatChangeDropsSpectralStateButKeepsCounting) {
    struct Case {
        std::string name;
        std::size_t channels;
        double rate;
    };
    for (const Case& c : {Case{"new rate", 2, 44100}, Case{"mono", 1, rate48k},
                          Case{"three channels", 3, rate48k}, Case{"mono at a new rate", 1, 96000}}) {
        AudioAnalyzer analyzer;
        // 3072 frames give two analyses and leave 1024 samples waiting. Those must not be joined
        // with samples of another rate or channel count, so the new block is expected to find the
        // buffers empty.
        analyzer.ingest(Channels(2, testing::binCosine(30, 0.5f, 0, 3072)), rate48k, 1);
        ASSERT_EQ(analyzer.latest.spectralFrames, 2);
        ASSERT_EQ(analyzer.previousMagnitude.size(), 1024u);

        auto f = analyzer.ingest(Channels(c.channels, testing::binCosine(30, 0.5f, 0, 1000)), c.rate, 2);
        expectSpectralStateCleared(f);
        EXPECT_EQ(f.buffers, 2) << c.name;
        // The total runs on across formats: 3072 + 1000.
        EXPECT_EQ(f.frames, 4072) << c.name;
        EXPECT_EQ(f.sampleRate, c.rate) << c.name;
        EXPECT_GT(f.rms, 0) << c.name;
        EXPECT_EQ(analyzer.pending.size(), c.channels) << c.name;
        EXPECT_EQ(analyzer.pending[0].size(), 1000u) << c.name;
        EXPECT_TRUE(analyzer.previousMagnitude.empty()) << c.name;
        AudioAnalyzer fresh;
        fresh.ingest(silence(1, 1), c.rate, 0);
        // The filters depend on the rate alone, so a new analyser given a single mono sample
        // provides the right ones for any channel count.
        EXPECT_EQ(analyzer.filters, fresh.filters) << c.name;

        // The 1048 frames bring the new format to exactly 2048. This first analysis has no earlier
        // magnitudes to compare with, so its flux is 0.
        f = analyzer.ingest(Channels(c.channels, testing::binCosine(30, 0.5f, 1000, 1048)), c.rate, 3);
        EXPECT_EQ(f.spectralFrames, 1) << c.name;
        EXPECT_EQ(f.flux, 0) << c.name;
        EXPECT_GT(f.centroid, 0) << c.name;
    }
}

TEST(AudioAnalyzerTest, ResetForgetsEverythingButWindowAndFilters) {
    AudioAnalyzer analyzer;
    analyzer.ingest(Channels(2, testing::binCosine(30, 0.5f, 0, 3000)), rate48k, 1);
    const auto filters = analyzer.filters;
    const auto window = analyzer.window;
    analyzer.reset();
    EXPECT_EQ(analyzer.latest, AudioFeatures{});
    EXPECT_TRUE(analyzer.pending.empty());
    EXPECT_TRUE(analyzer.previousMagnitude.empty());
    // The window never changes and the filters depend only on the rate, so a reset can keep both
    // without carrying over anything from the old signal.
    EXPECT_EQ(analyzer.filters, filters);
    EXPECT_EQ(analyzer.window, window);

    // The same format again still starts afresh: no flux against the frames
    // from before the reset.
    auto f = analyzer.ingest(Channels(2, testing::binCosine(30, 0.5f, 0, 2048)), rate48k, 5);
    EXPECT_EQ(f.buffers, 1);
    EXPECT_EQ(f.frames, 2048);
    EXPECT_EQ(f.spectralFrames, 1);
    EXPECT_EQ(f.flux, 0);
}

// Bin k alone carries power; where it ends up shows the analysed range and the
// bands at each rate.
TEST(AudioAnalyzerTest, AnalysedBinsAndTheirBands) {
    enum Band { none, low, mid, high };
    struct Case {
        double rate;
        int bin;
        Band band;
    };
    // The cases sit on either side of each edge. Bands begin at 20, 250 and 2000 Hz, and an edge
    // belongs to the band above it: at 16000 Hz bin 32 is exactly 250 Hz and counts as mid, bin
    // 256 is exactly 2000 Hz and counts as high. At 48000 Hz bin 853 lies at 19992 Hz and is the
    // last one used.
    const std::vector<Case> cases = {
        {48000, 0, none},    {48000, 1, low},    {48000, 10, low},    {48000, 11, mid},
        {48000, 85, mid},    {48000, 86, high},  {48000, 853, high},  {48000, 854, none},
        {48000, 1023, none}, {44100, 928, high}, {44100, 929, none},   // 20000 Hz limit
        {32000, 1, none},    {32000, 2, low},    {32000, 1023, high},  // Nyquist limit, 20 Hz at bin 1.28
        {16000, 31, low},    {16000, 32, mid},   {16000, 255, mid},   {16000, 256, high},
        {16000, 1023, high}, {8000, 5, none},    {8000, 6, low},
    };
    for (const Case& c : cases) {
        FixedSpectrum spectrum;
        spectrum.bins[c.bin] = {3.0f, 4.0f};  // |X|^2 = 25 per channel
        AudioAnalyzer analyzer(spectrum.factory());
        const auto f = analyzer.ingest(silence(2, 2048), c.rate, 0);
        const std::string where = std::to_string(c.rate) + " Hz, bin " + std::to_string(c.bin);
        // The powers are averaged over the channels, so two channels of 25 remain 25. The factor 2
        // accounts for the mirrored negative frequencies, and dividing by the length and the
        // window correction turns the root into a level.
        const double expected = std::sqrt(2.0 * 25) / 2048 / analyzer.correction;
        EXPECT_DOUBLE_EQ(f.low, c.band == low ? expected : 0) << where;
        EXPECT_DOUBLE_EQ(f.mid, c.band == mid ? expected : 0) << where;
        EXPECT_DOUBLE_EQ(f.high, c.band == high ? expected : 0) << where;
        EXPECT_DOUBLE_EQ(f.centroid, c.band == none ? 0 : binHz(c.bin, c.rate)) << where;
        double spectrumEnergy = 0;
        for (double s : f.spectrum) spectrumEnergy += s * s;
        // Checked only for ignored bins, because an analysed bin can miss all twenty bands as
        // well: 23.4 Hz counts as low but lies more than one band spacing below the first centre
        // at 50 Hz.
        if (c.band == none) {
            EXPECT_EQ(spectrumEnergy, 0) << where;
        }
        // The stored magnitude is the root of the averaged power, here sqrt(25). Ignored bins are
        // stored as 0, so they cannot contribute to a later flux.
        EXPECT_EQ(analyzer.previousMagnitude[c.bin], c.band == none ? 0 : 5.0) << where;
    }
}

TEST(AudioAnalyzerTest, FlatSpectrumIsFullyFlatAndCentredOnItsRange) {
    FixedSpectrum spectrum;
    std::fill(spectrum.bins.begin(), spectrum.bins.end(), std::complex<float>(1.0f, 0.0f));
    AudioAnalyzer analyzer(spectrum.factory());
    const auto f = analyzer.ingest(silence(1, 2048), rate48k, 0);
    EXPECT_DOUBLE_EQ(f.flatness, 1.0);
    // With equal magnitudes the centroid is the midpoint of the analysed bins 1 to 853, that is
    // bin 427 or about 10008 Hz.
    EXPECT_NEAR(f.centroid, (binHz(1, rate48k) + binHz(853, rate48k)) / 2, 1e-9);
    // Band energies count the bins: 10 low, 75 mid, 768 high.
    const double unit = 1.0 / 2048 / analyzer.correction;
    EXPECT_NEAR(f.low, std::sqrt(2.0 * 10) * unit, 1e-15);
    EXPECT_NEAR(f.mid, std::sqrt(2.0 * 75) * unit, 1e-15);
    EXPECT_NEAR(f.high, std::sqrt(2.0 * 768) * unit, 1e-15);
}

// Silence still counts as analysed frames, but the ratios behind centroid, flatness and flux would
// divide zero by zero. They must come out as 0 and not as NaN.
TEST(AudioAnalyzerTest, SilentFramesHaveNoSpectralFeatures) {
    AudioAnalyzer analyzer;
    AudioFeatures f;
    for (int i = 0; i < 3; ++i) f = analyzer.ingest(silence(2, 1024), rate48k, i);
    EXPECT_EQ(f.spectralFrames, 2);
    EXPECT_EQ(f.low, 0);
    EXPECT_EQ(f.mid, 0);
    EXPECT_EQ(f.high, 0);
    EXPECT_EQ(f.spectrum, (std::array<double, 20>{}));
    EXPECT_EQ(f.centroid, 0);
    EXPECT_EQ(f.flatness, 0);
    EXPECT_EQ(f.flux, 0);
}

// Only rises count, measured against the current magnitudes: doubling from m/2 to m gives 0.5, a
// start from silence gives 1, and halving gives 0 like a steady tone.
TEST(AudioAnalyzerTest, FluxMeasuresRisingMagnitudes) {
    struct Case {
        std::string name;
        double growthPerHop;  // the envelope's factor over 1024 samples
        bool silentStart;     // the first two frames are silent
        double flux;
    };
    // Under an exponential envelope every frame is the previous one scaled by
    // the growth, so each bin's magnitude changes by exactly that factor.
    for (const Case& c : {Case{"steady", 1.0, false, 0.0}, Case{"doubling", 2.0, false, 0.5},
                          Case{"halving", 0.5, false, 0.0}, Case{"from silence", 1.0, true, 1.0}}) {
        // Bin 16 has a period of 128 samples, so a hop of 1024 is eight whole periods. Each frame
        // then starts at the same phase, which the exact scaling between frames depends on.
        std::vector<float> signal = testing::binCosine(16, 0.1f, 0, 4096);
        for (std::size_t i = 0; i < signal.size(); ++i) {
            signal[i] *= static_cast<float>(std::pow(c.growthPerHop, static_cast<double>(i) / 1024));
            if (c.silentStart && i < 3072) signal[i] = 0;
        }
        AudioAnalyzer analyzer;
        auto f = analyzer.ingest(Channels{{signal.begin(), signal.begin() + 2048}}, rate48k, 0);
        EXPECT_EQ(f.flux, 0) << c.name;  // the first frame has nothing to compare with
        f = analyzer.ingest(Channels{{signal.begin() + 2048, signal.begin() + 3072}}, rate48k, 1);
        // In the silent case the second frame covers samples 1024 to 3071 and is still silent, so
        // the expected 1 applies only to the third.
        if (!c.silentStart) {
            EXPECT_NEAR(f.flux, c.flux, 1e-4) << c.name;
        }
        f = analyzer.ingest(Channels{{signal.begin() + 3072, signal.end()}}, rate48k, 2);
        EXPECT_EQ(f.spectralFrames, 3) << c.name;
        EXPECT_NEAR(f.flux, c.flux, 1e-4) << c.name;
    }
}

TEST(AudioAnalyzerTest, SineAtABinCentre) {
    AudioAnalyzer analyzer;
    const auto f = analyzer.ingest(Channels(2, testing::binCosine(100, 0.5f, 0, 2048)), rate48k, 0);
    EXPECT_NEAR(f.centroid, binHz(100, rate48k), 0.5);
    EXPECT_LT(f.flatness, 0.01);
    // Bin 100 (2343.75 Hz) is high; a sine of amplitude a has level about a/sqrt(2).
    EXPECT_NEAR(f.high, 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_LT(f.low, 1e-4);
    EXPECT_LT(f.mid, 1e-4);
}

// Single bins of noise vary widely, which lowers the flatness. Averaging the powers of two
// independent channels evens out some of the variation, so the expected value rises with the
// channel count.
TEST(AudioAnalyzerTest, WhiteNoiseFlatnessDependsOnChannelCount) {
    struct Case {
        std::size_t channels;
        double flatness;
    };
    for (const Case& c : {Case{1, 0.85}, Case{2, 0.93}}) {
        std::mt19937 random(7);
        auto noise = [&](std::size_t frames) {
            Channels block;
            for (std::size_t ch = 0; ch < c.channels; ++ch)
                block.push_back(testing::gaussianNoise(random, 0.2f, frames));
            return block;
        };
        AudioAnalyzer analyzer;
        // The first 1024 samples complete no frame. After them each block completes exactly one,
        // so the sum takes in twenty separate analyses and no initial zero.
        analyzer.ingest(noise(1024), rate48k, 0);
        double sum = 0;
        const int frames = 20;
        for (int i = 0; i < frames; ++i) sum += analyzer.ingest(noise(1024), rate48k, i).flatness;
        EXPECT_NEAR(sum / frames, c.flatness, 0.015) << c.channels << " channels";
    }
}

// Feeds `signal` in blocks of the given sizes to `analyzer` and to the plain
// rendering of every step, and checks after each block that they agree up to
// rounding.
void expectAgreesWithPlainAnalysis(AudioAnalyzer& analyzer, const std::string& name, const Channels& signal,
                                   const std::vector<std::size_t>& blocks, double rate) {
    testing::ReferenceAnalysis reference;
    double now = 0;
    int index = 0;
    for (const auto& block : testing::splitBlocks(signal, blocks)) {
        now += static_cast<double>(block[0].size()) / rate;
        const AudioFeatures got = analyzer.ingest(block, rate, now);
        const AudioFeatures want = reference.ingest(block, rate, now);
        const std::string where = name + ", block " + std::to_string(index++);
        // Checked first and fatally: if the two had analysed different numbers of frames, the
        // spectral comparisons below would be about different stretches of signal.
        ASSERT_EQ(got.spectralFrames, want.spectralFrames) << where;
        EXPECT_EQ(got.buffers, want.buffers) << where;
        EXPECT_EQ(got.frames, want.frames) << where;
        EXPECT_EQ(got.peak, want.peak) << where;
        EXPECT_EQ(got.receivedAt, want.receivedAt) << where;
        EXPECT_EQ(got.sampleRate, want.sampleRate) << where;
        EXPECT_NEAR(got.rms, want.rms, 1e-13 * want.rms) << where;
        EXPECT_DOUBLE_EQ(got.analysisAt, want.analysisAt) << where;
        // Single-precision transforms round relative to the frame's
        // strongest component, so quiet bands get an absolute allowance.
        const double scale = std::max({want.low, want.mid, want.high});
        auto nearLevel = [&](double a, double b, const char* what) {
            // Before the first complete frame both the level and the scale are 0, so there is no
            // tolerance at all and the analyser must report exact zeros.
            EXPECT_NEAR(a, b, 1e-5 * b + 1e-7 * scale) << where << " " << what;
        };
        nearLevel(got.low, want.low, "low");
        nearLevel(got.mid, want.mid, "mid");
        nearLevel(got.high, want.high, "high");
        for (std::size_t j = 0; j < 20; ++j) nearLevel(got.spectrum[j], want.spectrum[j], "spectrum");
        EXPECT_NEAR(got.centroid, want.centroid, 1e-6 * want.centroid) << where;
        EXPECT_NEAR(got.flatness, want.flatness, 1e-5) << where;
        EXPECT_NEAR(got.flux, want.flux, 1e-5) << where;
    }
}

// The analyser against the plain rendering of every step, on several signals
// and ways of cutting them into blocks.
TEST(AudioAnalyzerTest, AgreesWithPlainAnalysis) {
    struct Case {
        std::string name;
        double rate;
        Channels signal;
        std::vector<std::size_t> blocks;
    };
    std::mt19937 random(11);
    const std::size_t length = 6 * 1024 + 300;
    // The generators share one random engine, so the noise of a case depends on the calls made
    // before it. Adding or reordering cases changes the signals of those that follow.
    auto mix = [&](double bin, float amplitude, float noise) {
        auto out = testing::binCosine(bin, amplitude, 0, length);
        const auto n = testing::gaussianNoise(random, noise, length);
        for (std::size_t i = 0; i < length; ++i) out[i] += n[i];
        return out;
    };
    auto rising = [&] {
        auto out = testing::gaussianNoise(random, 0.3f, length);
        for (std::size_t i = 0; i < length; ++i) out[i] *= static_cast<float>(i) / length;
        return out;
    };
    const std::vector<Case> cases = {
        {"stereo noise, blocks of 1024", 48000, {mix(0, 0, 0.2f), mix(0, 0, 0.2f)}, {1024}},
        {"stereo tones in noise, 10 ms blocks",
         48000,
         {mix(100.5, 0.4f, 0.01f), mix(7.25, 0.6f, 0.02f)},
         {480}},
        {"mono rising noise, one long block", 44100, {rising()}, {length}},
        {"three channels, odd blocks",
         22050,
         {mix(3, 0.5f, 0.05f), rising(), mix(900, 0.2f, 0.01f)},
         {777, 2500, 1}},
        {"mono tone, uneven blocks at 96 kHz", 96000, {mix(40.3, 0.7f, 0.001f)}, {4096, 100, 2000}},
    };
    for (const Case& c : cases) {
        AudioAnalyzer analyzer;
        expectAgreesWithPlainAnalysis(analyzer, c.name, c.signal, c.blocks, c.rate);
        EXPECT_GT(analyzer.latest.spectralFrames, 0) << c.name;
    }
}

// The ways the channels' powers are combined (four channels, a power of two;
// six, not one), and a rate at which a bin falls on a band centre, where
// rounding can leave it a tiny weight in both neighbouring bands as well.
TEST(AudioAnalyzerTest, AgreesWithPlainAnalysisForManyChannelsAndBinsOnACentre) {
    struct Case {
        std::string name;
        double rate;
        std::size_t channels;
        std::vector<std::size_t> blocks;
    };
    // Solves 38 * rate / 2048 = centre 9 for the rate. The centre is about 768 Hz, which gives a
    // rate of about 41.4 kHz.
    const double centreRate = 2048 * AudioAnalyzer::centers[9] / 38;  // bin 38 on centre 9
    const std::vector<Case> cases = {
        {"four channels", 48000, 4, {1024}},
        {"six channels", 44100, 6, {700, 1500}},
        {"a bin on a band centre", centreRate, 2, {1024}},
    };
    for (const Case& c : cases) {
        std::mt19937 random(13);
        const std::size_t length = 4 * 1024 + 100;
        Channels signal;
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            // The tones lie at bins 5, 42.5, 80 and so on, one for each channel, so a channel that
            // is left out or counted twice changes the combined spectrum visibly.
            auto channel = testing::binCosine(5 + 37.5 * static_cast<double>(ch), 0.3f, 0, length);
            const auto noise = testing::gaussianNoise(random, 0.05f, length);
            for (std::size_t i = 0; i < length; ++i) channel[i] += noise[i];
            signal.push_back(std::move(channel));
        }
        AudioAnalyzer analyzer;
        expectAgreesWithPlainAnalysis(analyzer, c.name, signal, c.blocks, c.rate);
        EXPECT_GT(analyzer.latest.spectralFrames, 1) << c.name;
        // Exact comparison works because the case stores this very value. Three nonzero weights,
        // the band's own and one on each side, confirm that the rate really produces the rounding
        // case; otherwise the test could pass without ever reaching it.
        if (c.rate == centreRate) {
            const auto& row = analyzer.filters[38];
            EXPECT_EQ(std::count_if(row.begin(), row.end(), [](double w) { return w != 0; }), 3) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora
