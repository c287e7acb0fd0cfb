// velmora-analyze: feeds a sound file through the audio analyser block by
// block and prints the features after each block as one JSON object per line;
// with --live, captures Music's audio and prints its "audio" packet.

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
#include "Velmora/preferences/app_preferences.h"
#include "live.h"
#include "tools/usage/usage.h"

namespace {

// Also the prefix of the error lines that fail writes to stderr.
constexpr const char* program = "velmora-analyze";
// The help text spells this out as 1024 and the limit below as 16777216, so a change here needs
// the same change there.
constexpr std::int64_t defaultBlock = 1024;
// Bounds the buffers main allocates up front: at this size a stereo file takes 16777216 x 2
// floats, 128 MiB, for the interleaved samples and as much again for the separated channels.
constexpr std::int64_t largestBlock = 1 << 24;
// In seconds, about 115 days. It also turns away "inf", which std::from_chars reads as a number.
constexpr double longestLive = 1e7;

constexpr const char* usage =
    "Usage: velmora-analyze [--block FRAMES] [--last] FILE\n"
    "       velmora-analyze --live [--seconds N] [--source NAME]\n"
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
    "With --live it captures the sound of Music (\"com.apple.Music\") and nothing\n"
    "else, exactly as Velmora does, and prints the \"audio\" packet that Velmora\n"
    "sends to its page as one JSON object per line every 0.5 s, until N seconds\n"
    "have passed or Ctrl-C. Its \"state\" says what is heard: \"signal\" or\n"
    "\"silence\" while Music's audio arrives; \"noBuffer\" while nothing arrives\n"
    "(Music is not playing through the sound server); \"sourceUnavailable\" when\n"
    "Music does not run or has quit; \"captureError\" when the sound server cannot\n"
    "be reached (its \"detail\" has the reason).\n"
    "\n"
    "Options:\n"
    "  --block FRAMES  frames per block, 1 to 16777216 (default 1024); the last\n"
    "                  block may be shorter\n"
    "  --last          print only the features after the last block\n"
    "  --live          capture Music's audio instead of reading a FILE\n"
    "  --seconds N     with --live: stop after N seconds (default: until Ctrl-C)\n"
    "  --source NAME   with --live: whose sound, as Velmora's \"musicSource\" setting:\n"
    "                  absent or \"\" chooses as Velmora does (Music while it runs,\n"
    "                  else the media player playing or that played last) and\n"
    "                  follows that choice; \"music\" is Music; any other NAME the\n"
    "                  media player org.mpris.MediaPlayer2.NAME[.instance...]\n"
    "  -h, --help      show this text\n"
    "  --version       print the version and exit\n"
    "\n"
    "Exit status: 0 on success, 2 for bad arguments, a file that cannot be read\n"
    "or one that holds no audio frames.\n";

// What parse fills in from the command line. The defaults stand for options that were not given,
// so parse writes a field only when its argument appears.
struct Options {
    std::int64_t block = defaultBlock;
    // Kept apart from block because the default cannot tell whether the option was given: "--live
    // --block 1024" is refused although 1024 is the default.
    bool blockGiven = false;
    bool last = false;
    bool live = false;
    // Empty means no time limit; parse accepts a value only together with --live.
    std::optional<double> seconds;
    std::optional<std::string> source;
    std::string file;
};

// Prints the message to stderr and returns exit status 2, so that main can report and leave in one
// statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 2;
}

int badArguments(const std::string& message) { return velmora::tools::usageError(program, message); }

// Accepts plain decimal digits and nothing around them. std::from_chars skips no spaces and stops
// at the first character it cannot use, so the check that it reached the end rejects "12k"; a
// number too large for 64 bits comes back as an error, not as a wrapped value.
std::optional<std::int64_t> parseBlock(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > largestBlock) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseSeconds(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Written as !(value > 0) and not as value <= 0 because std::from_chars also reads "nan", for
    // which both comparisons are false; this form rejects it.
    if (error != std::errc() || end != text.data() + text.size() || !(value > 0) || value > longestLive) {
        return std::nullopt;
    }
    return value;
}

// "--name VALUE" or "--name=VALUE".
bool isOption(std::string_view arg, std::string_view name) {
    // The character after the name must be '=', so "--blocks" is not taken for "--block". The size
    // test comes first and keeps arg[name.size()] inside the argument.
    return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

// The value of an option that isOption matched; nothing when it is missing.
std::optional<std::string_view> optionValue(std::string_view arg, std::string_view name, int argc,
                                            char** argv, int& i) {
    // Longer than the name means the "=" form: "--block=512" gives "512", and "--block=" gives an
    // empty value that the caller has to judge.
    if (arg.size() > name.size()) return arg.substr(name.size() + 1);
    if (i + 1 >= argc) return std::nullopt;
    // Advances the caller's loop index, so that the value is not parsed again as an argument of
    // its own. It is taken even when it begins with a dash.
    return std::string_view(argv[++i]);
}

// Returns the exit status when the program is done after parsing.
std::optional<int> parse(int argc, char** argv, Options& options) {
    // Tracked apart from options.file, because an empty argument counts as a FILE too and would
    // look like none.
    bool haveFile = false;
    bool optionsEnded = false;
    // Options and FILE may come in any order. The first bad argument ends the parsing, as do
    // --help and --version, so what follows them is not looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // After "--" each argument counts as a FILE, which lets a name begin with a dash; the
        // optionsEnded test in the branches below does that.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (!optionsEnded && arg == "--version") {
            velmora::tools::printVersion(program);
            return 0;
        } else if (!optionsEnded && arg == "--last") {
            options.last = true;
        } else if (!optionsEnded && isOption(arg, "--block")) {
            const auto value = optionValue(arg, "--block", argc, argv, i);
            if (!value) return badArguments("--block needs a number of frames");
            const auto block = parseBlock(*value);
            if (!block) {
                return badArguments("--block needs a whole number of frames from 1 to " +
                                    std::to_string(largestBlock) + ", not \"" + std::string(*value) + "\"");
            }
            options.block = *block;
            options.blockGiven = true;
        } else if (!optionsEnded && arg == "--live") {
            options.live = true;
        } else if (!optionsEnded && isOption(arg, "--seconds")) {
            const auto value = optionValue(arg, "--seconds", argc, argv, i);
            if (!value) return badArguments("--seconds needs a number of seconds");
            options.seconds = parseSeconds(*value);
            if (!options.seconds) {
                return badArguments("--seconds needs a number of seconds above 0, not \"" +
                                    std::string(*value) + "\"");
            }
        } else if (!optionsEnded && isOption(arg, "--source")) {
            const auto value = optionValue(arg, "--source", argc, argv, i);
            if (!value) return badArguments("--source needs a name");
            if (!velmora::AppPreferences::isMusicSourceName(*value)) {
                return badArguments("--source needs the name of a media player, not \"" +
                                    std::string(*value) + "\"");
            }
            options.source = std::string(*value);
        } else if (!optionsEnded && arg.size() > 1 && arg.starts_with("-")) {
            // A lone "-" is not longer than one character, so it passes this branch and is taken
            // as the FILE.
            return badArguments("unknown option '" + std::string(arg) + "'");
        } else if (haveFile) {
            return badArguments("only one FILE, please (also got \"" + std::string(arg) + "\")");
        } else {
            options.file = arg;
            haveFile = true;
        }
    }
    // Combinations are checked once the loop has seen the whole line, so "--last --live" and
    // "--live --last" are refused alike.
    if (options.live) {
        if (haveFile)
            return badArguments("--live captures Music and reads no FILE (got \"" + options.file + "\")");
        if (options.blockGiven || options.last)
            return badArguments("--block and --last are for a FILE, not --live");
        return std::nullopt;
    }
    if (options.seconds) return badArguments("--seconds goes with --live");
    if (options.source) return badArguments("--source goes with --live");
    if (!haveFile) return badArguments("no FILE given");
    return std::nullopt;
}

// An ordered_json keeps the keys in the order written here, where plain nlohmann::json would sort
// them by name.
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

// Does not flush, unlike the live mode's printLine; main flushes once at the end or before it
// reports a read error.
void printLine(const velmora::AudioFeatures& features) {
    const std::string line = toJson(features).dump();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// Lets a unique_ptr own the SNDFILE, so each return from main closes it. The pointer skips the
// deleter when it is null, as after a failed open.
struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const auto status = parse(argc, argv, options)) return *status;
    // An absent --source and an empty one mean the same from here on: the automatic choice.
    if (options.live) return runLive(options.seconds, options.source.value_or(""));

    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(options.file.c_str(), SFM_READ, &info));
    // With no handle to ask, sf_strerror(nullptr) gives the reason of the failed open.
    if (!file) return fail("cannot read \"" + options.file + "\": " + sf_strerror(nullptr));
    // Past this check the channel count is a valid vector size and the rate can be divided by.
    if (info.channels < 1 || info.samplerate < 1) {
        return fail("cannot read \"" + options.file + "\": no channels or no sample rate");
    }

    const auto channelCount = static_cast<std::size_t>(info.channels);
    const auto block = static_cast<std::size_t>(options.block);
    const double rate = info.samplerate;
    // The buffers are sized for a full block once and reused; a shorter block fills just their
    // front.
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
            // Takes every channelCount-th sample: in stereo, frame 3 of the right channel (c = 1)
            // is at 3 * 2 + 1 = 7.
            for (std::size_t i = 0; i < frames; ++i) out[i] = interleaved[i * channelCount + c];
            // Made anew for each block since the last may be shorter: 2500 frames in blocks of
            // 1024 arrive as 1024, 1024 and 452, and the leftovers of the block before must stay
            // out of view.
            views[c] = std::span<const float>(out, frames);
        }
        fed += static_cast<std::int64_t>(frames);
        // The time is that of the block's end: the first 1024 frames at 48000 Hz are stamped
        // 0.0213 s. The result outlives the loop, which is what --last prints.
        features = analyzer.ingest(views, rate, static_cast<double>(fed) / rate);
        any = true;
        if (!options.last) printLine(features);
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        // Sends out the lines already made before the error message goes to stderr.
        std::fflush(stdout);
        return fail("error while reading \"" + options.file + "\": " + sf_strerror(file.get()));
    }
    // Nothing printed and status 0 would read as a file that was analysed.
    if (!any) return fail("\"" + options.file + "\" holds no audio frames");
    if (options.last) printLine(features);
    if (std::fflush(stdout) != 0) return fail("cannot write the output");
    return 0;
}
