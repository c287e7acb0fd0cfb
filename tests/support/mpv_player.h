#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace velmora::platform {

// A generated track: a sine tone with its title, artist and album written
// into the file's INFO tags, which mpv reads as the track's metadata.
struct ToneTrack {
    std::string title;
    std::string artist;
    std::string album;
    double frequency = 440;
    double seconds = 8;
};

// Writes `track` as 16-bit mono PCM at 48 kHz (a RIFF WAVE file).
inline void writeTone(const std::filesystem::path& path, const ToneTrack& track) {
    constexpr std::uint32_t kRate = 48000;
    auto frames = static_cast<std::uint32_t>(track.seconds * kRate);
    std::string info = "INFO";
    auto tag = [&](const char* id, const std::string& text) {
        std::string value = text + '\0';
        if (value.size() % 2 != 0) value += '\0';
        auto size = static_cast<std::uint32_t>(text.size() + 1);
        info += id;
        info.append(reinterpret_cast<const char*>(&size), 4);
        info += value;
    };
    tag("INAM", track.title);
    tag("IART", track.artist);
    tag("IPRD", track.album);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(static_cast<std::uint32_t>(4 + 8 + 16 + 8 + info.size() + 8 + frames * 2));
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    out.write("LIST", 4);
    u32(static_cast<std::uint32_t>(info.size()));
    out.write(info.data(), static_cast<std::streamsize>(info.size()));
    out.write("data", 4);
    u32(frames * 2);
    for (std::uint32_t n = 0; n < frames; ++n) {
        auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * track.frequency * n / kRate));
        u16(static_cast<std::uint16_t>(sample));
    }
}

// A folder of its own under the temporary directory, removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Debian's mpv with its MPRIS plug-in, headless, playing `files` in order
// through the sound server (or `audioOutput`), without the user's or the
// system's configuration. It takes "org.mpris.MediaPlayer2.mpv" on the bus
// (with ".instance<pid>" after it when that is taken).
class MpvPlayer : public ChildProcess {
public:
    static constexpr const char* kPlugin = "/usr/lib/mpv-mpris/mpris.so";

    explicit MpvPlayer(const std::vector<std::filesystem::path>& files, std::vector<std::string> options = {},
                       const std::string& audioOutput = "pulse")
        : ChildProcess(argvFor(files, std::move(options), audioOutput)) {}

private:
    static std::vector<std::string> argvFor(const std::vector<std::filesystem::path>& files,
                                            std::vector<std::string> options,
                                            const std::string& audioOutput) {
        std::vector<std::string> argv{"mpv",
                                      "--no-config",
                                      "--no-terminal",
                                      "--no-video",
                                      "--idle",
                                      "--ao=" + audioOutput,
                                      std::string("--script=") + kPlugin};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const auto& file : files) argv.push_back(file.string());
        return argv;
    }
};

}  // namespace velmora::platform
