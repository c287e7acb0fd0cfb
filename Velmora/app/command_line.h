#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/bridge/web_message_handler.h"

namespace velmora {

// The options of `velmora`. Each is recognised only as an exact, whole
// argument, anywhere on the command line, but for the value of "--web-root",
// which is the next argument or follows "--web-root=" as GNU tools take it;
// GTK never sees them.
class CommandLine {
public:
    static constexpr const char* kUsage =
        "Usage: velmora [OPTION]...\n"
        "A companion for the Music player: a capsule at the top of the screen that\n"
        "shows the music playing, and a menu in the panel's status area.\n"
        "\n"
        "  --self-test             run the self-test on separate settings and report\n"
        "  --diagnostics           write health.json and status.json while running\n"
        "  --development           allow --web-root\n"
        "  --web-root=DIR          with --development: serve the page from DIR\n"
        "  --live-check            check the running system once the page is ready\n"
        "  --snapshot-ui           write ui-preview.png of the page 10 s after it is ready\n"
        "  --request-music-access  expand the capsule and connect to Music when ready\n"
        "  --request-audio-access  expand the capsule and start listening when ready\n"
        "  -h, --help              show this help\n"
        "      --version           print the version and exit\n"
        "\n"
        "With any option but --help, velmora runs as a process of its own; without\n"
        "one, a second launch shows the running instance's capsule.\n";

    explicit CommandLine(std::vector<std::string> arguments);
    static CommandLine fromMain(int argc, const char* const* argv);

    bool has(std::string_view option) const;

    bool help() const { return has("-h") || has("--help"); }
    bool version() const { return has("--version"); }
    bool selfTest() const { return has("--self-test"); }
    bool diagnostics() const { return selfTest() || has("--diagnostics"); }
    bool development() const { return has("--development"); }
    // Any of the run options: such a run never joins a running instance.
    bool runsAlone() const;
    RunModes runModes() const;

    // The value of "--web-root", standardised, when "--development" allows
    // it; nothing otherwise.
    std::optional<std::filesystem::path> webRootArgument() const;
    // Where the page's files come from: the requested folder when it holds
    // the page, the bundled one in every other case.
    std::filesystem::path webRoot(const std::filesystem::path& bundled) const;

    // Arguments that are neither an option nor the value of "--web-root".
    std::vector<std::string> unknownArguments() const { return unknown_; }
    // Why the command line cannot be used, in one line: the first unknown
    // argument, or a "--web-root" without its folder. Nothing when it can.
    std::optional<std::string> usageProblem() const;
    // A "--web-root" that is given but has no effect, in one line: the run
    // goes on with the bundled page, and the developer who asked for another
    // one learns why it is not shown.
    std::optional<std::string> webRootNotice() const;

    const std::vector<std::string>& arguments() const { return arguments_; }

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> options_;  // recognised, "--web-root" for either spelling
    std::optional<std::string> webRootValue_;
    std::vector<std::string> unknown_;
};

}  // namespace velmora
