// velmora-analyze: feeds a sound file through the audio analyser block by
// block and prints the features after each block as one JSON object per line.

#include <sndfile.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/audio/audio_analyzer.h"

namespace {

constexpr const char* program = "velmora-analyze";
constexpr std::int64_t defaultBlock = 1024;
constexpr std::int64_t largestBlock = 1 << 24;

constexpr const char* usage =
    "Usage: velmora-analyze [--block FRAMES] [--last] FILE\n"
    "\n"
    "Runs Velmora's audio analyser over FILE (any format libsndfile reads: WAV,\n"
    "FLAC, Ogg Vorbis, AIFF, ...) and prints the audio features after each block\n"
    "as one JSON object per line: rms, peak, low, mid, high, sampleRate, buffers,\n"
    "frames, receivedAt, spectrum (20 bands), centroid, flatness, flux, analysisAt,\n"
    "spectralFrames and db.\n"
    "\n"
    "The samples are converted to float and fed in blocks of FRAMES frames at the\n"
    "file's sample rate; the time of a block is the number of frames fed so far,\n"
    "that block included, divided by the rate.\n"
    "\n"
    "Options:\n"
    "  --block FRAMES  frames per block, 1 to 16777216 (default 1024); the last\n"
    "                  block may be shorter\n"
    "  --last          print only the features after the last block\n"
    "  --help          show this text\n"
    "\n"
    "Exit status: 0 on success, 2 for bad arguments or a file that cannot be read.\n";

struct Options {
    std::int64_t block = defaultBlock;
    bool last = false;
    std::string file;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 2;
}

int badArguments(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
    return 2;
}

std::optional<std::int64_t> parseBlock(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > largestBlock) {
        return std::nullopt;
    }
    return value;
}

// Returns the exit status when the program is done after parsing.
std::optional<int> parse(int argc, char** argv, Options& options) {
    bool haveFile = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (!optionsEnded && arg == "--last") {
            options.last = true;
        } else if (!optionsEnded && (arg == "--block" || arg.starts_with("--block="))) {
            std::string_view value;
            if (arg == "--block") {
                if (i + 1 >= argc) return badArguments("--block needs a number of frames");
                value = argv[++i];
            } else {
                value = arg.substr(std::string_view("--block=").size());
            }
            const auto block = parseBlock(value);
            if (!block) {
                return badArguments("--block needs a whole number of frames from 1 to " +
                                    std::to_string(largestBlock) + ", not \"" + std::string(value) + "\"");
            }
            options.block = *block;
        } else if (!optionsEnded && arg.size() > 1 && arg.starts_with("-")) {
            return badArguments("unknown option \"" + std::string(arg) + "\"");
        } else if (haveFile) {
            return badArguments("only one FILE, please (also got \"" + std::string(arg) + "\")");
        } else {
            options.file = arg;
            haveFile = true;
        }
    }
    if (!haveFile) return badArguments("no FILE given");
    return std::nullopt;
}

nlohmann::ordered_json toJson(const velmora::AudioFeatures& f) {
    return {
        {"rms", f.rms},
        {"peak", f.peak},
        {"low", f.low},
        {"mid", f.mid},
        {"high", f.high},
        {"sampleRate", f.sampleRate},
        {"buffers", f.buffers},
        {"frames", f.frames},
        {"receivedAt", f.receivedAt},
        {"spectrum", f.spectrum},
        {"centroid", f.centroid},
        {"flatness", f.flatness},
        {"flux", f.flux},
        {"analysisAt", f.analysisAt},
        {"spectralFrames", f.spectralFrames},
        {"db", f.db()},
    };
}

void printLine(const velmora::AudioFeatures& features) {
    const std::string line = toJson(features).dump();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const auto status = parse(argc, argv, options)) return *status;

    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(options.file.c_str(), SFM_READ, &info));
    if (!file) return fail("cannot read \"" + options.file + "\": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1) {
        return fail("cannot read \"" + options.file + "\": no channels or no sample rate");
    }

    const auto channelCount = static_cast<std::size_t>(info.channels);
    const auto block = static_cast<std::size_t>(options.block);
    const double rate = info.samplerate;
    std::vector<float> interleaved(block * channelCount);
    std::vector<std::vector<float>> channels(channelCount, std::vector<float>(block));
    std::vector<std::span<const float>> views(channelCount);

    velmora::AudioAnalyzer analyzer;
    velmora::AudioFeatures features;
    std::int64_t fed = 0;
    bool any = false;
    for (;;) {
        const sf_count_t read =
            sf_readf_float(file.get(), interleaved.data(), static_cast<sf_count_t>(block));
        if (read <= 0) break;
        const auto frames = static_cast<std::size_t>(read);
        for (std::size_t c = 0; c < channelCount; ++c) {
            float* out = channels[c].data();
            for (std::size_t i = 0; i < frames; ++i) out[i] = interleaved[i * channelCount + c];
            views[c] = std::span<const float>(out, frames);
        }
        fed += static_cast<std::int64_t>(frames);
        features = analyzer.ingest(views, rate, static_cast<double>(fed) / rate);
        any = true;
        if (!options.last) printLine(features);
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        std::fflush(stdout);
        return fail("error while reading \"" + options.file + "\": " + sf_strerror(file.get()));
    }
    if (options.last && any) printLine(features);
    if (std::fflush(stdout) != 0) return fail("cannot write the output");
    return 0;
}
