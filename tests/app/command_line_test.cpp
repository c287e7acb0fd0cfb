/*
 * Checks how the program's arguments are read: which options count, which imply others, and what
 * becomes of --web-root. Each test builds a CommandLine from a plain list without the program's
 * name and queries it. usageProblem() reports arguments that cannot be accepted, while
 * webRootNotice() explains an accepted --web-root that has no effect. Tests that need folders make
 * them under the temporary directory with the process id in the name, so that parallel runs do not
 * meet, and remove them at the end.
 */
#include "Velmora/app/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, OptionsAreWholeArgumentsAnywhere) {
    // Only "--live-check" is an option here. A known option with more text attached is not
    // shortened to fit; it is listed as unknown, in the order given.
    CommandLine line({"--diagnosticsX", "x", "--live-check", "--self-test=1"});
    EXPECT_TRUE(line.has("--live-check"));
    EXPECT_FALSE(line.selfTest());
    EXPECT_FALSE(line.diagnostics());
    EXPECT_TRUE(line.runModes().liveCheck);
    EXPECT_EQ(line.unknownArguments(), (std::vector<std::string>{"--diagnosticsX", "x", "--self-test=1"}));
}

TEST(CommandLine, SelfTestImpliesDiagnostics) {
    EXPECT_TRUE(CommandLine({"--self-test"}).diagnostics());
    EXPECT_TRUE(CommandLine({"--diagnostics"}).diagnostics());
    EXPECT_FALSE(CommandLine({}).diagnostics());
}

TEST(CommandLine, AnyRunOptionRunsAlone) {
    // Every option that changes how the application runs counts, even --web-root with its folder
    // missing. --help and an empty command line do not.
    for (const char* option : {"--self-test", "--diagnostics", "--development", "--web-root", "--live-check",
                               "--snapshot-ui", "--request-music-access", "--request-audio-access"}) {
        EXPECT_TRUE(CommandLine({option}).runsAlone()) << option;
    }
    EXPECT_FALSE(CommandLine({}).runsAlone());
    EXPECT_FALSE(CommandLine({"--help"}).runsAlone());
}

TEST(CommandLine, WebRootNeedsDevelopmentAFollowingPathAndThePage) {
    const fs::path bundled = "/usr/share/velmora/Web";
    const fs::path folder = fs::temp_directory_path() / ("velmora-web-root-" + std::to_string(::getpid()));
    fs::create_directories(folder / "companion");
    std::ofstream(folder / "companion" / "index.html") << "<!doctype html>";
    // A folder that exists but holds no page: it is companion/index.html that decides, not the
    // folder alone.
    const fs::path empty = fs::temp_directory_path() / ("velmora-web-empty-" + std::to_string(::getpid()));
    fs::create_directories(empty);

    // The first three rows serve the folder, whatever the order of the options. Each of the others
    // lacks one condition, --development, the path or the page, and falls back to the bundled
    // folder.
    struct Case {
        std::vector<std::string> arguments;
        fs::path expected;
    } cases[] = {
        {{"--development", "--web-root", folder.string()}, folder},
        {{"--web-root", folder.string(), "--development"}, folder},
        {{"--development", "--web-root", (folder / "companion" / "..").string()}, folder},
        {{"--web-root", folder.string()}, bundled},
        {{"--development", "--web-root"}, bundled},
        {{"--development", "--web-root", empty.string()}, bundled},
    };
    for (const auto& c : cases) {
        // Normalising "x/companion/.." leaves "x/" with its slash, and a path ending in a slash is
        // not equal to one without. The row with ".." therefore also needs webRoot() to return the
        // folder without that slash.
        EXPECT_EQ(CommandLine(c.arguments).webRoot(bundled).lexically_normal(), c.expected.lexically_normal())
            << c.arguments.size();
    }
    // The argument after --web-root is taken as its value, so it is not reported as stray, whether
    // or not such a folder exists.
    EXPECT_TRUE(CommandLine({"--development", "--web-root", "some dir"}).unknownArguments().empty());
    fs::remove_all(folder);
    fs::remove_all(empty);
}

// "--web-root=DIR" as GNU tools take it; the folder is whatever follows
// "--web-root", even what looks like an option, and only a missing or empty
// one is a usage error.
TEST(CommandLine, WebRootValueEitherSpellingAndItsUsageErrors) {
    // The two results are checked separately. With several faults the first in the list is
    // reported: "stray" comes before "--frobnicate". The /srv/page rows show that
    // webRootArgument() names a folder without requiring a page in it.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> problem;
        std::optional<fs::path> root;
    } cases[] = {
        {{"--development", "--web-root=/srv/page"}, std::nullopt, fs::path("/srv/page")},
        {{"--development", "--web-root", "/srv/page/"}, std::nullopt, fs::path("/srv/page")},
        {{"--development", "--web-root", "--self-test"}, std::nullopt, fs::path("--self-test").lexically_normal()},
        {{"--development", "--web-root"}, "--web-root needs a folder", std::nullopt},
        {{"--development", "--web-root="}, "--web-root needs a folder", std::nullopt},
        {{"--web-root="}, "--web-root needs a folder", std::nullopt},
        {{"--web-root", "/srv/page", "--frobnicate"}, "unknown option '--frobnicate'", std::nullopt},
        {{"stray", "--frobnicate"}, "unexpected argument 'stray'", std::nullopt},
        {{"--help", "--version", "-h"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        CommandLine line(c.arguments);
        EXPECT_EQ(line.usageProblem(), c.problem);
        auto root = line.webRootArgument();
        // A relative folder may come back resolved against the working directory, which differs
        // between runs, so just its last part is compared: "/some/where/--self-test" becomes
        // "--self-test".
        if (c.root && root && c.root->is_relative()) root = root->filename();
        EXPECT_EQ(root, c.root);
    }
    EXPECT_TRUE(CommandLine({"--web-root=/srv/page"}).runsAlone());
    // Once taken as the folder, "--self-test" no longer works as an option.
    EXPECT_FALSE(CommandLine({"--development", "--web-root", "--self-test"}).selfTest());
    EXPECT_TRUE(CommandLine({"--version"}).version());
    EXPECT_FALSE(CommandLine({"--version"}).runsAlone());
}

// A "--web-root" that changes nothing says why in one line; one that serves
// its folder, or none given, says nothing.
TEST(CommandLine, WebRootWithoutEffectIsNoticed) {
    const fs::path folder = fs::temp_directory_path() / ("velmora-web-notice-" + std::to_string(::getpid()));
    fs::create_directories(folder / "companion");
    std::ofstream(folder / "companion" / "index.html") << "<!doctype html>";
    const fs::path empty = fs::temp_directory_path() / ("velmora-web-bare-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    const std::string ignored = "--web-root is ignored without --development; the bundled page is served";

    // The missing --development is reported even for a folder that does hold the page. With it
    // present, an empty folder and one that does not exist get the same sentence, which names the
    // folder as it was given.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> notice;
    } cases[] = {
        {{"--web-root", folder.string()}, ignored},
        {{"--web-root=" + folder.string()}, ignored},
        {{"--development", "--web-root", empty.string()},
         empty.string() + " holds no companion/index.html; the bundled page is served"},
        {{"--development", "--web-root=" + (folder / "missing").string()},
         (folder / "missing").string() + " holds no companion/index.html; the bundled page is served"},
        {{"--development", "--web-root", folder.string()}, std::nullopt},
        {{"--development"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.back());
        EXPECT_EQ(CommandLine(c.arguments).webRootNotice(), c.notice);
    }
    fs::remove_all(folder);
    fs::remove_all(empty);
}

}  // namespace
}  // namespace velmora
