// velmora-analyze as a user runs it: on small files written here with
// libsndfile, checking its lines against the analyser fed the same blocks.

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Velmora/audio/audio_analyzer.h"
#include "tests/audio/signals.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::Channels;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// `environment` sets (or, without a value, removes) variables for the tool.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Forks, sends the tool's two streams to temporary files and waits for it to exit before reading
// them. Files rather than pipes let the tool write a lot without blocking on a full pipe while the
// parent sits in waitpid().
ToolRun runTool(const std::vector<std::string>& args, const Environment& environment = {}) {
    // mkstemp() writes the chosen name over the XXXXXX, so these must be writable arrays; unlink()
    // below uses the result.
    char outName[] = "/tmp/velmora-analyze-out-XXXXXX";
    char errName[] = "/tmp/velmora-analyze-err-XXXXXX";
    const int out = mkstemp(outName);
    const int err = mkstemp(errName);
    std::vector<std::string> all = {VELMORA_ANALYZE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must stay unchanged until execv(). The
    // list ends in a null pointer, as execv() requires.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // Done in the child, so the test process keeps its own environment.
        for (const auto& [name, value] : environment) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        execv(argv[0], argv.data());
        // Reached only when execv() fails. _exit() skips the exit handlers and the buffered output
        // copied from the parent by fork(); 127 matches no status the tests expect.
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The child's descriptors share their offset with these, so after its writes both stand at the
    // end of the output.
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    run.out = readAll(out);
    run.err = readAll(err);
    close(out);
    close(err);
    unlink(outName);
    unlink(errName);
    return run;
}

// Parses each line as one JSON value; a line that is not JSON throws and so fails the test. The
// ordered type keeps the keys as printed, which expectLine() compares.
std::vector<nlohmann::ordered_json> lines(const std::string& out) {
    std::vector<nlohmann::ordered_json> parsed;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) parsed.push_back(nlohmann::ordered_json::parse(line));
    return parsed;
}

// Writes `channels` interleaved; returns the path.
void writeSound(const fs::path& path, int format, int rate, const Channels& channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(channels.size());
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> interleaved;
    // Takes one sample from each channel per frame: {a0, a1} and {b0, b1} become a0, b0, a1, b1.
    // The other channels must be at least as long as the first, which sets the frame count.
    for (std::size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& channel : channels) interleaved.push_back(channel[i]);
    // Counts frames, not samples: 5000 stereo frames are 10000 floats but count as 5000. Empty
    // channels write 0 frames and pass, which gives a file without audio.
    ASSERT_EQ(sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(channels[0].size())),
              static_cast<sf_count_t>(channels[0].size()));
    sf_close(file);
}

class AnalyzeToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velmora-analyze-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

// What the tool should print: the analyser fed blocks of `block` frames with
// `now` = frames so far / rate.
std::vector<AudioFeatures> expected(const Channels& signal, double rate, std::size_t block) {
    AudioAnalyzer analyzer;
    std::vector<AudioFeatures> result;
    double fed = 0;
    for (const auto& b : testing::splitBlocks(signal, {block})) {
        fed += static_cast<double>(b[0].size());
        // The time passed is that of the block's end: the second block of 1024 frames at 48000 Hz
        // comes at 2048 / 48000, about 0.0427 s.
        result.push_back(analyzer.ingest(b, rate, fed / rate));
    }
    return result;
}

// Compares counts, times and levels exactly and the spectral values within a tolerance. The exact
// part relies on the tool printing doubles with enough digits to read back unchanged.
void expectLine(const nlohmann::ordered_json& line, const AudioFeatures& want, const std::string& where) {
    const std::vector<std::string> keys = {
        "rms",        "peak",     "low",      "mid",      "high", "sampleRate", "buffers",        "frames",
        "receivedAt", "spectrum", "centroid", "flatness", "flux", "analysisAt", "spectralFrames", "db"};
    std::vector<std::string> got;
    for (const auto& item : line.items()) got.push_back(item.key());
    EXPECT_EQ(got, keys) << where;
    EXPECT_EQ(line["buffers"].get<std::int64_t>(), want.buffers) << where;
    EXPECT_EQ(line["frames"].get<std::int64_t>(), want.frames) << where;
    EXPECT_EQ(line["spectralFrames"].get<std::int64_t>(), want.spectralFrames) << where;
    EXPECT_EQ(line["sampleRate"].get<double>(), want.sampleRate) << where;
    EXPECT_EQ(line["receivedAt"].get<double>(), want.receivedAt) << where;
    EXPECT_EQ(line["analysisAt"].get<double>(), want.analysisAt) << where;
    EXPECT_EQ(line["rms"].get<double>(), want.rms) << where;
    EXPECT_EQ(line["peak"].get<double>(), want.peak) << where;
    EXPECT_EQ(line["db"].get<double>(), want.db()) << where;
    // Another process may pick another FFTW algorithm: spectral values agree
    // up to single-precision rounding of the strongest component.
    const double scale = std::max({want.low, want.mid, want.high, 1e-30});
    for (const char* key : {"low", "mid", "high"}) {
        const double w = key[0] == 'l' ? want.low : key[0] == 'm' ? want.mid : want.high;
        EXPECT_NEAR(line[key].get<double>(), w, 1e-6 * scale) << where << " " << key;
    }
    // Fatal, so that the loop does not index past a shorter array.
    ASSERT_EQ(line["spectrum"].size(), 20u) << where;
    for (std::size_t j = 0; j < 20; ++j)
        EXPECT_NEAR(line["spectrum"][j].get<double>(), want.spectrum[j], 1e-6 * scale);
    // Relative, with a small absolute part for a centroid of zero: at 1000 the margin is about
    // 0.001.
    EXPECT_NEAR(line["centroid"].get<double>(), want.centroid, 1e-6 * want.centroid + 1e-9) << where;
    EXPECT_NEAR(line["flatness"].get<double>(), want.flatness, 1e-4) << where;
    EXPECT_NEAR(line["flux"].get<double>(), want.flux, 1e-4) << where;
}

TEST_F(AnalyzeToolTest, PrintsOneLinePerBlockOrOnlyTheLast) {
    std::mt19937 random(3);
    const Channels stereo = {testing::binCosine(100, 0.5f, 0, 5000),
                             testing::gaussianNoise(random, 0.1f, 5000)};
    const Channels mono = {testing::gaussianNoise(random, 0.3f, 2100)};
    // Float samples are stored unrounded, so the tool reads the very values that expected() is
    // given and the exact comparisons can hold.
    writeSound(dir / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, stereo);
    writeSound(dir / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 22050, mono);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        const Channels* signal;
        double rate;
        std::size_t block;
        bool last;
    };
    const std::string stereoPath = dir / "stereo.wav";
    const std::string monoPath = dir / "mono.wav";
    // At 1024 frames a block the 5000 stereo frames make five lines, the last block holding 904.
    // The 2100 mono frames make seven lines at 300, three blocks at 700 of which --last prints
    // one, and a single short block at 100000.
    const std::vector<Case> cases = {
        {"stereo, default blocks", {stereoPath}, &stereo, 48000, 1024, false},
        {"stereo, last only", {"--last", stereoPath}, &stereo, 48000, 1024, true},
        {"mono, --block 300", {"--block", "300", monoPath}, &mono, 22050, 300, false},
        {"mono, options after the file", {monoPath, "--block=700", "--last"}, &mono, 22050, 700, true},
        {"one block holds the file", {"--block", "100000", monoPath}, &mono, 22050, 100000, false},
    };
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args);
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.name;
        const auto got = lines(run.out);
        auto want = expected(*c.signal, c.rate, c.block);
        // The earlier blocks still had to be analysed, as the last line carries the counts of the
        // whole file.
        if (c.last) want.erase(want.begin(), want.end() - 1);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i)
            expectLine(got[i], want[i], c.name + ", line " + std::to_string(i));
    }
}

// Integer samples arrive scaled to [-1, 1): the tool sees what libsndfile's
// float reading gives.
TEST_F(AnalyzeToolTest, ReadsFlacAsFloat) {
    const Channels tone = {testing::binCosine(50, 0.5f, 0, 4410), testing::binCosine(50, 0.25f, 0, 4410)};
    const fs::path path = dir / "tone.flac";
    writeSound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, tone);

    // Reads the file back for the reference: storing as 16 bits rounds the samples, so the
    // original tone would not match exactly.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> interleaved(4410 * 2);
    ASSERT_EQ(sf_readf_float(file, interleaved.data(), 4410), 4410);
    sf_close(file);
    Channels decoded(2);
    for (std::size_t i = 0; i < 4410; ++i)
        for (std::size_t c = 0; c < 2; ++c) decoded[c].push_back(interleaved[2 * i + c]);
    // Shows that the samples are scaled and not raw integers. One 16-bit step is 1/32768, about
    // 0.00003, well inside the margin.
    EXPECT_NEAR(decoded[0][0], 0.5f, 1e-4);

    const ToolRun run = runTool({"--last", path.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto got = lines(run.out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["frames"], 4410);
    // Four blocks of 1024 make 4096 frames, and the remaining 314 make the fifth.
    EXPECT_EQ(got[0]["buffers"], 5);
    EXPECT_EQ(got[0]["sampleRate"], 44100.0);
    expectLine(got[0], expected(decoded, 44100, 1024).back(), "flac");
}

TEST_F(AnalyzeToolTest, RejectsBadArgumentsAndUnreadableFiles) {
    // A readable file, so that the cases using it fail over their arguments.
    writeSound(dir / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {std::vector<float>(100, 0.1f)});
    std::ofstream(dir / "notes.txt") << "not a sound\n";
    writeSound(dir / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {std::vector<float>()});
    const std::string ok = dir / "ok.wav";
    const std::string empty = dir / "empty.wav";
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    // Each case pairs arguments with a piece of the message expected. They cover unusable files, a
    // missing or second FILE, block sizes and durations that are out of range, malformed or
    // absent, and options that do not go together.
    const std::vector<Case> cases = {
        {{(dir / "missing.wav").string()}, "missing.wav"},
        {{(dir / "notes.txt").string()}, "notes.txt"},
        {{dir.string()}, dir.string()},
        {{empty}, "empty.wav\" holds no audio frames"},
        {{"--last", empty}, "empty.wav\" holds no audio frames"},
        {{}, "no FILE"},
        {{ok, ok}, "only one FILE"},
        {{"--block", "0", ok}, "--block"},
        {{"--block", "-5", ok}, "--block"},
        {{"--block", "12x", ok}, "--block"},
        {{"--block", "99999999999", ok}, "--block"},
        {{"--block=", ok}, "--block"},
        {{ok, "--block"}, "--block"},
        {{"--loud", ok}, "--loud"},
        {{"--live", ok}, "--live"},
        {{"--live", "--last"}, "--last"},
        {{"--live", "--block", "512"}, "--block"},
        {{"--seconds", "3", ok}, "--seconds goes with --live"},
        {{"--live", "--seconds", "0"}, "--seconds"},
        {{"--live", "--seconds=-2"}, "--seconds"},
        {{"--live", "--seconds", "soon"}, "--seconds"},
        {{"--live", "--seconds", "nan"}, "--seconds"},
        {{"--live", "--seconds"}, "--seconds"},
    };
    for (const Case& c : cases) {
        std::string where;
        for (const auto& a : c.args) where += a + " ";
        const ToolRun run = runTool(c.args);
        // Status 2 is the tool's own refusal; a crash would give -1 and a failed execv() 127.
        EXPECT_EQ(run.status, 2) << where;
        EXPECT_EQ(run.out, "") << where;
        EXPECT_NE(run.err.find(c.mentions), std::string::npos) << where << "-> " << run.err;
    }
}

// The capture itself is tested inside a desktop session; here there is no
// sound server, and the packets say so until the time is up, while the
// capture keeps listening for the server to come.
TEST_F(AnalyzeToolTest, LiveSaysWhyNothingArrivesAndStopsOnTime) {
    // Points PULSE_SERVER at a socket that does not exist in the test's own directory and removes
    // the session bus and display, so that the result does not hang on the desktop of the machine
    // running the tests.
    const ToolRun run =
        runTool({"--live", "--seconds", "1.2"}, {{"PULSE_SERVER", "unix:" + (dir / "no-server").string()},
                                                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                 {"DISPLAY", std::nullopt}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto packets = lines(run.out);
    ASSERT_EQ(packets.size(), 3u) << run.out;  // at 0.5 s, 1 s and 1.2 s
    for (const auto& packet : packets) {
        EXPECT_EQ(packet.size(), 21u);
        EXPECT_EQ(packet.at("state"), "captureError");
        EXPECT_EQ(packet.at("active"), true);
        // rfind() with position 0 looks only at the start, so this asks whether the detail begins
        // with the prefix.
        EXPECT_EQ(packet.at("detail").get<std::string>().rfind("PulseAudio (", 0), 0u) << packet.at("detail");
        EXPECT_EQ(packet.at("buffers"), 0);
    }
}

TEST_F(AnalyzeToolTest, HelpExplainsUsage) {
    // Help is a success: it goes to standard output with status 0, where a refused command line
    // uses standard error and 2.
    const ToolRun run = runTool({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Usage: velmora-analyze [--block FRAMES] [--last] FILE"), std::string::npos);
    EXPECT_NE(run.out.find("--last"), std::string::npos);
    EXPECT_NE(run.out.find("velmora-analyze --live [--seconds N]"), std::string::npos);
    EXPECT_NE(run.out.find("\"noBuffer\""), std::string::npos);
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace velmora
