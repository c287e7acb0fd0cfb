/*
 * Checks how CommandLine reads the arguments it is built from: which options it recognises, which
 * texts it lists as unknown, and which options make a run stand alone. The tests build an object
 * from a short list and then only query it. The web root test also needs real folders on disk,
 * because the folder must hold the companion page to be accepted.
 */
#include "Velmora/app/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, OptionsAreWholeArgumentsAnywhere) {
    // Neither a longer text nor an "=value" form counts as the option: "--diagnosticsX" and
    // "--self-test=1" both end up among the unknown arguments, in the order given.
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
    // The temporary stream is closed at the end of this statement, so the page is on disk before
    // webRoot looks for it.
    std::ofstream(folder / "companion" / "index.html") << "<!doctype html>";
    const fs::path empty = fs::temp_directory_path() / ("velmora-web-empty-" + std::to_string(::getpid()));
    fs::create_directories(empty);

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
        EXPECT_EQ(CommandLine(c.arguments).webRoot(bundled).lexically_normal(), c.expected.lexically_normal())
            << c.arguments.size();
    }
    // The argument after --web-root is taken as its value, so it is not listed as unknown, unlike
    // the stray "x" in the first test.
    EXPECT_TRUE(CommandLine({"--development", "--web-root", "some dir"}).unknownArguments().empty());
    fs::remove_all(folder);
    fs::remove_all(empty);
}

}  // namespace
}  // namespace velmora
