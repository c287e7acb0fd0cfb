/*
 * Supplies the tracks to play: six synthesised ones and audio files decoded with libsndfile. Both
 * kinds end up as a Track whose render function fills interleaved stereo floats from a given start
 * frame and writes silence outside the track, so a caller can jump anywhere without preparation.
 * The synthesised voices compute each sample from its time and frame number alone and keep no
 * state between calls. A file is instead decoded and resampled in full when loaded, and its render
 * only copies from memory.
 */
#include "library.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

namespace velmora::standin {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kLongestFile = 30.0 * 60.0;  // seconds; longer files are refused to bound memory

// Deterministic white noise in [-1, 1) addressed by sample index, so that any
// stretch of a track can be rendered without rendering what came before.
float noise(std::uint64_t n) {
    // The mixing steps of SplitMix64, which turn neighbouring indices into unrelated values.
    // Unsigned overflow is intended here.
    n += 0x9E3779B97F4A7C15ull;
    n = (n ^ (n >> 30)) * 0xBF58476D1CE4E5B9ull;
    n = (n ^ (n >> 27)) * 0x94D049BB133111EBull;
    n ^= n >> 31;
    // The shift keeps 53 bits, which a double holds exactly; dividing by 2 to the power 52 gives 0
    // up to 2, and subtracting 1 centres the range on zero.
    return static_cast<float>(static_cast<double>(n >> 11) / 4503599627370496.0 - 1.0);
}

double midiHz(double note) {
    // Note 69 is 440 Hz and 12 notes make an octave, so 81 gives 880 Hz and 57 gives 220 Hz.
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

using Voice = std::function<void(double t, std::int64_t frame, float& left, float& right)>;

Track synthesised(std::string title, std::string artist, std::string album, double duration, Artwork art,
                  Voice voice) {
    Track track{std::move(title), std::move(artist), std::move(album), duration, art, {}};
    const auto total = static_cast<std::int64_t>(duration * kSampleRate);
    // total and voice are held by value, so render keeps working after this function has returned
    // and in copies of the track.
    track.render = [total, voice = std::move(voice)](std::int64_t first, std::size_t frames, float* out) {
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int64_t frame = first + static_cast<std::int64_t>(i);
            float left = 0, right = 0;
            if (frame >= 0 && frame < total) {
                voice(static_cast<double>(frame) / kSampleRate, frame, left, right);
                // Fade the first and last 20 ms so that track changes do not click.
                const double edge = std::min(frame, total - 1 - frame) / (0.02 * kSampleRate);
                // edge is 0 on the first and last frame and reaches 1 after 960 frames at 48 kHz,
                // so frame 480 plays at half level.
                if (edge < 1.0) left *= edge, right *= edge;
            }
            out[2 * i] = std::clamp(left, -1.0f, 1.0f);
            out[2 * i + 1] = std::clamp(right, -1.0f, 1.0f);
        }
    };
    return track;
}

// 120 bpm: a pitched-down kick on every beat, a sub-bass line in eighths and
// a faint hi-hat on the off-beats. Most of the energy is below 150 Hz.
void lowTide(double t, std::int64_t frame, float& l, float& r) {
    const double beat = std::fmod(t, 0.5);
    // This is the integral of a frequency that falls from 120 Hz towards 45 Hz within each beat.
    // Multiplying a changing frequency by the time instead would bend the pitch wrongly.
    const double kickPhase = kTwoPi * (45.0 * beat + (75.0 / 30.0) * (1.0 - std::exp(-30.0 * beat)));
    const double kick = 0.85 * std::sin(kickPhase) * std::exp(-7.0 * beat);
    static constexpr double kBassNotes[] = {28, 28, 33, 31};  // E1 E1 A1 G1, one per bar
    // Each note lasts 2 s, four beats: t = 5 gives index 2, note 33, which is 55 Hz.
    const double f = midiHz(kBassNotes[static_cast<int>(t / 2.0) % 4]);
    const double eighth = std::fmod(t, 0.25);
    const double bass =
        0.32 * (std::sin(kTwoPi * f * t) + 0.3 * std::sin(2 * kTwoPi * f * t)) * std::exp(-3.0 * eighth);
    // Zero at 0.25 s, 0.75 s and so on, halfway between kicks; the hat then fades out over 40 ms.
    const double off = std::fmod(t + 0.25, 0.5);
    const double hat =
        off < 0.04 ? 0.05 * noise(static_cast<std::uint64_t>(frame)) * (1.0 - off / 0.04) : 0.0;
    // tanh rounds off peaks smoothly where kick and bass add up, and keeps the result within full
    // scale.
    l = static_cast<float>(std::tanh(kick + bass + 0.8 * hat));
    r = static_cast<float>(std::tanh(kick + bass + 1.2 * hat));
}

// Bell-like arpeggios between 1 and 5 kHz over a high shimmer.
void glassAviary(double t, std::int64_t, float& l, float& r) {
    static constexpr double kScale[] = {84, 86, 88, 91, 93, 96, 98, 100, 103, 105};
    const auto step = static_cast<std::int64_t>(t / 0.125);
    const double local = t - static_cast<double>(step) * 0.125;
    // Steps 0 to 7 pick entries 0, 7, 4, 1, 8, 5, 2 and 9. The step / 8 term shifts the pattern by
    // one more entry after every eight steps, so step 8 picks 7 instead of 6.
    const double f = midiHz(kScale[(step * 7 + step / 8) % 10]);
    const double env = std::exp(-10.0 * local);
    const double bell = env * (std::sin(kTwoPi * f * t) + 0.4 * std::sin(2 * kTwoPi * f * t) +
                               0.2 * std::sin(3 * kTwoPi * f * t));
    const double shimmer = 0.05 * std::sin(kTwoPi * 3520.0 * t) * (0.5 + 0.5 * std::sin(kTwoPi * 0.25 * t));
    // Odd steps lean right and even ones left: 0.35 scales the left channel by 0.65 and the right
    // by 1.35.
    const double pan = (step % 2) ? 0.35 : -0.35;
    l = static_cast<float>(0.28 * bell * (1.0 - pan) + shimmer);
    r = static_cast<float>(0.28 * bell * (1.0 + pan) + shimmer);
}

// Broadband noise in slow swells with a faint mains hum underneath.
void staticBloom(double t, std::int64_t frame, float& l, float& r) {
    const double swell = 0.22 * (0.6 + 0.4 * std::sin(kTwoPi * t / 8.0));
    const double hum = 0.03 * std::sin(kTwoPi * 100.0 * t);
    // The left channel uses even noise indices and the right odd ones, so the two never share a
    // value and sound wide; the hum is the same in both.
    l = static_cast<float>(swell * noise(2 * static_cast<std::uint64_t>(frame)) + hum);
    r = static_cast<float>(swell * noise(2 * static_cast<std::uint64_t>(frame) + 1) + hum);
}

// A soft, slowly breathing chord about 35 dB below full scale.
void smallHours(double t, std::int64_t, float& l, float& r) {
    static constexpr double kChords[][3] = {{57, 60, 64}, {53, 57, 60}, {55, 59, 62}, {52, 55, 59}};
    const auto& chord = kChords[static_cast<int>(t / 5.0) % 4];
    double sum = 0;
    for (double note : chord) sum += std::sin(kTwoPi * midiHz(note) * t);
    const double breath = 0.75 + 0.25 * std::sin(kTwoPi * 0.2 * t);
    // breath moves between 0.5 and 1, so three notes at their peaks reach at most 0.036.
    const double v = 0.012 * breath * sum;
    l = static_cast<float>(v);
    r = static_cast<float>(v * 0.9);
}

// A plucked melody, then half a minute of digital silence, then the melody again.
void betweenStations(double t, std::int64_t, float& l, float& r) {
    // The silence begins after 32 steps of 0.375 s and ends at step 112; both are multiples of 8,
    // so the melody breaks off after a whole pass and resumes on its first note.
    if (t >= 12.0 && t < 42.0) {
        l = r = 0;
        return;
    }
    static constexpr double kMelody[] = {67, 69, 71, 74, 71, 69, 67, 62};
    const auto step = static_cast<std::int64_t>(t / 0.375);
    const double local = t - static_cast<double>(step) * 0.375;
    const double f = midiHz(kMelody[step % 8]);
    const double v =
        0.3 * std::exp(-5.0 * local) * (std::sin(kTwoPi * f * t) + 0.25 * std::sin(3 * kTwoPi * f * t));
    l = r = static_cast<float>(v);
}

// Mid-range chords in a steady pulse with a light kick.
void northernLoop(double t, std::int64_t, float& l, float& r) {
    static constexpr double kChords[][3] = {{62, 66, 69}, {59, 62, 66}, {55, 59, 62}, {57, 61, 64}};
    // A chord lasts 2.4 s, which is four kicks of 0.6 s or eight pulses of 0.3 s, so all three
    // stay aligned.
    const auto& chord = kChords[static_cast<int>(t / 2.4) % 4];
    const double pulse = std::fmod(t, 0.3);
    double sum = 0;
    for (double note : chord)
        sum += std::sin(kTwoPi * midiHz(note) * t) + 0.2 * std::sin(2 * kTwoPi * midiHz(note) * t);
    const double pad = 0.09 * sum * (0.55 + 0.45 * std::exp(-6.0 * pulse));
    const double beat = std::fmod(t, 0.6);
    const double kick = 0.35 * std::sin(kTwoPi * (55.0 * beat + 2.0 * (1.0 - std::exp(-40.0 * beat)))) *
                        std::exp(-10.0 * beat);
    l = static_cast<float>(pad * 1.1 + kick);
    r = static_cast<float>(pad * 0.9 + kick);
}

std::uint32_t hashColour(std::uint64_t seed) {
    const float a = noise(seed) * 0.5f + 0.5f, b = noise(seed + 1) * 0.5f + 0.5f,
                c = noise(seed + 2) * 0.5f + 0.5f;
    // Maps 0 to 40 and 0.5 to 140, staying clear of near-black and of full brightness.
    auto channel = [](float v) { return static_cast<std::uint32_t>(40 + v * 200); };
    return channel(a) << 16 | channel(b) << 8 | channel(c);
}

std::string stem(const std::string& path) {
    // Without a slash find_last_of returns npos, and adding 1 wraps to 0, so the whole path is
    // kept.
    auto base = path.substr(path.find_last_of('/') + 1);
    const auto dot = base.find_last_of('.');
    // Only the last extension goes, "a.tar.gz" becoming "a.tar"; a leading dot as in ".hidden" is
    // not taken for one.
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

}  // namespace

std::vector<Track> builtinLibrary() {
    std::vector<Track> tracks;
    tracks.push_back(synthesised("Low Tide Engine", "Marrow Coast", "Undertow", 96,
                                 {0x1B2A49, 0x0B0F1E, 0x3FA7D6, 0}, lowTide));
    tracks.push_back(synthesised("Glass Aviary", "Lumen Choir", "Prism Weather", 64,
                                 {0xFCE38A, 0xF38181, 0xFFFFFF, 4}, glassAviary));
    tracks.push_back(synthesised("Static Bloom", "Quiet Engines", "Interference", 48,
                                 {0x5A5A5A, 0x1E1E1E, 0xD4D4D4, 2}, staticBloom));
    tracks.push_back(synthesised("Small Hours", "Ada Wren", "Lamplight", 80,
                                 {0x2E3A59, 0x6B4E71, 0xF2C57C, 3}, smallHours));
    tracks.push_back(synthesised("Between Stations", "The Interval", "Rests", 60,
                                 {0xE8E8E8, 0xB8C4C8, 0x28536B, 5}, betweenStations));
    tracks.push_back(synthesised("Northern Loop", "Marrow Coast", "Undertow", 110,
                                 {0x0F4C3A, 0x1B262C, 0x7FE0B0, 1}, northernLoop));
    return tracks;
}

// On failure returns nothing and puts a message starting with the path in error; on success error
// is left untouched. The file is closed on every way out by the unique_ptr.
std::optional<Track> loadAudioFile(const std::string& path, std::string& error) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
    if (!file) {
        error = path + ": " + sf_strerror(nullptr);
        return std::nullopt;
    }
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 1) {
        error = path + ": the file holds no audio";
        return std::nullopt;
    }
    const double seconds = static_cast<double>(info.frames) / info.samplerate;
    // Tested from the header, before the buffer for the whole file is allocated.
    if (seconds > kLongestFile) {
        error = path + ": longer than 30 minutes, which the stand-in does not load";
        return std::nullopt;
    }
    std::vector<float> raw(static_cast<std::size_t>(info.frames) * info.channels);
    // May be fewer frames than the header announced, so the length from here on is based on got.
    const sf_count_t got = sf_readf_float(file.get(), raw.data(), info.frames);
    if (got < 1) {
        error = path + ": " + sf_strerror(file.get());
        return std::nullopt;
    }
    // Stereo at 48 kHz: mono is doubled, further channels are dropped, and
    // other rates are resampled linearly (good enough for a test player).
    const int ch = info.channels;
    // Clamping the channel makes a mono file answer for both sides, while channels past the second
    // are never asked for.
    auto sample = [&](sf_count_t frame, int c) { return raw[frame * ch + std::min(c, ch - 1)]; };
    const double ratio = static_cast<double>(info.samplerate) / kSampleRate;
    const auto outFrames = static_cast<std::size_t>(static_cast<double>(got) / ratio);
    auto pcm = std::make_shared<std::vector<float>>(outFrames * kChannels);
    for (std::size_t i = 0; i < outFrames; ++i) {
        // A 24 kHz file has ratio 0.5, so output frame 3 falls at 1.5, midway between source
        // frames 1 and 2. The neighbour b is held at the last frame so that it never reads past
        // the end.
        const double src = static_cast<double>(i) * ratio;
        const auto a = static_cast<sf_count_t>(src);
        const sf_count_t b = std::min(a + 1, got - 1);
        const auto frac = static_cast<float>(src - static_cast<double>(a));
        for (int c = 0; c < kChannels; ++c) {
            (*pcm)[i * kChannels + c] = sample(a, c) + (sample(b, c) - sample(a, c)) * frac;
        }
    }

    auto text = [&](int which, std::string fallback) {
        const char* s = sf_get_string(file.get(), which);
        return s && *s ? std::string(s) : fallback;
    };
    const std::uint64_t seed = std::hash<std::string>{}(path);
    Track track;
    track.title = text(SF_STR_TITLE, stem(path));
    track.artist = text(SF_STR_ARTIST, "Unknown Artist");
    track.album = text(SF_STR_ALBUM, "Unknown Album");
    track.duration = static_cast<double>(outFrames) / kSampleRate;
    // The seed comes from the path, so the same path gets the same artwork within a run. The mask
    // clears each channel's top bit, keeping the second colour at 127 or below per channel.
    track.artwork = {hashColour(seed), hashColour(seed + 7) & 0x7F7F7F, 0xFFFFFF, static_cast<int>(seed % 6)};
    // Shares ownership of the samples, so copies of the track use one buffer, and it lives as long
    // as any of them.
    track.render = [pcm](std::int64_t first, std::size_t frames, float* out) {
        const auto total = static_cast<std::int64_t>(pcm->size() / kChannels);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int64_t f = first + static_cast<std::int64_t>(i);
            const bool inside = f >= 0 && f < total;
            out[2 * i] = inside ? (*pcm)[f * kChannels] : 0.0f;
            out[2 * i + 1] = inside ? (*pcm)[f * kChannels + 1] : 0.0f;
        }
    };
    return track;
}

std::string formatTime(double seconds) {
    const bool negative = seconds < 0;
    // The small addition makes a value such as 2.9999999999, left by rounding, show as 3 seconds.
    // The sign is handled apart, so -65.5 gives "-1:05"; 3725 gives "1:02:05".
    auto total = static_cast<long>(std::floor(std::fabs(seconds) + 1e-9));
    const long h = total / 3600, m = total / 60 % 60, s = total % 60;
    char buf[32];
    if (h > 0) {
        std::snprintf(buf, sizeof buf, "%s%ld:%02ld:%02ld", negative ? "-" : "", h, m, s);
    } else {
        std::snprintf(buf, sizeof buf, "%s%ld:%02ld", negative ? "-" : "", m, s);
    }
    return buf;
}

}  // namespace velmora::standin
