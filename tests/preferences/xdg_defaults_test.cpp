/*
 * Checks a key-value store that keeps one JSON file per domain, using real files below a temporary
 * folder. Most tests put the store on a ManualRuntime queue, so delayed saves and retries run when
 * the test moves the runtime on, while a flush or the store's destruction saves at once. Between
 * steps the tests damage, replace, remove or block the file, then compare what the store answers
 * with what the disk holds. Outside changes come from direct edits or from a separate writer
 * process that is waited for. The last test uses a real writer thread instead.
 */
#include "Velmora/platform/linux/storage/xdg_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "Velmora/platform/packet.h"
#include "Velmora/platform/thread_serial_queue.h"
#include "tests/support/manual_runtime.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Names the stored type outright, so an expected value of 1 stays an integer and does not compare
// equal to the double 1.0 that real() makes.
DefaultsValue integer(std::int64_t v) {
    return DefaultsValue{std::in_place_type<std::int64_t>, v};
}
DefaultsValue real(double v) {
    return DefaultsValue{std::in_place_type<double>, v};
}

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes
// exact for the comparisons with files moved aside.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rewrites the file in place. The stream closes on return, so the bytes are visible to the store's
// next look. The parent folder must already exist, because a failed open is silent here.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Parsing throws on empty text, so a missing file fails the test here and does not pass as an
// empty object.
Json readJson(const fs::path& path) {
    return Json::parse(readText(path));
}

// A domain file whose one entry nests `depth` arrays: the file itself is
// one level deeper.
std::string nestedEntry(std::size_t depth) {
    // A depth of 2 gives {"recent": [[]], "shape": 1}, three levels with the object counted.
    // "shape" stands behind the nest, so a reader has to get through all the brackets to reach it.
    return "{\"recent\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"shape\": 1}";
}

// The folder may not exist yet, and directory_iterator would throw on it, so that case returns an
// empty list. The order of the entries is unspecified, which is why callers assert a size of 1
// before they use the first.
std::vector<fs::path> asideFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".json.corrupt-") != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Runs the writer tool as a process of its own and returns its exit status.
int runWriter(const std::vector<std::string>& args) {
    // execv wants writable char pointers and a null at the end. The pointers lead into `tool` and
    // `copy`, so both must stay alive and unchanged until the call.
    std::vector<char*> argv;
    std::string tool = VELMORA_DEFAULTS_WRITER;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // On success execv does not return. If it fails, _exit ends the child without running the
        // destructors and exit handlers it inherited from the test process; 127 is the shell's
        // code for a command that could not be run.
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // Waiting here means the other process's write is finished before the caller reads again. A
    // child killed by a signal gives -1, which no exit status can equal.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a fresh root. `folder` lies two levels below it and is not created here, so a
// store's first save has to make the path itself unless the test did so before.
class XdgDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/velmora-defaults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        folder = root / "config" / "Velmora";
        file = folder / "com.tallowmere.velmora.json";
    }
    void TearDown() override {
        // Destroying the store saves its pending changes. It has to come before the removal, or
        // that save could put the folder back after the cleanup.
        store.reset();
        fs::remove_all(root);
    }

    std::shared_ptr<XdgDefaults> open(const fs::path& where) {
        return XdgDefaults::standard(where.string(),
                                     runtime.makeQueue("velmora.defaults", QualityOfService::utility));
    }
    // The old store goes first so that its pending changes are on disk before the new one loads.
    // Assigning alone would open the new store while the old one still lived.
    void reopen() {
        store.reset();
        store = open(folder);
    }

    fs::path root, folder, file;
    // Declared before `store`, so it is destroyed after it and the store's queue still has its
    // runtime.
    ManualRuntime runtime;
    std::shared_ptr<XdgDefaults> store;
};

TEST_F(XdgDefaultsTest, RoundTripKeepsEveryKindThroughARealFile) {
    store = open(folder);
    ASSERT_TRUE(store->setInteger(4, "shape"));
    // A whole number as a double is the hard case: written as 1 it would come back as an integer
    // and no longer equal real(1.0).
    ASSERT_TRUE(store->setDouble(1.0, "light.4"));
    ASSERT_TRUE(store->setDouble(0.1, "capsuleOpacity"));
    ASSERT_TRUE(store->setBool(true, "visualPaused"));
    ASSERT_TRUE(store->setString("Grüße \xF0\x9F\x8E\xB5", "quality"));
    // This is -(2^53 + 1), which a double cannot hold. A detour through floating point would bring
    // back -9007199254740992.
    ASSERT_TRUE(store->setInteger(-9007199254740993, "displayID"));
    // Set and removed before any save, so the key must not turn up in the file at all.
    ASSERT_TRUE(store->setInteger(1, "gone"));
    store->removeObjectForKey("gone");
    EXPECT_EQ(store->objectForKey("light.4"), real(1.0)) << "visible before any save";
    EXPECT_FALSE(fs::exists(file)) << "the caller's thread never writes";

    runtime.advance(XdgDefaults::defaultWriteDelay);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(store->status().fileWrites, 1u);
    Json onDisk = readJson(file);
    EXPECT_TRUE(onDisk["light.4"].is_number_float()) << readText(file);
    EXPECT_TRUE(onDisk["shape"].is_number_integer());
    EXPECT_FALSE(onDisk.contains("gone"));
    // The folder must be open to its owner alone, mode 0700, and the file readable and writable by
    // its owner alone, mode 0600.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    reopen();
    EXPECT_EQ(store->objectForKey("shape"), integer(4));
    EXPECT_EQ(store->objectForKey("light.4"), real(1.0));
    EXPECT_EQ(store->objectForKey("capsuleOpacity"), real(0.1));
    EXPECT_TRUE(store->boolForKey("visualPaused"));
    EXPECT_EQ(store->stringForKey("quality"), "Grüße \xF0\x9F\x8E\xB5");
    EXPECT_EQ(store->integerForKey("displayID"), -9007199254740993);
    EXPECT_FALSE(store->objectForKey("gone"));
}

// The 200 writes move the clock by 0.2 in all. A count of 1 at the end shows that no save ran
// during the burst, while each read in between already had the newest value from memory.
TEST_F(XdgDefaultsTest, BurstOfWritesCostsOneFileReplacement) {
    store = open(folder);
    for (int i = 0; i < 200; ++i) {
        store->setDouble(i / 200.0, "intensity");
        EXPECT_EQ(store->doubleForKey("intensity"), i / 200.0);
        runtime.advance(0.001);
    }
    runtime.advance(XdgDefaults::defaultWriteDelay);
    EXPECT_EQ(store->status().fileWrites, 1u);
    EXPECT_EQ(readJson(file)["intensity"], 199 / 200.0);
    EXPECT_EQ(runtime.pendingCount(), 0u) << "nothing left to do once saved";
}

// The clock is never advanced, so neither value can come from the delayed save: the 2 is written
// by flush and the 5 by the store's destruction.
TEST_F(XdgDefaultsTest, PendingWritesReachTheDiskOnFlushAndDestruction) {
    store = open(folder);
    store->setInteger(2, "shape");
    EXPECT_TRUE(store->flush());
    EXPECT_EQ(readJson(file)["shape"], 2);

    store->setInteger(5, "shape");
    store.reset();
    EXPECT_EQ(readJson(file)["shape"], 5);
}

// Both stores share a folder and use the same key, so just the file name, the domain plus ".json",
// keeps the 1 and the 4 apart.
TEST_F(XdgDefaultsTest, SuitesAreSeparateFiles) {
    auto suite = XdgDefaults::suite("com.tallowmere.velmora.validation", folder.string(),
                                    runtime.makeQueue("velmora.defaults", QualityOfService::utility));
    ASSERT_NE(suite, nullptr);
    store = open(folder);
    suite->setInteger(1, "shape");
    store->setInteger(4, "shape");
    suite->flush();
    store->flush();
    EXPECT_EQ(suite->integerForKey("shape"), 1);
    EXPECT_EQ(readJson(folder / "com.tallowmere.velmora.validation.json")["shape"], 1);
    EXPECT_EQ(readJson(file)["shape"], 4);
}

TEST_F(XdgDefaultsTest, RefusesSuiteNamesThatAreNotAFileOfTheirOwn) {
    auto queue = runtime.makeQueue("velmora.defaults", QualityOfService::utility);
    // The names cover an empty one, hidden and parent entries, path separators, an embedded null,
    // invalid UTF-8, excess length and the domain that belongs to standard(). The explicit length
    // 3 keeps the null byte and the "b" after it; a plain literal would be cut to "a".
    const std::string names[] = {"",
                                 ".hidden",
                                 "..",
                                 "a/b",
                                 "../escape",
                                 std::string("a\0b", 3),
                                 "\xFF",
                                 std::string(201, 'x'),
                                 XdgDefaults::standardDomain};
    for (const auto& name : names)
        EXPECT_EQ(XdgDefaults::suite(name, folder.string(), queue), nullptr) << name;
}

// `name` becomes part of the test's name, so it must be unique and made of letters and digits.
// `content` is what the file holds before the store opens.
struct CorruptCase {
    const char* name;
    std::string content;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CorruptCase. It prints the short name, where the content may run to 300,000 characters.
void PrintTo(const CorruptCase& c, std::ostream* os) {
    *os << c.name;
}

class CorruptFileTest : public XdgDefaultsTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptFileTest, IsKeptAsideAndNeverOverwritten) {
    const std::string content = GetParam().content;
    fs::create_directories(folder);
    writeText(file, content);

    store = open(folder);
    // The bad content counts as no values at all, yet opening does not fail and the next write is
    // accepted.
    EXPECT_FALSE(store->objectForKey("shape")) << "the domain starts empty";
    store->setInteger(2, "shape");
    runtime.advance(XdgDefaults::defaultWriteDelay);

    auto aside = asideFiles(folder);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside[0]), content) << "the user's bytes are kept as they were";
    EXPECT_EQ(store->status().keptAsidePath, aside[0].string());
    // The new file holds the one key set since opening; nothing is salvaged from the damaged text.
    EXPECT_EQ(readJson(file), (Json{{"shape", 2}}));
    EXPECT_TRUE(store->status().persisted);
}

// The cases are text cut short, an empty file, valid JSON that is not an object, a broken two-byte
// UTF-8 sequence (0x28 cannot follow 0xC3), and nesting. The last case has kPacketDepthLimit
// arrays inside the object, one level too many; the test that accepts a deep file uses one array
// fewer.
INSTANTIATE_TEST_SUITE_P(Contents, CorruptFileTest,
                         ::testing::Values(CorruptCase{"NotJson", "{\"shape\": 2,"}, CorruptCase{"Empty", ""},
                                           CorruptCase{"Array", "[1, 2]"}, CorruptCase{"Number", "42"},
                                           CorruptCase{"BrokenUtf8", "{\"quality\": \"\xC3\x28\"}"},
                                           CorruptCase{"NestedTooDeep", nestedEntry(150000)},
                                           CorruptCase{"NestedJustPastTheLimit", nestedEntry(kPacketDepthLimit)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XdgDefaultsTest, ACorruptFileIsMovedAsideEvenWithoutWrites) {
    fs::create_directories(folder);
    writeText(file, "garbage");
    store = open(folder);
    // There has been no read and no write, so the move comes from work that opening the store put
    // on the queue. With no values to save, no new file takes the old one's place.
    runtime.runUntilIdle();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(asideFiles(folder).size(), 1u);
}

TEST_F(XdgDefaultsTest, CorruptionAfterLoadingKeepsTheValuesInMemoryAndRestoresThem) {
    store = open(folder);
    store->setInteger(4, "shape");
    store->flush();
    // Damages the file after its values were loaded. No setter is called from here on, so the
    // store has to restore the file of its own accord, from the 4 it still holds.
    writeText(file, "{ truncated");
    EXPECT_EQ(store->integerForKey("shape"), 4);
    runtime.runUntilIdle();
    EXPECT_EQ(asideFiles(folder).size(), 1u);
    EXPECT_EQ(readJson(file)["shape"], 4);
}

TEST_F(XdgDefaultsTest, EntriesOfOtherKindsSurviveASave) {
    fs::create_directories(folder);
    writeText(file, R"({"recent": [1, 2], "window": {"w": 3}, "nothing": null, "shape": 1})");
    store = open(folder);
    // An array is not a kind the store can hand out, so it reads as absent, though the save below
    // must carry it through unchanged.
    EXPECT_FALSE(store->objectForKey("recent"));
    store->setInteger(2, "shape");
    store->flush();
    Json onDisk = readJson(file);
    EXPECT_EQ(onDisk["recent"], Json::array({1, 2}));
    EXPECT_EQ(onDisk["window"], (Json{{"w", 3}}));
    // Asked with contains, because indexing a missing key would insert a null and hide the loss.
    EXPECT_TRUE(onDisk.contains("nothing"));
    EXPECT_EQ(onDisk["shape"], 2);
    EXPECT_TRUE(asideFiles(folder).empty());
}

TEST_F(XdgDefaultsTest, AnotherProcessWriteIsSeenByTheNextRead) {
    store = open(folder);
    // This read makes the store look for a folder that is missing. The runtime is never advanced
    // in this test, so the later reads must notice the other process's writes themselves.
    EXPECT_EQ(store->integerForKey("displayID"), 0);  // folder not there yet

    ASSERT_EQ(runWriter({folder.string(), XdgDefaults::standardDomain, "displayID", "integer", "7"}), 0);
    EXPECT_EQ(store->integerForKey("displayID"), 7);

    ASSERT_EQ(runWriter({folder.string(), XdgDefaults::standardDomain, "floatingAnchorX", "double", "12.5"}),
              0);
    EXPECT_EQ(store->objectForKey("floatingAnchorX"), real(12.5));

    ASSERT_EQ(runWriter({folder.string(), XdgDefaults::standardDomain, "displayID", "remove"}), 0);
    EXPECT_FALSE(store->objectForKey("displayID"));
}

// Readers keep typed copies while the count stands still, so it must move
// with everything a read or the status can tell, and stand still otherwise.
TEST_F(XdgDefaultsTest, TheChangeCountMovesWithEveryChangeAReadCouldSee) {
    store = open(folder);
    std::uint64_t count = store->changeCount();
    // Compares with the count at the previous call and then takes the new one as the base. Each
    // call therefore covers just the steps since the last, and adding or moving one changes what
    // the next reports.
    const auto moved = [&] {
        const std::uint64_t now = store->changeCount();
        const bool did = now != count;
        count = now;
        return did;
    };
    EXPECT_EQ(store->integerForKey("shape"), 0);
    EXPECT_FALSE(moved()) << "a read is no change";
    store->setInteger(2, "shape");
    EXPECT_TRUE(moved()) << "a write";
    runtime.advance(XdgDefaults::defaultWriteDelay);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(moved()) << "a save the status tells";
    // The line before has already taken the save's own step, so a change here could come only from
    // the store mistaking its own file for an outside write.
    EXPECT_FALSE(moved()) << "our own file, seen by the watch, is no change";
    ASSERT_EQ(runWriter({folder.string(), XdgDefaults::standardDomain, "displayID", "integer", "7"}), 0);
    EXPECT_TRUE(moved()) << "another process's write";
    EXPECT_EQ(store->integerForKey("displayID"), 7);
    store->removeObjectForKey("displayID");
    EXPECT_TRUE(moved()) << "a removal";
}

// The folder comes in parts, goes and comes again; every read after another
// process's write sees it, whichever parts of the path were missing before.
TEST_F(XdgDefaultsTest, AFolderMadeInPartsRemovedAndMadeAgainIsFollowed) {
    store = open(folder);
    EXPECT_EQ(store->integerForKey("displayID"), 0);
    // One part of the path appears, along with an unrelated folder beside it. The read that
    // follows has to cope with a path that is still incomplete before the writer makes the rest.
    fs::create_directories(root / "config");
    fs::create_directories(root / "elsewhere");
    EXPECT_EQ(store->integerForKey("displayID"), 0);

    ASSERT_EQ(runWriter({folder.string(), XdgDefaults::standardDomain, "displayID", "integer", "7"}), 0);
    EXPECT_EQ(store->integerForKey("displayID"), 7);

    fs::remove_all(root / "config");
    // A removed folder empties the domain, unlike a damaged file, whose loaded values are kept.
    // The second read checks that the answer stays 0 once the loss has been noticed.
    EXPECT_EQ(store->integerForKey("displayID"), 0);
    EXPECT_EQ(store->integerForKey("displayID"), 0);

    ASSERT_EQ(runWriter({folder.string(), XdgDefaults::standardDomain, "displayID", "integer", "8"}), 0);
    EXPECT_EQ(store->integerForKey("displayID"), 8);
}

TEST_F(XdgDefaultsTest, LocalPendingWritesWinOverAnotherProcessAndKeepItsKeys) {
    store = open(folder);
    store->setInteger(1, "shape");
    store->flush();

    store->setInteger(4, "shape");  // not yet saved
    // The merge goes key by key. The other process leaves shape 2 and displayID 9 on disk; the
    // unsaved local 4 wins for "shape", while "displayID" has no local change and is taken over.
    ASSERT_EQ(runWriter({folder.string(), XdgDefaults::standardDomain, "shape", "integer", "2"}), 0);
    ASSERT_EQ(runWriter({folder.string(), XdgDefaults::standardDomain, "displayID", "integer", "9"}), 0);
    EXPECT_EQ(store->integerForKey("shape"), 4);
    EXPECT_EQ(store->integerForKey("displayID"), 9);

    runtime.advance(XdgDefaults::defaultWriteDelay);
    Json onDisk = readJson(file);
    EXPECT_EQ(onDisk["shape"], 4);
    EXPECT_EQ(onDisk["displayID"], 9);
}

TEST_F(XdgDefaultsTest, OutsideChangeBeforeASaveIsMergedWithoutARead) {
    store = open(folder);
    store->setInteger(1, "shape");
    store->flush();
    // Edited in place: same file, new content.
    {
        // Opening with trunc keeps the same file and its inode, so the store cannot depend on a
        // new inode to notice the edit.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
        out << R"({"shape": 1, "sensitivity": 3.5})";
    }
    // Nothing is read between the edit and the save, so the save itself must look at the file
    // first, or it would wipe out "sensitivity".
    store->setBool(true, "baseMotion");
    runtime.advance(XdgDefaults::defaultWriteDelay);
    Json onDisk = readJson(file);
    EXPECT_EQ(onDisk["sensitivity"], 3.5);
    EXPECT_EQ(onDisk["baseMotion"], true);
    EXPECT_EQ(store->doubleForKey("sensitivity"), 3.5);
}

TEST_F(XdgDefaultsTest, UnwritableFolderKeepsWorkingInMemoryAndRetriesLater) {
    // A folder below a regular file cannot be created, not even by root.
    fs::path blocker = root / "blocked";
    // With an empty regular file in the way, each attempt to create the folder fails until the
    // test removes it.
    writeText(blocker, "");
    fs::path unwritable = blocker / "Velmora";
    store = open(unwritable);

    store->setDouble(0.5, "intensity");
    runtime.advance(XdgDefaults::defaultWriteDelay);
    DefaultsStatus status = store->status();
    EXPECT_FALSE(status.persisted);
    EXPECT_NE(status.lastError.find(unwritable.string()), std::string::npos) << status.lastError;
    EXPECT_EQ(status.fileWrites, 0u);
    EXPECT_EQ(store->doubleForKey("intensity"), 0.5);
    // flush reports the failure to its caller, and the value stays readable and pending.
    EXPECT_FALSE(store->flush());

    // The path can be created from now on. The next save has to bring "intensity" from the failed
    // attempt along with the new "autoCapture".
    fs::remove(blocker);
    store->setBool(true, "autoCapture");
    runtime.advance(XdgDefaults::defaultWriteDelay);
    EXPECT_TRUE(store->status().persisted);
    EXPECT_TRUE(store->status().lastError.empty());
    Json onDisk = readJson(unwritable / "com.tallowmere.velmora.json");
    EXPECT_EQ(onDisk["intensity"], 0.5) << "the failed write is not lost";
    EXPECT_EQ(onDisk["autoCapture"], true);
}

TEST_F(XdgDefaultsTest, AFileNestedAsDeepAsAllowedIsReadAndItsEntryKept) {
    fs::create_directories(folder);
    // One array fewer than the limit, plus the enclosing object, lands exactly on
    // kPacketDepthLimit, the deepest file still accepted.
    const std::string content = nestedEntry(kPacketDepthLimit - 1);
    writeText(file, content);
    store = open(folder);
    EXPECT_EQ(store->integerForKey("shape"), 1);
    store->setInteger(2, "shape");
    ASSERT_TRUE(store->flush());
    EXPECT_TRUE(asideFiles(folder).empty());
    EXPECT_EQ(readJson(file)["recent"], Json::parse(content)["recent"]);
}

TEST_F(XdgDefaultsTest, AFileReplacedByOneNestedTooDeepWhileRunningIsMovedAside) {
    store = open(folder);
    store->setInteger(4, "shape");
    ASSERT_TRUE(store->flush());
    // Another program puts a 300 KB file nested 150,000 levels in its place.
    const std::string content = nestedEntry(150000);
    // Written under another name and then renamed over the file, so the store meets a complete
    // replacement in one step and never a half-written one.
    writeText(file.string() + ".new", content);
    fs::rename(file.string() + ".new", file);
    EXPECT_EQ(store->integerForKey("shape"), 4) << "the values in use are kept";
    runtime.runUntilIdle();
    auto aside = asideFiles(folder);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside[0]), content);
    // The value kept in memory is written out again without any setter call, so the domain has a
    // readable file once more.
    EXPECT_EQ(readJson(file), (Json{{"shape", 4}}));
    const std::string notice = store->status().sentence();
    EXPECT_NE(notice.find(aside[0].string()), std::string::npos) << notice;
    EXPECT_NE(notice.find("saved in its place"), std::string::npos) << notice;
}

TEST_F(XdgDefaultsTest, AFileMovedAsideIsToldOnceNamingBothFiles) {
    fs::create_directories(folder);
    writeText(file, "garbage");
    store = open(folder);
    EXPECT_TRUE(store->status().sentence().empty()) << "nothing is moved before the writer runs";
    runtime.runUntilIdle();
    auto aside = asideFiles(folder);
    ASSERT_EQ(aside.size(), 1u);
    DefaultsStatus status = store->status();
    EXPECT_TRUE(status.persisted);
    EXPECT_TRUE(status.lastError.empty());
    EXPECT_NE(status.sentence().find(file.string()), std::string::npos) << status.sentence();
    EXPECT_NE(status.sentence().find(aside[0].string()), std::string::npos) << status.sentence();
    EXPECT_NE(status.sentence().find("defaults"), std::string::npos) << status.sentence();
    // The sentence lasts until the next save, however often the status is asked for.
    EXPECT_EQ(status.sentence(), store->status().sentence()) << "reading the status does not clear it";

    // The next save is a new state of things: the notice has been told.
    store->setInteger(2, "shape");
    runtime.advance(XdgDefaults::defaultWriteDelay);
    EXPECT_TRUE(store->status().sentence().empty()) << store->status().sentence();
    // The path outlives the sentence, so the file moved aside can still be found after the notice
    // has gone.
    EXPECT_EQ(store->status().keptAsidePath, aside[0].string());
}

// A folder below a regular file cannot be created, not even by root: the
// failure every test of a failing save uses.
class FailingSaveTest : public XdgDefaultsTest {
protected:
    // The base set-up must run first because it creates `root`. When this returns, one save has
    // already failed and both keys are waiting, which is the state the tests below start from.
    void SetUp() override {
        XdgDefaultsTest::SetUp();
        blocker = root / "blocked";
        writeText(blocker, "");
        unwritable = blocker / "Velmora";
        store = open(unwritable);
        store->setDouble(0.5, "intensity");
        store->setInteger(2, "shape");
        runtime.advance(XdgDefaults::defaultWriteDelay);
    }
    fs::path savedFile() const { return unwritable / "com.tallowmere.velmora.json"; }

    fs::path blocker, unwritable;
};

TEST_F(FailingSaveTest, TheFailureIsASentenceForTheUserAndAReportOfWhatIsLost) {
    DefaultsStatus status = store->status();
    ASSERT_FALSE(status.persisted);
    EXPECT_EQ(status.sentence(), status.lastError);
    EXPECT_NE(status.lastError.find(unwritable.string()), std::string::npos) << status.lastError;
    // This is the system's text for ENOTDIR, the error for a path that leads through a regular
    // file.
    EXPECT_NE(status.lastError.find("Not a directory"), std::string::npos) << status.lastError;
    // The order is compared too. "intensity" comes first both by the alphabet and by when it was
    // set, so this list does not tell which of the two orders applies.
    EXPECT_EQ(status.unsavedKeys, (std::vector<std::string>{"intensity", "shape"}));

    const std::string report = unsavedReport(status);
    EXPECT_NE(report.find("\"intensity\" and \"shape\""), std::string::npos) << report;
    EXPECT_NE(report.find("lost"), std::string::npos) << report;
    EXPECT_NE(report.find(status.failureReason), std::string::npos) << report;
    EXPECT_EQ(report.find("kept in memory"), std::string::npos) << "at quit nothing is kept: " << report;
    // A status with no unsaved keys gives an empty report, so a caller can test for emptiness
    // before showing it.
    EXPECT_TRUE(unsavedReport(DefaultsStatus{}).empty());
}

TEST_F(FailingSaveTest, AFailingSaveMovesTheChangeCount) {
    const std::uint64_t failed = store->changeCount();
    store->setDouble(0.25, "intensity");
    runtime.advance(XdgDefaults::defaultWriteDelay);
    ASSERT_FALSE(store->status().persisted);
    // The count must rise by at least 2: from 5, say, a 6 would mean that either the write or the
    // failed save went unnoticed.
    EXPECT_GT(store->changeCount(), failed + 1) << "the write and the failed save both count";
}

TEST_F(FailingSaveTest, IsRetriedEveryFewSecondsWithoutAnotherChange) {
    // While it fails, one retry waits at a time, however long it fails.
    for (int i = 0; i < 4; ++i) runtime.advance(XdgDefaults::retryDelay);
    // The failure in the set-up and the four periods since must leave a single task waiting; more
    // would mean that retries pile up.
    EXPECT_EQ(runtime.pendingCount(), 1u);
    EXPECT_FALSE(store->status().persisted);
    EXPECT_FALSE(fs::exists(savedFile()));

    fs::remove(blocker);
    // No setter has run since the blocker went, so the waiting retry alone has to save both keys.
    runtime.advance(XdgDefaults::retryDelay);
    DefaultsStatus status = store->status();
    EXPECT_TRUE(status.persisted);
    EXPECT_TRUE(status.sentence().empty()) << status.sentence();
    EXPECT_TRUE(status.unsavedKeys.empty());
    // Failed attempts are not counted as file writes, so the first success makes this 1.
    EXPECT_EQ(status.fileWrites, 1u);
    Json onDisk = readJson(savedFile());
    EXPECT_EQ(onDisk["intensity"], 0.5);
    EXPECT_EQ(onDisk["shape"], 2);
    EXPECT_EQ(runtime.pendingCount(), 0u) << "no retry once saved";
}

TEST_F(FailingSaveTest, TheFlushAtQuitTriesOnceMore) {
    // A failed flush must not rule out another. The one after the blocker is removed tries again
    // at once, with the clock standing still.
    EXPECT_FALSE(store->flush());
    fs::remove(blocker);
    EXPECT_TRUE(store->flush()) << "before any retry came due";
    EXPECT_EQ(readJson(savedFile())["shape"], 2);
    EXPECT_TRUE(unsavedReport(store->status()).empty());
}

TEST_F(XdgDefaultsTest, RefusesValuesAFileCannotCarry) {
    store = open(folder);
    // JSON has no way to write infinity, and the string below is not valid UTF-8. Both are refused
    // when set, so they cannot spoil a later save of the whole file.
    EXPECT_FALSE(store->setDouble(std::numeric_limits<double>::infinity(), "light.0"));
    EXPECT_FALSE(store->setString("\xC3\x28", "quality"));
    EXPECT_FALSE(store->objectForKey("light.0"));
    // A refused value leaves no save waiting.
    EXPECT_EQ(runtime.pendingCount(), 0u);
}

// The real writer thread against a caller writing as fast as it can: the
// values on disk at the end are the last ones written.
TEST(XdgDefaultsThreadTest, WriterThreadAndCallerAgree) {
    char pattern[] = "/tmp/velmora-defaults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path root = pattern;
    {
        auto writer = std::make_shared<ThreadSerialQueue>("velmora.defaults", QualityOfService::utility);
        // Opened directly on `root`, which already exists, with 0.001 given where the other tests
        // leave the default, so that saves can fall between the caller's writes.
        auto store = XdgDefaults::standard(root.string(), writer, 0.001);
        for (int i = 0; i < 3000; ++i) {
            store->setInteger(i, "counter");
            store->setDouble(i * 0.5, "half");
            // The last removal is at i = 2900, and later rounds set "half" again, so it must be
            // present at the end.
            if (i % 100 == 0) store->removeObjectForKey("half");
            EXPECT_EQ(store->integerForKey("counter"), i);
        }
        EXPECT_TRUE(store->flush());
        // How many saves the thread fits in depends on scheduling, so just the lower bound is
        // certain.
        EXPECT_GE(store->status().fileWrites, 1u);
    }
    // Read after the inner block has destroyed the store and let go of the queue. The last round
    // had i = 2999, which gives 2999 and 2999 * 0.5 = 1499.5.
    Json onDisk = readJson(root / "com.tallowmere.velmora.json");
    EXPECT_EQ(onDisk["counter"], 2999);
    EXPECT_EQ(onDisk["half"], 1499.5);
    fs::remove_all(root);
}

}  // namespace
}  // namespace velmora::platform
