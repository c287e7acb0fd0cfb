/*
 * Checks AppPreferences on top of a store kept in memory, from both sides: what its readers make
 * of stored values, and what its setter lets into the store. Two parameterized tables cover the
 * single keys, and the plain tests cover what spans several of them, such as material kept per
 * shape, the state of the store and the copies that answer repeated reads. Tests often write to
 * the store directly, to play another writer that does not follow the rules. Reading never changes
 * the store, and a refused write leaves it as it was.
 */
#include "Velmora/preferences/app_preferences.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "tests/support/defaults_values.h"
#include "tests/support/memory_defaults.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using platform::DefaultsValue;
using platform::MemoryDefaults;

using platform::stored::boolean;
using platform::stored::integer;
using platform::stored::real;
using platform::stored::text;

// Neither value can be clamped into a sensible setting, so the tables expect readers to fall back
// and the setter to refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN is the one stored value that differs from itself.
bool same(const DefaultsValue& a, const DefaultsValue& b) {
    // Both pointers are set only if both values hold a double; any other pair goes to the
    // variant's own comparison, in which an integer never equals a real.
    auto* x = std::get_if<double>(&a);
    auto* y = std::get_if<double>(&b);
    if (x && y && std::isnan(*x) && std::isnan(*y)) return true;
    return a == b;
}

// Test names from the key, so that a failure says which row it was.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    // Test names may hold only letters, digits and underscores, so "light.0" in row 31 becomes
    // "light_0_31". The row number keeps names unique where a key occurs more than once. The cast
    // is needed because isalnum is undefined for negative char values.
    for (char c : std::string(info.param.key)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_" + std::to_string(info.index);
}

// The store has to be declared before the preferences, since members are initialized in that order
// and the second takes the first. Sharing the pointer lets a test change or inspect the values
// behind the object's back.
struct Fixture {
    std::shared_ptr<MemoryDefaults> store = std::make_shared<MemoryDefaults>();
    AppPreferences preferences{store};
};

TEST(AppPreferencesTest, EmptyStoreReadsAsTheDefaults) {
    Fixture f;
    const Json expected = {
        {"shape", 0},           {"capsuleOpacity", 0.1}, {"sensitivity", 2.0},  {"intensity", 0.85},
        {"baseMotion", false},  {"visualPaused", false}, {"quality", "detail"}, {"displayID", 0},
        {"autoCapture", false}, {"musicEnabled", false}, {"roughness", 0.06},   {"light", 1.0},
        {"hasListened", false},
    };
    Json packet = f.preferences.value();
    EXPECT_EQ(packet, expected);
    // Json counts 0 and 0.0 as equal, so the comparison above would let a real through; the type
    // is checked apart from it.
    EXPECT_TRUE(packet["shape"].is_number_integer());
    EXPECT_TRUE(packet["displayID"].is_number_integer());
    EXPECT_TRUE(f.store->values.empty()) << "reading must not write defaults";
}

// Whatever another writer left in the store, each reader answers within its
// rules, and the stored value stays as it was.
struct StoredCase {
    const char* key;
    // Put into the store as it is, past the checks of the setter.
    DefaultsValue stored;
    // Differs from the key for the material values: "light.0" is what the store holds, "light" is
    // what the packet calls it.
    const char* packetKey;
    Json expected;
};

// Found by GoogleTest through the argument's namespace; it puts the row in readable form into a
// failure message.
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.key << " -> " << c.packetKey;
}

class StoredValueTest : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredValueTest, ReadsValidatedAndClamped) {
    const auto& c = GetParam();
    Fixture f;
    // Written after the preferences object exists, so the value has to be picked up without a new
    // object.
    f.store->values.insert_or_assign(c.key, c.stored);
    Json packet = f.preferences.value();
    const Json& got = packet[c.packetKey];
    EXPECT_EQ(got, c.expected) << c.packetKey << " = " << got.dump();
    // The types must agree too, as 1 and 1.0 or 0 and 0.0 would pass the comparison before.
    EXPECT_EQ(got.type(), c.expected.type()) << c.packetKey << " = " << got.dump();
    // Some rows store NaN, which plain equality would report as changed.
    EXPECT_TRUE(same(f.store->values.at(c.key), c.stored)) << "readers never repair the store";
}

// Shapes 3, 6 and -1 read as 0, while 5.7 is cut to 5 and then accepted. Finite numbers outside a
// range are clamped, so sensitivity 0.1 gives 0.25 and 100 gives 8.0. NaN and the infinities give
// the default instead: minus infinity for intensity reads as 0.85, not as the lower limit. Text is
// never turned into a number or a switch, and a name must match in letter case. Numbers do serve
// as switches, with 0 as off.
INSTANTIATE_TEST_SUITE_P(Readers, StoredValueTest,
                         ::testing::Values(StoredCase{"shape", integer(4), "shape", 4},
                                           StoredCase{"shape", integer(3), "shape", 0},
                                           StoredCase{"shape", integer(6), "shape", 0},
                                           StoredCase{"shape", integer(-1), "shape", 0},
                                           StoredCase{"shape", real(5.7), "shape", 5},
                                           StoredCase{"shape", boolean(true), "shape", 1},
                                           StoredCase{"shape", text("2"), "shape", 0},
                                           StoredCase{"capsuleOpacity", integer(5), "capsuleOpacity", 1.0},
                                           StoredCase{"capsuleOpacity", real(-0.5), "capsuleOpacity", 0.0},
                                           StoredCase{"capsuleOpacity", real(0.4), "capsuleOpacity", 0.4},
                                           StoredCase{"capsuleOpacity", text("0.5"), "capsuleOpacity", 0.1},
                                           StoredCase{"capsuleOpacity", real(kNaN), "capsuleOpacity", 0.1},
                                           StoredCase{"capsuleOpacity", real(kInf), "capsuleOpacity", 0.1},
                                           StoredCase{"capsuleOpacity", boolean(true), "capsuleOpacity", 1.0},
                                           StoredCase{"sensitivity", real(0.1), "sensitivity", 0.25},
                                           StoredCase{"sensitivity", integer(100), "sensitivity", 8.0},
                                           StoredCase{"intensity", real(-kInf), "intensity", 0.85},
                                           StoredCase{"quality", text("compact"), "quality", "compact"},
                                           StoredCase{"quality", text("Compact"), "quality", "detail"},
                                           StoredCase{"quality", text(""), "quality", "detail"},
                                           StoredCase{"quality", integer(1), "quality", "detail"},
                                           StoredCase{"displayID", integer(-7), "displayID", -7},
                                           StoredCase{"displayID", real(2.9), "displayID", 2},
                                           StoredCase{"displayID", text("5"), "displayID", 0},
                                           StoredCase{"baseMotion", integer(2), "baseMotion", true},
                                           StoredCase{"visualPaused", real(0.0), "visualPaused", false},
                                           StoredCase{"autoCapture", text("true"), "autoCapture", false},
                                           StoredCase{"musicEnabled", boolean(true), "musicEnabled", true},
                                           StoredCase{"hasListened", integer(1), "hasListened", true},
                                           StoredCase{"hasListened", text("yes"), "hasListened", false},
                                           StoredCase{"roughness.0", real(1.0), "roughness", 0.25},
                                           StoredCase{"light.0", real(0.0), "light", 0.25},
                                           // The generic name is never a key of its own.
                                           StoredCase{"light", real(1.5), "light", 1.0}),
                         caseName<StoredCase>);

struct SetCase {
    const char* key;
    Json value;
    // Serves twice: as the answer expected from set, and as the choice between one changed key and
    // none.
    bool stored;
    // Null in the rows that are refused, so it may be used only when stored is true.
    const char* storageKey;  // where the value lands (when stored)
    // Holds a typed value, so the test also fixes whether a number lands as integer, real or
    // boolean.
    std::optional<DefaultsValue> expected;
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.key << " <- " << c.value.dump();
}

class SetTest : public ::testing::TestWithParam<SetCase> {};

// Starts from shape 2 so that the material keys show which shape they follow.
TEST_P(SetTest, ValidatesPerKey) {
    const auto& c = GetParam();
    Fixture f;
    // Put there directly, so the test does not rely on the setter it is about to check.
    f.store->values.insert_or_assign("shape", integer(2));
    // A full copy, taken after the shape is in place, to compare the whole store with later.
    auto before = f.store->values;

    EXPECT_EQ(f.preferences.set(c.key, c.value), c.stored) << c.key << " <- " << c.value.dump();

    auto after = f.store->values;
    if (c.stored) {
        // Has to be an assertion that stops the test, since at would throw on a missing key.
        ASSERT_TRUE(after.count(c.storageKey)) << c.storageKey;
        EXPECT_EQ(after.at(c.storageKey), *c.expected) << c.storageKey;
        // The one key that may change is taken out of both copies. It may have been there before,
        // as shape was, or be new; after this the rest must be equal either way.
        after.erase(c.storageKey);
        before.erase(c.storageKey);
    }
    EXPECT_EQ(after, before) << "nothing else may change";
}

// Numbers are cut toward zero before a shape is checked, so 4.9 is stored as 4 and -0.5 as 0,
// while -1 and 3 are refused. A display number too large for 64 bits, such as 1e300, is stored as
// the largest one. Ranges clamp: sensitivity 100 becomes 8.0, and roughness 1 becomes 0.25 under
// "roughness.2". A music source may be empty, but may not hold a slash, an empty part between dots
// or 256 letters. Storage names such as "light.2" are refused as keys, as are unknown ones.
INSTANTIATE_TEST_SUITE_P(
    Writer, SetTest,
    ::testing::Values(
        SetCase{"shape", 4.9, true, "shape", integer(4)}, SetCase{"shape", 4, true, "shape", integer(4)},
        SetCase{"shape", -0.5, true, "shape", integer(0)}, SetCase{"shape", true, true, "shape", integer(1)},
        SetCase{"shape", 3, false, nullptr, {}}, SetCase{"shape", -1, false, nullptr, {}},
        SetCase{"shape", "1", false, nullptr, {}}, SetCase{"shape", kNaN, false, nullptr, {}},
        SetCase{"shape", Json(), false, nullptr, {}}, SetCase{"shape", Json::array({1}), false, nullptr, {}},
        SetCase{"quality", "compact", true, "quality", text("compact")},
        SetCase{"quality", "detail", true, "quality", text("detail")},
        SetCase{"quality", "Compact", false, nullptr, {}}, SetCase{"quality", 1, false, nullptr, {}},
        SetCase{"baseMotion", 0.5, true, "baseMotion", boolean(true)},
        SetCase{"visualPaused", 0, true, "visualPaused", boolean(false)},
        SetCase{"autoCapture", true, true, "autoCapture", boolean(true)},
        SetCase{"musicEnabled", "true", false, nullptr, {}},
        SetCase{"hasListened", true, true, "hasListened", boolean(true)},
        SetCase{"hasListened", "true", false, nullptr, {}},
        SetCase{"launchAtLogin", true, true, "launchAtLogin", boolean(true)},
        SetCase{"launchAtLogin", "yes", false, nullptr, {}},
        SetCase{"displayID", 3.9, true, "displayID", integer(3)},
        SetCase{"displayID", -2, true, "displayID", integer(-2)},
        SetCase{"displayID", 1e300, true, "displayID", integer(std::numeric_limits<std::int64_t>::max())},
        SetCase{"displayID", "1", false, nullptr, {}}, SetCase{"displayID", kInf, false, nullptr, {}},
        SetCase{"sensitivity", 100, true, "sensitivity", real(8.0)},
        SetCase{"sensitivity", 0.5, true, "sensitivity", real(0.5)},
        SetCase{"sensitivity", "2", false, nullptr, {}},
        SetCase{"intensity", -1, true, "intensity", real(0.0)},
        SetCase{"intensity", kInf, false, nullptr, {}},
        SetCase{"capsuleOpacity", true, true, "capsuleOpacity", real(1.0)},
        SetCase{"light", 1.5, true, "light.2", real(1.5)},
        SetCase{"roughness", 1, true, "roughness.2", real(0.25)}, SetCase{"light", kNaN, false, nullptr, {}},
        SetCase{"musicSource", "mpv", true, "musicSource", text("mpv")},
        SetCase{"musicSource", "music", true, "musicSource", text("music")},
        SetCase{"musicSource", "", true, "musicSource", text("")},
        SetCase{"musicSource", "vlc.instance4021", true, "musicSource", text("vlc.instance4021")},
        SetCase{"musicSource", "mpv/../x", false, nullptr, {}},
        SetCase{"musicSource", ".mpv", false, nullptr, {}},
        SetCase{"musicSource", "mpv.", false, nullptr, {}},
        SetCase{"musicSource", "a..b", false, nullptr, {}},
        SetCase{"musicSource", std::string(256, 'a'), false, nullptr, {}},
        SetCase{"musicSource", 1, false, nullptr, {}}, SetCase{"musicSource", Json(), false, nullptr, {}},
        SetCase{"volume", 1, false, nullptr, {}}, SetCase{"light.2", 1.0, false, nullptr, {}},
        SetCase{"floatingAnchorX", 10.0, false, nullptr, {}}, SetCase{"Shape", 1, false, nullptr, {}}),
    caseName<SetCase>);

TEST(AppPreferencesTest, SetValuesReadBackUnchanged) {
    Fixture f;
    // The values lie inside their ranges and differ from the defaults, so a write that was dropped
    // or clamped would show. Shape comes first on purpose: light and roughness are stored for the
    // shape in force, and are read back for shape 5 at the end.
    const std::pair<const char*, Json> writes[] = {
        {"shape", 5},          {"capsuleOpacity", 0.35}, {"sensitivity", 7.5},   {"intensity", 0.2},
        {"baseMotion", true},  {"visualPaused", true},   {"quality", "compact"}, {"displayID", 42},
        {"autoCapture", true}, {"musicEnabled", true},   {"roughness", 0.11},    {"light", 1.75},
        {"hasListened", true},
    };
    Json expected = Json::object();
    for (const auto& [key, value] : writes) {
        ASSERT_TRUE(f.preferences.set(key, value)) << key;
        expected[key] = value;
    }
    EXPECT_EQ(f.preferences.value(), expected);
    // Start at login is a choice of this machine's session, not the page's.
    ASSERT_TRUE(f.preferences.set("launchAtLogin", true));
    EXPECT_TRUE(f.preferences.launchAtLogin());
    // The login choice was stored and can be read on its own, yet the packet has to be the same as
    // before it.
    EXPECT_EQ(f.preferences.value(), expected);
}

// The source is the shell's, not the page's: it never enters the packet, and
// what another writer left that no bus name could end with reads as automatic.
TEST(AppPreferencesTest, MusicSourceStaysOutOfThePacketAndReadsValidated) {
    Fixture f;
    // An empty name stands for automatic, and is also what a store without the key gives.
    EXPECT_EQ(f.preferences.musicSource(), "");
    ASSERT_TRUE(f.preferences.set("musicSource", "rhythmbox"));
    EXPECT_EQ(f.preferences.musicSource(), "rhythmbox");
    // The size is checked along with the name, so the source could not slip in under another key
    // either.
    EXPECT_EQ(f.preferences.value().size(), 13u);
    EXPECT_FALSE(f.preferences.value().contains("musicSource"));
    // Goes past set, which would refuse the space; the reader has to apply the same rule on its
    // own.
    f.store->values.insert_or_assign("musicSource", text("spot ify"));
    EXPECT_EQ(f.preferences.musicSource(), "");
    // A value of the wrong type is treated like a bad name, not converted to "3".
    f.store->values.insert_or_assign("musicSource", integer(3));
    EXPECT_EQ(f.preferences.musicSource(), "");
}

TEST(AppPreferencesTest, EachShapeKeepsItsOwnMaterial) {
    Fixture f;
    ASSERT_TRUE(f.preferences.set("shape", 2));
    ASSERT_TRUE(f.preferences.set("light", 1.5));
    ASSERT_TRUE(f.preferences.set("roughness", 0.2));
    EXPECT_EQ(f.preferences.value()["light"], 1.5);

    ASSERT_TRUE(f.preferences.set("shape", 4));
    // Nothing is stored for shape 4 yet, so the default shows and not the 1.5 of shape 2.
    EXPECT_EQ(f.preferences.light(), 1.0);
    EXPECT_EQ(f.preferences.value()["light"], 1.0);
    ASSERT_TRUE(f.preferences.set("light", 0.5));
    // Writing light under shape 4 must not touch the value kept for shape 2.
    EXPECT_EQ(f.store->values.at("light.2"), real(1.5));

    ASSERT_TRUE(f.preferences.set("shape", 2));
    EXPECT_EQ(f.preferences.light(), 1.5);
    EXPECT_EQ(f.preferences.roughness(), 0.2);

    // Acts on the shape in force, which is 2 again since the last change.
    f.preferences.resetMaterial();
    EXPECT_EQ(f.preferences.light(), 1.0);
    EXPECT_EQ(f.preferences.roughness(), 0.06);
    // The keys are removed, not overwritten with the defaults, so the shape is back to having
    // nothing stored.
    EXPECT_FALSE(f.store->values.count("light.2"));
    EXPECT_FALSE(f.store->values.count("roughness.2"));
    EXPECT_EQ(f.store->values.at("light.4"), real(0.5)) << "other shapes keep their material";
    EXPECT_EQ(f.store->values.at("shape"), integer(2));
}

TEST(AppPreferencesTest, MaterialFollowsAnInvalidStoredShapeAsShapeZero) {
    Fixture f;
    // Shape 3 is not a valid one and reads as 0; set would refuse it, so it is put into the store
    // directly.
    f.store->values.insert_or_assign("shape", integer(3));
    ASSERT_TRUE(f.preferences.set("light", 0.75));
    // The setter has to pick the key by the shape as read. With the raw 3 the value would land in
    // "light.3", where the readers, which use shape 0, would never find it.
    EXPECT_EQ(f.store->values.at("light.0"), real(0.75));
    EXPECT_FALSE(f.store->values.count("light.3"));
}

TEST(AppPreferencesTest, ShapeSetToAnInvalidNumberKeepsTheStoredShape) {
    Fixture f;
    ASSERT_TRUE(f.preferences.set("shape", 5));
    // The refused 3 must not fall back to 0 as a stored 3 does when read: the choice made before
    // stays.
    EXPECT_FALSE(f.preferences.set("shape", 3));
    EXPECT_EQ(f.preferences.shape(), 5);
}

TEST(AppPreferencesTest, NumberClampsIntoAnyRange) {
    Fixture f;
    // The key and both limits are made up here, which shows that number works from its arguments
    // alone. -4.0 is raised to -2.0, and the integer 4 is lowered to 3.0.
    f.store->values.insert_or_assign("k", real(-4.0));
    EXPECT_EQ(f.preferences.number("k", 9.0, {-2.0, 3.0}), -2.0);
    f.store->values.insert_or_assign("k", integer(4));
    EXPECT_EQ(f.preferences.number("k", 9.0, {-2.0, 3.0}), 3.0);
    // 9.0 lies above the upper limit of 3.0 and is returned all the same, so a caller has to pass
    // a fallback it can use as it is.
    EXPECT_EQ(f.preferences.number("absent", 9.0, {-2.0, 3.0}), 9.0) << "the fallback is not clamped";
}

TEST(AppPreferencesTest, TheStoresSentenceIsTheProblemAndTheQuitSaysWhatIsLost) {
    struct Case {
        const char* name;
        // Handed to the store as a finished state, so no disk has to fail for real.
        platform::DefaultsStatus state;
        std::string problem;
        std::vector<std::string> quitLines;
    };
    platform::DefaultsStatus failing;
    failing.persisted = false;
    failing.failureReason = "Could not save the settings to /s.json (write: No space left on device)";
    // The longer sentence is for the time the program runs; the lines at quitting are built from
    // failureReason, as the changes are no longer kept in memory then.
    failing.lastError = failing.failureReason + "; changes are kept in memory only.";
    failing.unsavedKeys = {"shape"};
    platform::DefaultsStatus movedAside;
    movedAside.keptAsidePath = "/s.json.corrupt-1";
    movedAside.keptAsideNotice = "The settings file /s.json could not be read and was moved to /s.json.corrupt-1.";
    // The notice is emptied but the path stays. The running program then reports no problem, while
    // the quit line, which follows the path, still appears.
    platform::DefaultsStatus toldBefore = movedAside;
    toldBefore.keptAsideNotice.clear();
    // Carries both troubles at once to fix their order: the failing save hides the notice in
    // problem, and comes first among the lines at quitting.
    platform::DefaultsStatus both = failing;
    both.keptAsidePath = movedAside.keptAsidePath;
    both.keptAsideNotice = movedAside.keptAsideNotice;
    const std::string lost = "The change to \"shape\" could not be saved and is lost: " + failing.failureReason + ".";
    const std::string kept = "An unreadable settings file was moved to /s.json.corrupt-1.";
    const Case cases[] = {
        {"all is well", {}, "", {}},
        {"a failing save", failing, failing.lastError, {lost}},
        {"a file moved aside", movedAside, movedAside.keptAsideNotice, {kept}},
        {"moved aside and told already", toldBefore, "", {kept}},
        {"the failure before the notice", both, failing.lastError, {lost, kept}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.store->state = c.state;
        EXPECT_EQ(f.preferences.problem(), c.problem) << c.name;
        // Vectors are compared, so the order and number of the lines count as well as their text.
        EXPECT_EQ(f.preferences.saveForQuit(), c.quitLines) << c.name;
        // Exactly one: asking for the problem before must not have caused a save of its own.
        EXPECT_EQ(f.store->flushes, 1) << c.name << ": the quit saves once more first";
    }
}

// The packet is asked for many times a second: it is answered from copies,
// and every way a value can change (this object, the panel writing the store
// itself, another writer, the disk failing) is seen by the very next read.
TEST(AppPreferencesTest, ReadsAreCopiesThatFollowEveryWriter) {
    struct Case {
        const char* name;
        // Takes the whole fixture, so that a row can write through the preferences or straight to
        // the store.
        std::function<void(Fixture&)> write;
        // Gets the preferences as const and calls nothing that refreshes them, so the readers have
        // to notice the change on their own.
        std::function<bool(const AppPreferences&)> seen;
    };
    const Case cases[] = {
        {"its own set", [](Fixture& f) { f.preferences.set("intensity", 0.3); },
         [](const AppPreferences& p) { return p.value()["intensity"] == 0.3; }},
        {"the store written directly", [](Fixture& f) { f.store->setInteger(7, "displayID"); },
         [](const AppPreferences& p) { return p.displayID() == 7 && p.value()["displayID"] == 7; }},
        {"a value removed", [](Fixture& f) { f.store->removeObjectForKey("visualPaused"); },
         [](const AppPreferences& p) { return !p.visualPaused(); }},
        {"another writer", [](Fixture& f) { f.store->values.insert_or_assign("shape", integer(4)); },
         [](const AppPreferences& p) { return p.shape() == 4 && p.light() == 1.0; }},
        {"a failing save",
         [](Fixture& f) {
             // Only the status changes here and no value does, so copies that watch the values
             // alone would miss it.
             f.store->state.persisted = false;
             f.store->state.lastError = "Could not save.";
         },
         [](const AppPreferences& p) { return p.problem() == "Could not save."; }},
        {"a material reset", [](Fixture& f) { f.preferences.resetMaterial(); },
         [](const AppPreferences& p) { return p.roughness() == 0.06; }},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Both entries differ from the defaults, true against false and 0.2 against 0.06. Without
        // them the rows that remove a value or reset the material would pass even if nothing
        // happened.
        f.store->values = {{"visualPaused", boolean(true)}, {"roughness.0", real(0.2)}};
        // This first read also fills the copies. It asks for one value only, yet the rounds below
        // read the whole packet and the problem without a further lookup, so everything has to be
        // taken over at once.
        ASSERT_TRUE(f.preferences.visualPaused()) << c.name;
        // The counters are noted after that first read, since its lookups are allowed.
        const int reads = f.store->reads;
        const int statusReads = f.store->statusReads;
        // Mixes the packet, a single reader and the problem, because each of them has to be served
        // from the copies.
        for (int packet = 0; packet < 30; ++packet) {
            (void)f.preferences.value();
            (void)f.preferences.visualPaused();
            (void)f.preferences.problem();
        }
        EXPECT_EQ(f.store->reads, reads) << c.name << ": nothing changed, nothing is looked up";
        EXPECT_EQ(f.store->statusReads, statusReads) << c.name;
        c.write(f);
        // The very first read after the write has to be right; a copy that is refreshed one read
        // late would fail here.
        EXPECT_TRUE(c.seen(f.preferences)) << c.name;
    }
}

}  // namespace
}  // namespace velmora
