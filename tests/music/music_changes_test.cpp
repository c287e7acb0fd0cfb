// What Music's notifications outdate, and how they are followed and told, on
// the manual runtime over the fake accessibility service.
#include "Velmora/music/music_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_accessibility.h"
#include "tests/support/manual_runtime.h"

namespace velmora::music {
namespace {

using platform::AXNotification;
using Outdated = MusicChanges::Outdated;
namespace ax = platform::ax;

// The two flags are independent. An enabled change sets only the first, a minimized change only
// the second, and a changed title or changed children set both. A title is judged by its text:
// "-1:34" reads as a time and sets nothing, while "1:2a" fails that reading and sets both. Names
// that are not recognised leave both flags false.
TEST(MusicChangesMeaning, OnlyTheTimesAndTheBarsNumberOutdateNothing) {
    struct Case {
        const char* name;
        const char* title;
        Outdated outdated;
    };
    const Case cases[] = {
        {ax::kTitleChanged, "Pause", {true, true}},  // the menu item and the band's button
        {ax::kTitleChanged, "Midnight Avenue", {true, true}},
        {ax::kTitleChanged, "Nova Lane \u2014 City Lights", {true, true}},
        {ax::kTitleChanged, "", {true, true}},  // a title emptied says as much as any
        {ax::kTitleChanged, "-1:34", {}},
        {ax::kTitleChanged, "0:07", {}},
        {ax::kTitleChanged, "1:02:03", {}},
        {ax::kTitleChanged, "\u22120:05", {}},
        {ax::kTitleChanged, "1:2a", {true, true}},
        {ax::kTitleChanged, "12", {true, true}},  // no colon: a number, not a time
        {ax::kEnabledChanged, "", {true, false}},
        {ax::kMinimizedChanged, "", {false, true}},
        {ax::kChildrenChanged, "", {true, true}},
        {ax::kValueChanged, "", {}},
        {"AXSomethingElse", "", {}},
    };
    for (const auto& c : cases) {
        AXNotification n{c.name, {}, c.title};
        EXPECT_EQ(MusicChanges::outdatedBy(n), c.outdated) << c.name << " \"" << c.title << '"';
    }
}

// A clock text is at most one sign, then groups of digits parted by single colons, with at least
// one colon and nothing before or after. So "1:" fails for its empty last group and "1:20 " for
// the trailing space. The minus may also be U+2212, which takes three bytes in UTF-8, so looking
// at one character for the sign would not do.
TEST(MusicChangesMeaning, ClockTexts) {
    for (const char* text : {"0:00", "-0:00", "+3:59", "59:59", "10:00:00", "\u22123:07"}) {
        EXPECT_TRUE(MusicChanges::isClockText(text)) << text;
    }
    for (const char* text : {"", ":", "1:", ":30", "-", "1::2", "a1:20", "1:20 ", "--1:20", "Track 1:20"}) {
        EXPECT_FALSE(MusicChanges::isClockText(text)) << '"' << text << '"';
    }
}

// Value changes would be ignored on arrival anyway; leaving them out of the request spares their
// delivery altogether.
TEST(MusicChangesMeaning, TheBarsNumberIsNeverAskedFor) {
    const auto& names = MusicChanges::notifications();
    EXPECT_EQ(std::count(names.begin(), names.end(), ax::kValueChanged), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), ax::kTitleChanged), 1);
}

// The order of the members matters: changes is built from the runtime and the accessibility
// service, so it must be declared after both, and it is then destroyed before them.
struct MusicChangesTest : ::testing::Test {
    platform::ManualRuntime runtime;
    platform::FakeAccessibility accessibility;
    platform::FakeNodePtr app = platform::fakeNode({{"AXRole", std::string("AXApplication")}});
    MusicChanges changes{runtime.mainThread(), accessibility};
    std::vector<Outdated> told;

    void SetUp() override {
        // Lets the fake accept observers. With this false, follow() ends up observing nothing, as
        // a later test shows.
        accessibility.notifies = true;
        changes.onChange = [this](Outdated outdated) { told.push_back(outdated); };
    }
    void send(const char* name, const char* title = "") {
        accessibility.send(AXNotification{name, platform::elementOf(app), title});
    }
    // Follows the application and lets the first change (the one for what
    // went untold before) settle.
    void followed() {
        changes.follow(platform::elementOf(app), 4242);
        runtime.advance(MusicChanges::kSettle);
        told.clear();
    }
};

// Whatever happened before the observation began was never notified, so following counts as a
// change of both readings. It waits out the settling time like any other change.
TEST_F(MusicChangesTest, FollowingOutdatesBothReadingsOnceTheRequestIsMade) {
    changes.follow(platform::elementOf(app), 4242);
    EXPECT_TRUE(changes.observing());
    EXPECT_EQ(changes.followedPid(), 4242);
    EXPECT_TRUE(told.empty()) << "told only once settled";
    runtime.advance(MusicChanges::kSettle);
    EXPECT_EQ(told, (std::vector<Outdated>{{true, true}}));
}

TEST_F(MusicChangesTest, ABurstIsToldOnceWithEverythingItOutdated) {
    followed();
    send(ax::kEnabledChanged);
    // The half steps show that the wait runs from the first notification and is not restarted by
    // later ones. The burst opens at 0, two more arrive at half of kSettle, and it is told at
    // kSettle; a restarted wait would still be silent then. The flags are joined: {true, false}
    // with {false, true} gives {true, true}, and the time adds nothing.
    runtime.advance(MusicChanges::kSettle / 2);
    send(ax::kMinimizedChanged);
    send(ax::kTitleChanged, "-1:33");
    EXPECT_TRUE(told.empty());
    runtime.advance(MusicChanges::kSettle / 2);
    EXPECT_EQ(told, (std::vector<Outdated>{{true, true}}));
    // The next one starts a burst of its own.
    send(ax::kMinimizedChanged);
    // Only {false, true} arrives this time, so the flags gathered for the first burst were cleared
    // when it was told.
    runtime.advance(MusicChanges::kSettle);
    EXPECT_EQ(told, (std::vector<Outdated>{{true, true}, {false, true}}));
}

TEST_F(MusicChangesTest, TheTimesTickingWhileMusicPlaysTellNothing) {
    followed();
    // Sends an elapsed time from 0:00 up to 0:09 and a remaining one from -3:59 down to -3:50,
    // with a full second after each pair for anything scheduled to come out.
    for (int second = 0; second < 10; ++second) {
        send(ax::kTitleChanged, ("0:0" + std::to_string(second)).c_str());
        send(ax::kTitleChanged, ("-3:5" + std::to_string(9 - second)).c_str());
        runtime.advance(1.0);
    }
    EXPECT_TRUE(told.empty());
}

// Element and pid together say whether it is the same Music. The element never changes here, yet a
// new pid drops the old observation and makes another.
TEST_F(MusicChangesTest, TheSameMusicIsObservedOnceAnotherOrNoneAnew) {
    followed();
    changes.follow(platform::elementOf(app), 4242);
    EXPECT_EQ(accessibility.observations, 1);
    EXPECT_EQ(accessibility.observerCount(), 1u);
    runtime.advance(1);
    EXPECT_TRUE(told.empty()) << "following the same Music again outdates nothing";

    changes.follow(platform::elementOf(app), 5151);  // Music started again
    EXPECT_EQ(accessibility.observations, 2);
    EXPECT_EQ(accessibility.observerCount(), 1u) << "the old observation was dropped";

    changes.follow({}, 0);  // Music quit
    EXPECT_FALSE(changes.observing());
    EXPECT_EQ(changes.followedPid(), 0);
    EXPECT_EQ(accessibility.observerCount(), 0u);
    // Lets anything still pending from following 5151 run out and discards it, so that what is
    // told afterwards could come only from the notification sent next.
    runtime.advance(1);
    told.clear();
    send(ax::kChildrenChanged);
    runtime.advance(1);
    EXPECT_TRUE(told.empty());
}

// Without an observation there is no first change either: follow() tells nothing, not even after
// the settling time.
TEST_F(MusicChangesTest, AServiceThatCannotFollowLeavesThePolls) {
    accessibility.notifies = false;
    changes.follow(platform::elementOf(app), 4242);
    EXPECT_FALSE(changes.observing());
    runtime.advance(1);
    EXPECT_TRUE(told.empty());
}

TEST_F(MusicChangesTest, ASettlingBurstFindsNobodyOnceTheFollowerIsGone) {
    // Built apart from the fixture's own follower because it has to be destroyed in the middle of
    // the test, while the change that follow() scheduled is still waiting.
    auto owned = std::make_unique<MusicChanges>(runtime.mainThread(), accessibility);
    int calls = 0;
    owned->onChange = [&](Outdated) { ++calls; };
    owned->follow(platform::elementOf(app), 4242);
    owned.reset();
    EXPECT_EQ(accessibility.observerCount(), 0u);
    runtime.advance(1);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velmora::music
