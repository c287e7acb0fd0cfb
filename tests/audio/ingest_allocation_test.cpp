// Counts heap allocations around `ingest` and the capture's sample handler:
// once the format is fixed and the blocks keep their size, neither may
// allocate at all, since they run on the sound server's thread for every
// block.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Velmora/audio/audio_analyzer.h"
#include "Velmora/audio/music_audio_capture.h"
#include "tests/audio/signals.h"
#include "tests/support/fake_capture.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace velmora {
namespace {

TEST(IngestAllocationTest, SteadyBlocksAllocateNothing) {
    struct Case {
        std::string name;
        std::size_t channels;
        std::size_t frames;
        double rate;
    };
    for (const Case& c : {Case{"stereo, 1024 frames", 2, 1024, 48000}, Case{"stereo, 10 ms", 2, 480, 48000},
                          Case{"stereo, 20 ms", 2, 960, 48000}, Case{"mono, 5000 frames", 1, 5000, 44100},
                          Case{"six channels, 333 frames", 6, 333, 96000}}) {
        std::mt19937 random(5);
        testing::Channels block;
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            block.push_back(testing::gaussianNoise(random, 0.2f, c.frames));
        std::vector<std::span<const float>> views(block.begin(), block.end());

        AudioAnalyzer analyzer;
        analyzer.ingest(block, c.rate, 0);  // fixes the format

        allocations = 0;
        counting = true;
        for (int i = 1; i <= 300; ++i) {
            const double now = i * static_cast<double>(c.frames) / c.rate;
            // Both ways of handing over channels.
            if (i % 2 == 0) {
                analyzer.ingest(views, c.rate, now);
            } else {
                analyzer.ingest(block, c.rate, now);
            }
        }
        counting = false;
        EXPECT_EQ(allocations.load(), 0) << c.name;
        EXPECT_GT(analyzer.latest.spectralFrames, 10) << c.name;
    }
}

// The whole sample handler as the stream calls it: format checks, the channel
// split and the stored features, interleaved and planar.
TEST(IngestAllocationTest, TheCapturesSteadyBlocksAllocateNothing) {
    for (const bool planar : {false, true}) {
        SCOPED_TRACE(planar ? "planar" : "interleaved");
        platform::ManualRuntime runtime;
        auto service = std::make_shared<platform::FakeCaptureService>();
        auto workspace = std::make_shared<platform::FakeWorkspace>();
        workspace->setRunning("com.apple.Music", {4242});
        auto capture = std::make_shared<MusicAudioCapture>(runtime, service, workspace);
        spawn(runtime.mainThread(), capture->start());
        runtime.runUntilIdle();
        ASSERT_EQ(capture->state(), "waiting");

        std::mt19937 random(5);
        const platform::SampleBuffer block = platform::makeFloatAudioSampleBuffer(
            testing::gaussianNoise(random, 0.2f, 960 * 2), 2, 48000, planar);
        capture->didOutputSampleBuffer(block, platform::StreamOutputType::audio);  // fixes the format

        allocations = 0;
        counting = true;
        for (int i = 0; i < 300; ++i)
            capture->didOutputSampleBuffer(block, platform::StreamOutputType::audio);
        counting = false;
        EXPECT_EQ(allocations.load(), 0);
        EXPECT_EQ(capture->latest().features.buffers, 301);
    }
}

}  // namespace
}  // namespace velmora
