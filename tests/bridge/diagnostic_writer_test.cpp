/*
 * Checks how diagnostic files reach the disk through a writer that hands its work to a queue. The
 * tests drive that queue by hand: write only leaves work pending, and the files are looked at
 * after runUntilIdle. They cover the replacing of waiting writes, the traces a failed write may
 * leave, and how a lasting failure is reported. Each test works in a temporary folder of its own.
 */
#include "Velmora/bridge/diagnostic_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/manual_runtime.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// proves that it exists.
std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct WriterFixture : ::testing::Test {
    fs::path folder;
    platform::ManualRuntime runtime;
    void SetUp() override {
        // The process id and test name keep parallel runs apart; SetUp still clears the path, as
        // an earlier process may have had the same id.
        folder =
            fs::temp_directory_path() / ("velmora-writer-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

TEST_F(WriterFixture, OnlyTheNewestWaitingWritePerFileRuns) {
    auto queue = runtime.makeQueue("companion.diagnostics", platform::QualityOfService::utility);
    DiagnosticWriter writer(queue);
    for (int i = 0; i < 100; ++i) {
        writer.write(folder / "health.json", "health " + std::to_string(i));
        writer.write(folder / "status.json", "status " + std::to_string(i));
    }
    // Two hundred calls leave one waiting write for each of the two paths.
    EXPECT_EQ(runtime.pendingCount(), 2u);
    EXPECT_FALSE(fs::exists(folder / "health.json"));  // never on the caller's thread
    runtime.runUntilIdle();
    EXPECT_EQ(contents(folder / "health.json"), "health 99");
    EXPECT_EQ(contents(folder / "status.json"), "status 99");
    // Counting entries also shows that no temporary file stays beside the two results.
    EXPECT_EQ(entries(), 2u);

    // A path whose write has already run must be queued afresh, not taken as still waiting.
    writer.write(folder / "health.json", "again");
    runtime.runUntilIdle();
    EXPECT_EQ(contents(folder / "health.json"), "again");
}

TEST_F(WriterFixture, AFailedWriteLeavesNothingBehind) {
    EXPECT_FALSE(DiagnosticWriter::replaceAtomically(folder / "missing" / "status.json", "x"));
    fs::create_directories(folder / "status.json");  // a folder where the file should go
    EXPECT_FALSE(DiagnosticWriter::replaceAtomically(folder / "status.json", "x"));
    // The one entry is the folder made above: the absent parent was not created and no partial
    // file remains.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(WriterFixture, AnUnwritableFolderIsAProblemToldOnceUntilAWriteSucceeds) {
    std::vector<std::string> told;
    auto queue = runtime.makeQueue("companion.diagnostics", platform::QualityOfService::utility);
    DiagnosticWriter writer(queue, [&](const std::string& sentence) { told.push_back(sentence); });
    // A folder below a regular file: unwritable whoever runs the test.
    std::ofstream(folder / "support").put('x');
    const fs::path unwritable = folder / "support" / "Velmora";
    for (int i = 0; i < 3; ++i) {
        writer.write(unwritable / "status.json", "status");
        writer.write(unwritable / "health.json", "health");
        // Draining the queue in each round makes all six writes run; otherwise later rounds would
        // replace the waiting ones.
        runtime.runUntilIdle();
    }
    const std::string problem = writer.problem();
    EXPECT_NE(problem.find(unwritable.string()), std::string::npos) << problem;
    // The system's own reason has to be in the sentence, here because a parent in the path is a
    // regular file.
    EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;
    ASSERT_EQ(told, std::vector<std::string>{problem}) << "six failures, one sentence";

    // The regular file has to go before a folder can take its name.
    fs::remove(folder / "support");
    fs::create_directories(unwritable);
    writer.write(unwritable / "status.json", "status");
    runtime.runUntilIdle();
    EXPECT_EQ(writer.problem(), "");
    EXPECT_EQ(contents(unwritable / "status.json"), "status");
    // Success clears the problem silently, without a second call to the listener.
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace velmora
