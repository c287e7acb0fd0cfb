// The stand-in's music: a built-in set of synthesised tracks and audio files
// read with libsndfile. Every track renders 48 kHz interleaved stereo float on
// demand from any frame, so seeking costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::standin {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;

struct Artwork {
    std::uint32_t background;  // 0xRRGGBB, the upper-left corner of the gradient
    std::uint32_t shade;       // 0xRRGGBB, the lower-right corner
    std::uint32_t accent;      // 0xRRGGBB, the figure on top
    int figure;                // which figure: 0 rings, 1 bars, 2 dots, 3 wave, 4 sun, 5 stripes
};

struct Track {
    std::string title;
    std::string artist;
    std::string album;
    double duration = 0;  // seconds
    Artwork artwork{};
    // Writes `frames` stereo frames starting at frame `first` into `out`
    // (2 * frames floats); frames past the end are silence.
    std::function<void(std::int64_t first, std::size_t frames, float* out)> render;
};

// Six tracks of distinct character, always the same samples.
std::vector<Track> builtinLibrary();

// Reads a whole audio file (any format libsndfile knows), converted to
// 48 kHz stereo. Sets `error` and returns nothing when it cannot.
std::optional<Track> loadAudioFile(const std::string& path, std::string& error);

// "m:ss", or "h:mm:ss" from an hour on; negative values get a leading "-".
std::string formatTime(double seconds);

}  // namespace velmora::standin
