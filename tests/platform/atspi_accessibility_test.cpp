// The accessibility layer against the stand-in Music over the real
// accessibility bus. Runs inside scripts/desktop-session (without --music).
#include "Velmora/platform/linux/accessibility/atspi_accessibility.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/standin_process.h"

namespace velmora::platform {
namespace {

using Seconds = std::chrono::duration<double>;

class AtspiAccessibilityTest : public ::testing::Test {
protected:
    AtspiAccessibility accessibility;
    std::optional<StandInProcess> music;
    AXElement app;

    void SetUp() override {
        music.emplace(std::vector<std::string>{"--no-audio", "--playing"});
        // The process runs before it can be read over the bus, so this waits until the menu bar
        // answers too, not just the application. A fatal failure here keeps the test body from
        // running, though TearDown still follows.
        ASSERT_TRUE(waitFor(
            [&] {
                app = accessibility.applicationElement(music->pid());
                return !app.isNull() && app.copyAttribute<AXElement>("AXMenuBar").has_value();
            },
            20.0));
    }

    void TearDown() override {
        // One test stops Music itself, so this can be the second stop() for the same process.
        if (music) music->stop();
    }

    // Walks down from app anew on each call and keeps nothing, so it shows the titles as they are
    // now and can be polled while a title changes. Gives the first match among at most 40 children
    // per level, or a null element when the bar, the menu or the item is missing.
    AXElement menuItem(const std::string& menuTitle, const std::string& title) {
        auto bar = app.copyAttribute<AXElement>("AXMenuBar");
        if (!bar) return {};
        for (auto& menu : bar->children(40)) {
            // A menu that gives no title compares as different and is passed over like any other.
            if (menu.string("AXTitle") != menuTitle) continue;
            for (auto& item : menu.children(40)) {
                if (item.string("AXTitle") == title) return item;
            }
        }
        return {};
    }
};

TEST_F(AtspiAccessibilityTest, ReadsTheStandInInTheDesignsTerms) {
    EXPECT_TRUE(accessibility.isProcessTrusted());
    auto windows = app.copyAttribute<std::vector<AXElement>>("AXWindows");
    // Fatal, since front() below needs a window to be there.
    ASSERT_TRUE(windows && windows->size() == 1);
    const AXElement& window = windows->front();
    EXPECT_EQ(window.string("AXRole"), "AXWindow");
    EXPECT_EQ(window.string("AXTitle"), "Music");
    // An absent attribute is not equal to false, so this also demands that the window answers.
    EXPECT_EQ(window.boolean("AXMinimized"), false);
    auto position = window.copyAttribute<Point>("AXPosition");
    auto size = window.copyAttribute<Size>("AXSize");
    ASSERT_TRUE(position && size);
    EXPECT_GT(size->width, 100);
    EXPECT_GT(size->height, 100);

    auto bar = app.copyAttribute<AXElement>("AXMenuBar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->string("AXRole"), "AXMenuBar");
    auto menus = bar->children(40);
    // Three or more, so that the limit of two below really cuts something off.
    ASSERT_GE(menus.size(), 3u);
    EXPECT_EQ(bar->children(2).size(), 2u);  // the first N only
    auto all = bar->copyAttribute<std::vector<AXElement>>("AXChildren");
    ASSERT_TRUE(all);
    // Equal counts show that the limit of 40 dropped no menu.
    EXPECT_EQ(all->size(), menus.size());

    AXElement pause = menuItem("Controls", "Pause");
    ASSERT_FALSE(pause.isNull());
    EXPECT_EQ(pause.string("AXRole"), "AXMenuItem");
    EXPECT_EQ(pause.boolean("AXEnabled"), true);
    auto actions = pause.copyActionNames();
    ASSERT_TRUE(actions);
    EXPECT_NE(std::find(actions->begin(), actions->end(), "AXPress"), actions->end());
    // A text where a number is wanted is absent, as is an attribute that
    // does not apply.
    EXPECT_FALSE(pause.number("AXTitle"));
    EXPECT_FALSE(pause.copyAttributeValue("AXNoSuchThing"));

    // Several elements at once give what one by one gives.
    auto titles = AXElement::copyAttributeValueOfEach(menus, "AXTitle");
    // Result i belongs to menus[i], and an element without an answer leaves an empty entry, so
    // each is asserted before it is read.
    for (std::size_t i = 0; i < menus.size(); ++i) {
        ASSERT_TRUE(titles[i]);
        EXPECT_EQ(std::get<std::string>(*titles[i]), menus[i].string("AXTitle"));
    }
}

TEST_F(AtspiAccessibilityTest, PressResultsCarryTheirMeaning) {
    AXElement pause = menuItem("Controls", "Pause");
    ASSERT_FALSE(pause.isNull());
    EXPECT_EQ(pause.performAction("AXShowMenu"), ax::kActionUnsupported);
    // Success says only that the press was taken. Its effect is the title turning from Pause to
    // Play, which is awaited next.
    EXPECT_EQ(pause.performAction(ax::kPress), ax::kSuccess);
    EXPECT_TRUE(waitFor([&] { return !menuItem("Controls", "Play").isNull(); }, 5.0))
        << "the press had no effect";

    // A copy outlives its original; once Music has gone, its elements
    // answer nothing and refuse presses as invalid.
    AXElement play = menuItem("Controls", "Play");
    // After the original is reset the copy alone has to keep the element usable.
    AXElement copy = play;
    play = AXElement();
    EXPECT_EQ(copy.string("AXTitle"), "Play");
    music->stop();
    EXPECT_FALSE(copy.string("AXTitle"));
    EXPECT_EQ(copy.performAction(ax::kPress), ax::kInvalidUIElement);
    EXPECT_TRUE(accessibility.applicationElement(999999).isNull());
    EXPECT_FALSE(accessibility.applicationElement(999999).string("AXRole"));
}

TEST_F(AtspiAccessibilityTest, AFrozenApplicationAnswersNothingWithinTheTimeOut) {
    AXElement pause = menuItem("Controls", "Pause");
    // A stopped process still exists and keeps its bus connection, so calls to it go unanswered
    // instead of failing as they do after an exit. The item is looked up before this, because the
    // search itself needs answers.
    music->signal(SIGSTOP);
    pause.setMessagingTimeout(0.25f);
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(pause.string("AXTitle"));  // no cached answer
    EXPECT_EQ(pause.performAction(ax::kPress), ax::kCannotComplete);
    double seconds = Seconds(std::chrono::steady_clock::now() - began).count();
    // Music runs again before the times are judged, so TearDown meets a process that responds.
    music->signal(SIGCONT);
    EXPECT_LT(seconds, waits::scaled(1.0));
    // Two calls wait 0.25 s each, 0.5 s together; 0.45 leaves room for rounding and proves that
    // both really waited. The upper bound is scaled for slow machines, the lower one is not.
    EXPECT_GE(seconds, 0.45);
}

// The notifications arrive on the thread that observed, through its main
// context: the test turns it while it waits.
bool turnUntil(const std::function<bool()>& done, double seconds) {
    // Each round first handles whatever is pending in the default context, without blocking, and
    // only then asks done(), which so sees everything that had arrived. Answers whether done()
    // held in time.
    return waitFor(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return done();
        },
        seconds);
}

TEST_F(AtspiAccessibilityTest, TheApplicationTellsOfItsChangesAsAsked) {
    std::vector<AXNotification> seen;
    // Declared after seen, so it is destroyed first and the callback cannot outlive the vector it
    // fills. The callback runs on this thread while turnUntil turns the context, hence no lock.
    Subscription subscription =
        accessibility.observe(app, {ax::kTitleChanged, ax::kEnabledChanged},
                              [&](const AXNotification& notification) { seen.push_back(notification); });
    ASSERT_TRUE(subscription);
    auto saw = [&](const std::string& title) {
        return std::any_of(seen.begin(), seen.end(), [&](const AXNotification& n) {
            return n.name == ax::kTitleChanged && n.title == title;
        });
    };
    // The application hears of the registration on its own time: the press
    // is repeated until the first change is told.
    bool told = turnUntil(
        [&] {
            // Looks before pressing, so that no further press follows once a change was told.
            if (saw("Play") || saw("Pause")) return true;
            AXElement item = menuItem("Controls", "Pause");
            if (item.isNull()) item = menuItem("Controls", "Play");
            item.performAction(ax::kPress);
            return false;
        },
        10.0);
    ASSERT_TRUE(told) << "no title change was told";
    // Playing, the times tick: their new texts come with the notification,
    // and the element it concerns answers as any element does.
    AXElement pause = menuItem("Controls", "Pause");
    // The number of presses above is not known and may have left Music paused, when no time ticks.
    // A press on Play then sets it going again.
    if (pause.isNull()) {
        menuItem("Controls", "Play").performAction(ax::kPress);
        ASSERT_TRUE(waitFor([&] { return !menuItem("Controls", "Pause").isNull(); }, 5.0));
    }
    // Forgets the titles told so far, so that only a text with a colon arriving from now on, such
    // as 1:23, ends the wait.
    seen.clear();
    ASSERT_TRUE(turnUntil(
        [&] {
            return std::any_of(seen.begin(), seen.end(), [](const AXNotification& n) {
                return n.title.find(':') != std::string::npos;
            });
        },
        5.0));
    for (const auto& n : seen) EXPECT_EQ(n.name, ax::kTitleChanged) << "only what was asked for";
    auto tick = std::find_if(seen.begin(), seen.end(),
                             [](const AXNotification& n) { return n.title.find(':') != std::string::npos; });
    // The wait above ended on such an entry, so tick points at one.
    EXPECT_EQ(tick->element.string("AXRole"), "AXStaticText");

    // Dropped, it tells nothing more.
    subscription.cancel();
    seen.clear();
    menuItem("Controls", "Pause").performAction(ax::kPress);
    // Confirms the change by reading the menu, which shows that there was something to tell.
    ASSERT_TRUE(waitFor([&] { return !menuItem("Controls", "Play").isNull(); }, 5.0));
    // The condition never holds, so this turns the context for the full second and gives a late
    // notification time to arrive.
    turnUntil([] { return false; }, 1.0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(AtspiAccessibilityTest, OnlyItsOwnElementsCanBeObserved) {
    auto notify = [](const AXNotification&) {};
    // A null element and an unknown notification name both give an empty subscription. The last
    // line shows that a known name on the same app is accepted.
    EXPECT_FALSE(accessibility.observe(AXElement(), {ax::kTitleChanged}, notify));
    EXPECT_FALSE(accessibility.observe(app, {"AXNothingOfTheKind"}, notify));
    EXPECT_TRUE(accessibility.observe(app, {ax::kChildrenChanged}, notify));
}

}  // namespace
}  // namespace velmora::platform
