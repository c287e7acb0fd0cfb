/*
 * Sorts the arguments once, in the constructor, into recognised options, unknown words and the web
 * root's value; the other methods only read that result. The web root takes effect only together
 * with --development and only if the folder holds the page, otherwise the bundled one is used.
 * usageProblem() words the mistakes in the line itself, webRootNotice() the cases where a
 * well-formed folder is passed over.
 */
#include "Velmora/app/command_line.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace velmora {

namespace {

constexpr std::string_view kWebRoot = "--web-root";
constexpr std::string_view kWebRootJoined = "--web-root=";

constexpr std::array<std::string_view, 8> kRunOptions = {
    "--self-test",  "--diagnostics", "--development",          kWebRoot,
    "--live-check", "--snapshot-ui", "--request-music-access", "--request-audio-access",
};
constexpr std::array<std::string_view, 3> kOtherOptions = {"-h", "--help", "--version"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& options, std::string_view argument) {
    return std::find(options.begin(), options.end(), argument) != options.end();
}

}  // namespace

// With "--web-root --development" the second word becomes the folder, so development is not
// switched on. When the option is repeated, the last value given wins.
CommandLine::CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        const std::string& argument = arguments_[i];
        if (argument == kWebRoot) {
            options_.emplace_back(kWebRoot);
            // The folder is the next argument whatever it looks like, as with
            // getopt; only the end of the line leaves it out.
            if (i + 1 < arguments_.size()) webRootValue_ = arguments_[++i];
        } else if (argument.starts_with(kWebRootJoined)) {
            // Recorded under the plain name, so has() finds either spelling. "--web-root=" stores
            // an empty value, which usageProblem() reports like a missing one.
            options_.emplace_back(kWebRoot);
            webRootValue_ = argument.substr(kWebRootJoined.size());
        } else if (listed(kRunOptions, argument) || listed(kOtherOptions, argument)) {
            options_.push_back(argument);
        } else {
            unknown_.push_back(argument);
        }
    }
}

CommandLine CommandLine::fromMain(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Starts at 1 because argv[0] is the program's name.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return CommandLine(std::move(arguments));
}

bool CommandLine::has(std::string_view option) const {
    return std::find(options_.begin(), options_.end(), option) != options_.end();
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
    if (!development() || !webRootValue_ || webRootValue_->empty()) return std::nullopt;
    std::error_code error;
    auto absolute = std::filesystem::absolute(*webRootValue_, error);
    if (error) return std::nullopt;
    auto normal = absolute.lexically_normal();
    // "/srv/page/" normalises with its trailing slash and so has no filename; its parent path is
    // "/srv/page". The bare root "/" has no relative part and stays as it is.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

namespace {

bool holdsPage(const std::filesystem::path& folder) {
    // With an error_code, a folder that cannot be read counts as holding no page instead of
    // throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(folder / "companion" / "index.html", error);
}

}  // namespace

std::filesystem::path CommandLine::webRoot(const std::filesystem::path& bundled) const {
    auto requested = webRootArgument();
    return requested && holdsPage(*requested) ? *requested : bundled;
}

std::optional<std::string> CommandLine::usageProblem() const {
    if (!unknown_.empty()) {
        const std::string& first = unknown_.front();
        // A lone "-" is called an argument, not an option. Only the first unknown word is named.
        const bool option = first.size() > 1 && first[0] == '-';
        return (option ? "unknown option '" : "unexpected argument '") + first + "'";
    }
    if (has(kWebRoot) && (!webRootValue_ || webRootValue_->empty())) return "--web-root needs a folder";
    return std::nullopt;
}

std::optional<std::string> CommandLine::webRootNotice() const {
    // A missing or empty folder is left to usageProblem(), so it is not reported twice.
    if (!has(kWebRoot) || !webRootValue_ || webRootValue_->empty()) return std::nullopt;
    if (!development()) return "--web-root is ignored without --development; the bundled page is served";
    auto requested = webRootArgument();
    if (!requested || !holdsPage(*requested)) {
        return *webRootValue_ + " holds no companion/index.html; the bundled page is served";
    }
    return std::nullopt;
}

}  // namespace velmora
