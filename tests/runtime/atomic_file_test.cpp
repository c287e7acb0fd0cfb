/*
 * Checks that replaceFile swaps in new content as a whole or leaves the folder as it was. Each
 * case works in a fresh folder and compares its sorted listing, so a leftover temporary file shows
 * up as an extra name. The success case uses the callback to look at the disk between the writing
 * of the new file and the rename. The failure cases provoke real system errors and check the
 * reported step and errno.
 */
#include "Velmora/platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using Step = FileReplacement::Step;

// A file that cannot be opened also reads as an empty string, so a check for empty content needs
// entries() beside it to prove the file exists.
std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Files larger than `limit` bytes cannot be written while it is alive: a
// disk that fills up in the middle of a write.
struct FileSizeLimit {
    rlimit saved{};
    void (*handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // By default SIGXFSZ would end the test process; ignored, it lets the write fail with
        // EFBIG. This has to come before the limit is lowered.
        handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        // Only the soft limit is lowered; the hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, handler);
    }
};

struct AtomicFileTest : ::testing::Test {
    fs::path folder;
    void SetUp() override {
        // The process id and test name keep cases that run in parallel out of each other's
        // folders.
        folder =
            fs::temp_directory_path() / ("velmora-atomic-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        // Directory iteration has no set order, so the names are sorted to compare with fixed
        // lists.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(AtomicFileTest, ReplacesTheFileWithItsModeAndNamesTheNewFileBeforeTheRename) {
    const fs::path file = folder / "settings.json";
    std::ofstream(file) << "old";
    struct stat announced {};
    bool oldStillThere = false;
    // The callback reads the target while the new file is already complete under another name, so
    // it must still find "old".
    auto replaced = replaceFile(file, "new content", 0640, [&](const struct stat& st) {
        announced = st;
        oldStillThere = contents(file) == "old";
    });
    ASSERT_TRUE(replaced) << replaced.error;
    EXPECT_EQ(replaced.step, Step::none);
    EXPECT_TRUE(oldStillThere);
    EXPECT_EQ(contents(file), "new content");
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    // The same inode shows that the announced file itself was moved into place, not copied. Its
    // size is the 11 bytes of "new content".
    EXPECT_EQ(now.st_ino, announced.st_ino);
    EXPECT_EQ(now.st_size, 11);
    EXPECT_EQ(now.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});

    // A file that was not there is made; an empty one too.
    ASSERT_TRUE(replaceFile(folder / "empty", "", 0600));
    EXPECT_EQ(contents(folder / "empty"), "");
    EXPECT_EQ(entries(), (std::vector<std::string>{"empty", "settings.json"}));
}

TEST_F(AtomicFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        fs::path file;
        std::function<FileReplacement(const fs::path&)> replace;
        Step step;
        int error;
    };
    // 65536 bytes against a limit of 4096, so the write fails partway and leaves a partial
    // temporary to clean up.
    const std::string large(64 * 1024, 'x');
    std::vector<Case> cases{
        {"the folder is missing", folder / "missing" / "status.json",
         [](const fs::path& f) { return replaceFile(f, "x", 0644); }, Step::create, ENOENT},
        {"the disk fills up", folder / "status.json",
         [&](const fs::path& f) {
             // Lives only for this call, so the limit is lifted again before the checks run and
             // print.
             FileSizeLimit limit(4096);
             return replaceFile(f, large, 0644);
         },
         Step::write, EFBIG},
        {"a folder stands where the file goes", folder / "report",
         [](const fs::path& f) { return replaceFile(f, "x", 0644); }, Step::replace, EISDIR},
    };
    std::ofstream(folder / "status.json") << "old status";
    fs::create_directories(folder / "report");
    std::ofstream(folder / "report" / "inside") << "kept";
    // Taken after the setup and compared after each case, which also shows that the folder
    // "missing" is not created.
    const auto before = entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileReplacement replaced = c.replace(c.file);
        EXPECT_FALSE(replaced);
        EXPECT_EQ(replaced.step, c.step);
        EXPECT_EQ(replaced.error, c.error);
        EXPECT_EQ(entries(), before);
    }
    EXPECT_EQ(contents(folder / "status.json"), "old status");
    // entries() does not look into subfolders, so the folder's own file is checked separately.
    EXPECT_EQ(contents(folder / "report" / "inside"), "kept");
}

}  // namespace
}  // namespace velmora::platform
