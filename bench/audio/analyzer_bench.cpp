// Cost of one analysis frame (48 kHz stereo, blocks of 1024 frames, so every
// block yields exactly one frame) against the two raw FFTW transforms that
// frame needs, run on the analyser's own plan. Prints the ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Velmora/audio/audio_analyzer.h"

namespace {

constexpr std::size_t blockFrames = 1024;
constexpr std::size_t blockCount = 16;
constexpr double rate = 48000;

std::vector<std::vector<std::vector<float>>> noiseBlocks() {
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<std::vector<std::vector<float>>> blocks(blockCount);
    for (auto& block : blocks) {
        block.assign(2, std::vector<float>(blockFrames));
        for (auto& channel : block)
            for (auto& v : channel) v = normal(random);
    }
    return blocks;
}

void analysisFrame(benchmark::State& state) {
    const auto blocks = noiseBlocks();
    std::vector<std::vector<std::span<const float>>> views;
    for (const auto& block : blocks) views.push_back({block[0], block[1]});
    velmora::AudioAnalyzer analyzer;
    analyzer.ingest(blocks[0], rate, 0);  // from now on one frame per block
    std::size_t i = 1;
    double now = 0;
    for (auto _ : state) {
        now += blockFrames / rate;
        auto features = analyzer.ingest(views[i % blockCount], rate, now);
        benchmark::DoNotOptimize(features);
        ++i;
    }
    if (analyzer.latest.spectralFrames != static_cast<std::int64_t>(i - 1))
        state.SkipWithError("not one frame per block");
}
BENCHMARK(analysisFrame);

// The baseline runs the analyser's own plan: FFTW_MEASURE may settle on a
// different algorithm each time it plans, so a second plan made here could be
// faster or slower than the one the frame really uses. A real-to-complex
// transform leaves its input as it was, so running it twice on one buffer
// costs what the two channels cost.
void twoRawTransforms(benchmark::State& state) {
    const auto blocks = noiseBlocks();
    velmora::AudioAnalyzer analyzer;
    const auto input = analyzer.setup->input();
    for (std::size_t n = 0; n < input.size(); ++n) input[n] = blocks[n / blockFrames][0][n % blockFrames];
    for (auto _ : state) {
        for (int channel = 0; channel < 2; ++channel) {
            analyzer.setup->execute();
            auto output = analyzer.setup->output();
            benchmark::DoNotOptimize(output.data());
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(twoRawTransforms);

// Remembers each benchmark's time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark, otherwise its one run.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration) {
                times[name] = run.GetAdjustedRealTime();
            }
        }
    }
    double time(const std::string& name) const {
        if (auto it = medians.find(name); it != medians.end()) return it->second;
        if (auto it = times.find(name); it != times.end()) return it->second;
        return 0;
    }
    std::map<std::string, double> times;
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double frame = reporter.time("analysisFrame");
    const double raw = reporter.time("twoRawTransforms");
    if (frame > 0 && raw > 0) {
        std::printf("analysis frame / two raw transforms: %.3f (target at most 1.3)\n", frame / raw);
    }
    return 0;
}
