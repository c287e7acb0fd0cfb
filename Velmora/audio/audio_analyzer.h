#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "Velmora/audio/audio_features.h"
#include "Velmora/platform/dft.h"

namespace velmora {

// Allocates every block at the same place within a 4 KiB page, `pageOffset`
// bytes past a page boundary. The frame streams through several arrays at
// once; where two of them sit at nearby page offsets, loads wait for
// unrelated stores (the processor compares only the low 12 address bits) and
// the arrays compete for the same cache sets. Fixed offsets make the layout
// the same in every process instead of depending on where the allocator and
// address randomisation happen to put things. With `leaveUninitialised`,
// growing a vector leaves the new elements for the caller to write, so that
// appended samples are written once rather than zeroed first.
template <typename T, std::size_t pageOffset, bool leaveUninitialised = false>
struct PagePlacedAllocator {
    using value_type = T;
    static constexpr std::size_t page = 4096;

    PagePlacedAllocator() = default;
    template <typename U>
    PagePlacedAllocator(const PagePlacedAllocator<U, pageOffset, leaveUninitialised>&) noexcept {}
    template <typename U>
    struct rebind {
        using other = PagePlacedAllocator<U, pageOffset, leaveUninitialised>;
    };

    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (leaveUninitialised && sizeof...(Args) == 0) {
            ::new (static_cast<void*>(at)) U;
        } else {
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
        }
    }

    T* allocate(std::size_t count) {
        // The start of the underlying block is kept just before the placed one.
        const std::size_t extra = sizeof(void*) + page - 1 + pageOffset;
        auto* raw = static_cast<unsigned char*>(::operator new(count * sizeof(T) + extra));
        const auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
        auto* placed = reinterpret_cast<unsigned char*>((start + page - 1) / page * page + pageOffset);
        reinterpret_cast<void**>(placed)[-1] = raw;
        return reinterpret_cast<T*>(placed);
    }
    void deallocate(T* placed, std::size_t) noexcept {
        ::operator delete(reinterpret_cast<void**>(placed)[-1]);
    }

    template <typename U>
    bool operator==(const PagePlacedAllocator<U, pageOffset, leaveUninitialised>&) const noexcept {
        return true;
    }
};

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
    using Samples = std::vector<float, PagePlacedAllocator<float, 3584, true>>;
    std::vector<Samples> pending;
    std::array<float, platform::DftPlan::length> window{};
    std::vector<std::array<double, bands>> filters;
    std::vector<double, PagePlacedAllocator<double, 0>> previousMagnitude;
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

    // Per-bin tables, a copy of the window and the scratch of one frame, in
    // one block allocated once, so that a frame allocates nothing and every
    // array has its chosen page offset (see `PagePlacedAllocator`).
    struct ArenaDelete {
        void operator()(unsigned char* block) const noexcept;
    };
    std::unique_ptr<unsigned char[], ArenaDelete> arena_;
    double* weightA_ = nullptr;
    double* weightB_ = nullptr;
    double* power_ = nullptr;
    float* singlePower_[2] = {nullptr, nullptr};
    double* binFrequency_ = nullptr;
    float* window_ = nullptr;
    std::vector<std::span<const float>> channelViews_;
};

}  // namespace velmora
