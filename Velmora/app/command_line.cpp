/*
 * Keeps the process arguments as plain strings and answers each question by searching them again,
 * so no parsed state can fall out of step. Options match as whole strings, so "--web-root=/x"
 * counts as unknown. The page folder is settled in two steps: webRootArgument turns the request
 * into a clean absolute path, then webRoot accepts it only if the page is there.
 */
#include "Velmora/app/command_line.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace velmora {

namespace {

constexpr std::array<std::string_view, 8> kRunOptions = {
    "--self-test",  "--diagnostics", "--development",          "--web-root",
    "--live-check", "--snapshot-ui", "--request-music-access", "--request-audio-access",
};

}  // namespace

CommandLine::CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

CommandLine CommandLine::fromMain(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Starts at 1 because argv[0] is the program's own name, which unknownArguments would
    // otherwise report.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return CommandLine(std::move(arguments));
}

bool CommandLine::has(std::string_view option) const {
    return std::find(arguments_.begin(), arguments_.end(), option) != arguments_.end();
}

bool CommandLine::runsAlone() const {
    return std::any_of(kRunOptions.begin(), kRunOptions.end(), [this](std::string_view o) { return has(o); });
}

RunModes CommandLine::runModes() const {
    RunModes modes;
    modes.selfTest = selfTest();
    modes.snapshotUI = has("--snapshot-ui");
    modes.liveCheck = has("--live-check");
    modes.requestMusicAccess = has("--request-music-access");
    modes.requestAudioAccess = has("--request-audio-access");
    return modes;
}

std::optional<std::filesystem::path> CommandLine::webRootArgument() const {
    if (!development()) return std::nullopt;
    auto found = std::find(arguments_.begin(), arguments_.end(), "--web-root");
    // The folder is the argument after the option, so a trailing "--web-root" counts as no
    // request.
    if (found == arguments_.end() || std::next(found) == arguments_.end()) return std::nullopt;
    std::error_code error;
    auto absolute = std::filesystem::absolute(*std::next(found), error);
    if (error) return std::nullopt;
    auto normal = absolute.lexically_normal();
    // Drops a trailing separator: "/a/b/" has an empty filename and becomes "/a/b". A bare "/" has
    // no relative part and stays whole.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::filesystem::path CommandLine::webRoot(const std::filesystem::path& bundled) const {
    auto requested = webRootArgument();
    std::error_code error;
    // The error_code overload makes an unreadable path count as absent instead of throwing, so the
    // bundled folder is used.
    if (requested && std::filesystem::is_regular_file(*requested / "companion" / "index.html", error)) {
        return *requested;
    }
    return bundled;
}

std::vector<std::string> CommandLine::unknownArguments() const {
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        const auto& argument = arguments_[i];
        if (argument == "-h" || argument == "--help") continue;
        if (std::find(kRunOptions.begin(), kRunOptions.end(), argument) != kRunOptions.end()) {
            // Steps over the folder, which would otherwise be listed as unknown.
            if (argument == "--web-root") ++i;
            continue;
        }
        unknown.push_back(argument);
    }
    return unknown;
}

}  // namespace velmora
