/*
 * Drives the floating panel controller through fakes for the window, the pointer, the screens, the
 * defaults store and the clock, and checks frames, focus, stored values and notifications. Mouse
 * events enter through the fake window or the pointer monitors, the controller turns them into
 * expanding, collapsing or dragging, and the outcome is read back from the window and the store.
 * Time stands still until a test advances the runtime, so a resize begun by one call runs only in
 * later steps. Fixture state is shared by all controllers a test makes, and window() and
 * clipping() refer to the first one.
 */
#include "Velmora/panel/floating_panel_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_application.h"
#include "tests/support/fake_capsule_window.h"
#include "tests/support/fake_pointer.h"
#include "tests/support/fake_screens.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/manual_runtime.h"
#include "tests/support/memory_defaults.h"
#include "tests/support/recording_web_view.h"

namespace velmora {
namespace {

using platform::DefaultsValue;
using platform::EventType;
using platform::FakeCapsuleWindow;
using platform::MouseEvent;
using platform::Packet;
using platform::Point;
using platform::Rect;
using platform::Screen;
using platform::Size;

// The clipping view fills the window, as the real one does.
class FillingClippingView final : public platform::RecordingClippingView {
public:
    // Keeps a reference to the window and asks it for its size on each call, so the view follows a
    // resize by itself. It must not be asked for its frame after the window is gone.
    explicit FillingClippingView(const FakeCapsuleWindow& window) : window_(window) {}
    Rect frame() const override { return {0, 0, window_.frame().width(), window_.frame().height()}; }

private:
    const FakeCapsuleWindow& window_;
};

MouseEvent mouse(EventType type, Point inWindow) {
    MouseEvent event;
    event.type = type;
    event.locationInWindow = inWindow;
    event.clickCount = 1;
    return event;
}

// The visible frame equals the full frame, so nothing is reserved for bars and the expected
// positions follow from the panel's own margins.
Screen screenAt(Rect frame, std::int64_t number, const std::string& name) {
    Screen s;
    s.frame = frame;
    s.visibleFrame = frame;
    s.displayNumber = number;
    s.localizedName = name;
    return s;
}

class PanelTest : public ::testing::Test {
protected:
    // May be called again for a second controller on the same store, screens and web view. The new
    // window is then windows.back().
    std::unique_ptr<FloatingPanelController> make() {
        auto window = std::make_unique<FakeCapsuleWindow>();
        // The controller takes ownership of the window, so the raw pointer has to be fetched
        // before the move. It stays valid only as long as that controller lives.
        FakeCapsuleWindow* w = window.get();
        auto clipping = std::make_shared<FillingClippingView>(*w);
        auto controller = std::make_unique<FloatingPanelController>(
            PanelDesktop{runtime, application, screens, pointer, workspace}, std::move(window), clipping,
            std::make_shared<CompanionWebView>(webView), store);
        // Set after construction, so the counter starts with the first change that a test causes
        // itself.
        controller->onChange = [this] { ++changes; };
        windows.push_back(w);
        clippings.push_back(clipping);
        return controller;
    }

    void SetUp() override { controller = make(); }

    FakeCapsuleWindow& window() { return *windows.front(); }
    FillingClippingView& clipping() { return *clippings.front(); }

    // Runs the spring until it rests; the number of steps it took.
    int settle() {
        int steps = 0;
        // The cap of 1000 steps, about 16.7 s of panel time, ends the loop if the spring fails to
        // come to rest. The test then fails on the step count or the frame and does not hang.
        while (controller->isAnimating() && steps < 1000) {
            runtime.advance(1.0 / 60);
            ++steps;
        }
        return steps;
    }

    // A press at `at` (window coordinates) with what follows it in the loop.
    void press(Point at, std::vector<MouseEvent> following = {}) {
        // The queue must be filled before the press is sent. sendEvent runs the tracking loop to
        // its end before it returns, and events added later would miss it.
        for (auto& e : following) window().queueTrackingEvent(e);
        window().sendEvent(mouse(EventType::leftMouseDown, at));
    }

    platform::ManualRuntime runtime;
    platform::FakeApplication application;
    platform::FakeScreens screens;
    platform::FakePointer pointer;
    platform::FakeWorkspace workspace;
    platform::MemoryDefaults store;
    std::shared_ptr<platform::RecordingWebView> webView = std::make_shared<platform::RecordingWebView>();
    std::vector<FakeCapsuleWindow*> windows;
    std::vector<std::shared_ptr<FillingClippingView>> clippings;
    // Declared after the fakes so that it is destroyed before them, since members go in reverse
    // order and the controller works with those fakes.
    std::unique_ptr<FloatingPanelController> controller;
    int changes = 0;
};

TEST_F(PanelTest, ConstructionPlacesTheCapsuleAndInstallsItsMonitors) {
    EXPECT_EQ(window().frame(), Rect(610, 787, 220, 80));
    EXPECT_FALSE(window().isVisible());
    EXPECT_FALSE(window().canBecomeKey());
    EXPECT_EQ(window().content, clippings.front());
    EXPECT_EQ(clipping().web, webView.get());
    EXPECT_EQ(webView->frame(), Rect(0, 0, 220, 80));
    // Half the height of 80, which makes the ends of the collapsed capsule full half circles.
    EXPECT_EQ(clipping().cornerRadius(), 40);
    EXPECT_EQ(controller->web().cornerRadius(), 40);
    EXPECT_TRUE(controller->web().acceptsFirstMouse());
    EXPECT_EQ(pointer.globalMonitorCount(), 1u);
    EXPECT_EQ(pointer.localMonitorCount(), 1u);
    EXPECT_EQ(screens.observerCount(), 1u);
    EXPECT_FALSE(controller->anchor());
}

// The anchor is the middle of the panel's width and its top edge. It is used as a pair or not at
// all, and reading a bad pair must not rewrite or delete it.
TEST_F(PanelTest, StoredAnchorCountsOnlyWhenBothAreFiniteNumbers) {
    struct Stored {
        std::string name;
        std::optional<DefaultsValue> x, top;
        std::optional<Point> anchor;
    };
    const std::vector<Stored> cases{
        {"doubles", 1400.0, 500.0, Point{1400, 500}},
        {"integers", std::int64_t{1400}, std::int64_t{500}, Point{1400, 500}},
        {"onlyOne", 1400.0, std::nullopt, std::nullopt},
        {"aString", std::string("1400"), 500.0, std::nullopt},
        {"aBoolean", true, 500.0, std::nullopt},
        {"infinite", 1400.0, HUGE_VAL, std::nullopt},
        {"notANumber", std::nan(""), 500.0, std::nullopt},
    };
    for (const Stored& c : cases) {
        SCOPED_TRACE(c.name);
        store.values.clear();
        if (c.x) store.values["floatingAnchorX"] = *c.x;
        if (c.top) store.values["floatingAnchorTop"] = *c.top;
        store.writes = store.removals = 0;
        auto other = make();
        EXPECT_EQ(other->anchor(), c.anchor);
        // Nothing written back.
        EXPECT_EQ(store.writes, 0);
        EXPECT_EQ(store.removals, 0);
        // The top gives y = 500 - 80 = 420. The middle at 1400 would put the left edge at 1290,
        // but the panel is pushed back to 1208 so that it ends at 1428, inside the screen.
        if (c.anchor) EXPECT_EQ(windows.back()->frame(), Rect(1208, 420, 220, 80));
        // Takes this controller's monitors off the shared fakes, so they do not pile up from case
        // to case.
        other->destroy();
    }
}

// The spring is deterministic at a fixed step of 1/60 s: 43 steps are 43 * 16.67 = 716.7 ms. A
// change to the spring's constants or to its resting rule shows up here first.
TEST_F(PanelTest, ExpandSettlesOnStep43AndCollapseToo) {
    controller->setExpanded(true);
    // Focus and the web view change at once; the panel moves afterwards.
    EXPECT_TRUE(window().isKeyWindow());
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(webView->focusCalls, 1);
    EXPECT_EQ(webView->frame().size, Size(560, 660));
    // The web view has its final size while the window is still small, so the page is laid out
    // once and not on every step.
    EXPECT_EQ(window().frame().size, Size(220, 80));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(clipping().cornerRadius(), 26);

    EXPECT_EQ(settle(), 43);
    // The middle and the top edge stay in place: 720 - 280 = 440 and 867 - 660 = 207.
    EXPECT_EQ(window().frame(), Rect(440, 207, 560, 660));
    EXPECT_EQ(controller->presentationSize(), Size(560, 660));
    EXPECT_EQ(controller->velocity(), Size());
    const Packet metrics = controller->motionMetrics();
    EXPECT_EQ(metrics["frames"], 43.0);
    EXPECT_NEAR(metrics["durationMs"].get<double>(), 716.7, 0.05);
    EXPECT_NEAR(metrics["maxIntervalMs"].get<double>(), 16.67, 0.01);
    EXPECT_NEAR(metrics["meanIntervalMs"].get<double>(), 16.67, 0.01);
    EXPECT_EQ(metrics["intervalsOver25Ms"], 0.0);
    // Still one notification: the steps and the settling of the spring do not report a change of
    // their own.
    EXPECT_EQ(changes, 1);

    controller->setExpanded(false);
    // The key panel gives the focus up and stays on screen.
    EXPECT_FALSE(window().isKeyWindow());
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().resignKeyCount, 1);
    EXPECT_EQ(window().orderOutCount, 0);
    // The page shrinks at once and is placed within the window that is still large: (560 - 220) /
    // 2 = 170 from the left and 660 - 80 = 580 from the bottom, which keeps it centred at the top.
    EXPECT_EQ(webView->frame(), Rect(170, 580, 220, 80));
    EXPECT_EQ(settle(), 43);
    EXPECT_EQ(window().frame(), Rect(610, 787, 220, 80));
    EXPECT_EQ(controller->motionMetrics()["frames"], 43.0);
}

TEST_F(PanelTest, WebViewKeepsItsSizeAndHangsFromTheTopWhileThePanelGrows) {
    controller->setExpanded(true);
    for (int i = 0; i < 10; ++i) {
        runtime.advance(1.0 / 60);
        const Rect frame = window().frame();
        EXPECT_EQ(frame.maxY(), 867);
        // The offsets are negative while the window is smaller than the page. At 220 by 80 they
        // would be -170 and -580, so the window shows the top middle part of the page.
        EXPECT_EQ(webView->frame(), Rect((frame.width() - 560) / 2, frame.height() - 660, 560, 660));
    }
}

TEST_F(PanelTest, CollapseOfAPanelThatIsNotKeyDoesNotReorderIt) {
    controller->setExpanded(true);
    settle();
    window().resignKey();
    int fronts = window().orderFrontCount;
    controller->setExpanded(false);
    // The count stays 0 although the test has just taken the focus away itself. A controller that
    // gave up a focus it does not hold would raise it.
    EXPECT_EQ(window().resignKeyCount, 0);
    EXPECT_EQ(window().orderOutCount, 0);
    EXPECT_EQ(window().orderFrontCount, fronts);
}

TEST_F(PanelTest, InterruptedResizeRunsOneAnimationToTheLatestTarget) {
    controller->setExpanded(true);
    runtime.advance(5.0 / 60);
    controller->setExpanded(false);
    runtime.advance(5.0 / 60);
    controller->setExpanded(true);
    // Each change of direction must take over the running animation. A second pending step would
    // mean two springs writing to the same window.
    EXPECT_EQ(runtime.pendingCount(), 1u);
    int rest = settle();
    EXPECT_EQ(window().frame(), Rect(440, 207, 560, 660));
    // The metrics cover the whole motion from its first start: 5 steps out, 5 back and then the
    // rest. Turning round does not reset them.
    EXPECT_EQ(controller->motionMetrics()["frames"], static_cast<double>(10 + rest));
    EXPECT_NEAR(controller->motionMetrics()["durationMs"].get<double>(), (10 + rest) * 1000.0 / 60, 0.05);
    EXPECT_EQ(changes, 3);
}

// Asking for the state the panel is already in still notifies and runs the spring, which finds
// itself at rest after one step.
TEST_F(PanelTest, RepeatAtRestWritesOneStep) {
    controller->setExpanded(false);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(settle(), 1);
    EXPECT_EQ(controller->motionMetrics()["frames"], 1.0);
    EXPECT_EQ(window().frame(), Rect(610, 787, 220, 80));
}

TEST_F(PanelTest, SettledSizeIsTheFittedTarget) {
    screens.setScreens({screenAt({0, 0, 800, 600}, 1, "Small")});
    controller->setExpanded(true);
    settle();
    // The height of 660 does not fit in 600. With 8 left free at the top and 16 at the bottom, 576
    // remain, and the spring has to settle on that fitted size and not on the wanted one.
    EXPECT_EQ(controller->presentationSize(), Size(560, 576));
    EXPECT_EQ(window().frame(), Rect(120, 16, 560, 576));
}

TEST_F(PanelTest, ReduceMotionIsInstantAndKeepsTheMetrics) {
    controller->setExpanded(true);
    settle();
    const Packet before = controller->motionMetrics();
    workspace.setAccessibilityDisplayOptions({true, false, false});
    controller->setExpanded(false);
    EXPECT_FALSE(controller->isAnimating());
    EXPECT_EQ(runtime.pendingCount(), 0u);
    EXPECT_EQ(window().frame(), Rect(610, 787, 220, 80));
    // An instant change has no steps to measure, so the figures of the last real animation are
    // left standing.
    EXPECT_EQ(controller->motionMetrics(), before);
}

// The first round interrupts an expansion with reposition, the second a collapse with hide. An
// animation cut short leaves the metrics empty, because its figures would describe a motion that
// did not finish.
TEST_F(PanelTest, RepositionHideAndDragEndTheSpringWithoutMetrics) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        controller->setExpanded(which == 0);
        runtime.advance(3.0 / 60);
        ASSERT_TRUE(controller->isAnimating());
        if (which == 0) {
            controller->reposition();
            EXPECT_EQ(window().frame(), Rect(440, 207, 560, 660));
        } else {
            controller->hide();
            EXPECT_FALSE(window().isVisible());
            EXPECT_TRUE(webView->isHidden());
        }
        EXPECT_FALSE(controller->isAnimating());
        EXPECT_TRUE(controller->motionMetrics().empty());
    }
    controller->show();
    EXPECT_TRUE(window().isVisible());
    EXPECT_FALSE(webView->isHidden());
}

// The pointer wanders by 2 and 1 points between press and release, too little for a drag, so it
// still counts as a click. The capsule swallows the events and the page receives none of them.
TEST_F(PanelTest, ClickOnTheCapsuleExpandsItInPlaceAndThePageSeesNoPress) {
    controller->show();
    press({110, 40},
          {mouse(EventType::leftMouseDragged, {112, 41}), mouse(EventType::leftMouseUp, {112, 41})});
    EXPECT_TRUE(controller->expanded());
    EXPECT_TRUE(window().delivered.empty());
    EXPECT_FALSE(controller->trackingPress());
    // The loop waits for the next event without a time limit, so a press held for long is not cut
    // off.
    EXPECT_EQ(window().lastTrackingTimeout, std::numeric_limits<double>::max());
    settle();
    EXPECT_EQ(window().frame().maxY(), 867);
    EXPECT_EQ(window().frame().midX(), 720);
}

TEST_F(PanelTest, DragMovesTheCapsuleAndRemembersWhereItWasDropped) {
    screens.setScreens({platform::FakeScreens::standard(), screenAt({1440, 0, 1920, 1080}, 7, "Side")});
    controller->show();
    // The end of a drag is found by looking at the pressed buttons as time advances, so the fake
    // must show the left button as held before the press is sent.
    pointer.setPressedButtons(1);
    press({110, 40}, {mouse(EventType::leftMouseDragged, {120, 40})});
    ASSERT_EQ(window().drags.size(), 1u);
    // The move is handed to the window with the original press event and not with the drag event
    // that passed the threshold.
    EXPECT_EQ(window().drags[0].type, EventType::leftMouseDown);
    EXPECT_TRUE(controller->isDragging());
    EXPECT_FALSE(controller->expanded());
    EXPECT_FALSE(window().ignoresMouseEvents());

    window().moveByDesktop({2000, 300, 220, 80});
    runtime.advance(0.1);
    EXPECT_TRUE(controller->isDragging());
    pointer.setPressedButtons(0);
    // The first look that finds the button up does not end the drag yet. The position is taken one
    // look later, so a last move that arrives in between is still stored.
    runtime.advance(0.02);
    // The window manager's last move arrives after the button is seen up.
    window().moveByDesktop({2010, 300, 220, 80});
    runtime.advance(0.02);
    EXPECT_FALSE(controller->isDragging());
    EXPECT_EQ(store.values.at("displayID"), DefaultsValue(std::int64_t{7}));
    // The middle is 2010 + 110 = 2120 and the top is 300 + 80 = 380. That point lies on the second
    // screen, which begins at 1440, so display 7 is stored along with it.
    EXPECT_EQ(store.values.at("floatingAnchorX"), DefaultsValue(2120.0));
    EXPECT_EQ(store.values.at("floatingAnchorTop"), DefaultsValue(380.0));
    EXPECT_EQ(controller->selectedDisplayID, 7);
    EXPECT_EQ(window().frame(), Rect(2010, 300, 220, 80));
    EXPECT_EQ(changes, 1 + 1);

    // The next click still works.
    press({110, 40}, {mouse(EventType::leftMouseUp, {110, 40})});
    EXPECT_TRUE(controller->expanded());
}

TEST_F(PanelTest, PressWhoseReleaseNeverComesLeavesTheNextClickWorking) {
    controller->show();
    // The loop ends with no event (a broken grab, an unmap).
    press({110, 40});
    EXPECT_FALSE(controller->trackingPress());
    // hide() in the middle of a press.
    window().whileTracking = [this] { controller->hide(); };
    press({110, 40});
    window().whileTracking = nullptr;
    // One and not two: hide() had to end its loop, while the loop before it had run out of events
    // by itself.
    EXPECT_EQ(window().endTrackingCount, 1);
    EXPECT_FALSE(controller->trackingPress());
    controller->show();
    press({110, 40}, {mouse(EventType::leftMouseUp, {110, 40})});
    EXPECT_TRUE(controller->expanded());
    EXPECT_EQ(window().trackingLoops, 3);
}

TEST_F(PanelTest, DestroyDuringAPressEndsItAndTheControllerStaysQuiet) {
    controller->show();
    // Destroys the controller from inside its own tracking loop. The queued release would
    // otherwise expand the capsule, so the code after the loop has to notice that the controller
    // is finished.
    window().whileTracking = [this] { controller->destroy(); };
    press({110, 40}, {mouse(EventType::leftMouseUp, {110, 40})});
    EXPECT_FALSE(controller->trackingPress());
    EXPECT_FALSE(controller->expanded());
    EXPECT_FALSE(window().isVisible());
    const auto frames = window().frames.size();
    // The object still exists after destroy(), so late calls are possible. They must change
    // neither the state nor the window, and must not schedule a step.
    controller->setExpanded(true);
    controller->show();
    controller->reposition();
    EXPECT_FALSE(controller->expanded());
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(window().frames.size(), frames);
    EXPECT_EQ(runtime.pendingCount(), 0u);
    EXPECT_EQ(pointer.globalMonitorCount(), 0u);
    EXPECT_EQ(pointer.localMonitorCount(), 0u);
    EXPECT_EQ(screens.observerCount(), 0u);
}

TEST_F(PanelTest, PointerRecordsKeepTheLast24) {
    controller->setExpanded(true);
    settle();
    for (int i = 0; i < 30; ++i) {
        window().sendEvent(mouse(EventType::leftMouseDown, {double(i), 10}));
        window().sendEvent(mouse(EventType::leftMouseUp, {double(i), 10}));
    }
    window().sendEvent(mouse(EventType::rightMouseDown, {1, 1}));
    const CompanionPanel& panel = controller->panel();
    EXPECT_EQ(panel.mouseDownCount, 30);
    ASSERT_EQ(panel.recentPointerEvents.size(), 24u);
    // 30 clicks make 60 records, of which the last 24 are 12 pairs. The oldest pair left has x =
    // 30 - 12 = 18 and starts with its press.
    EXPECT_EQ(panel.recentPointerEvents.front()["x"], 18.0);
    EXPECT_EQ(panel.recentPointerEvents.front()["phase"], "down");
    EXPECT_EQ(panel.recentPointerEvents.back()["phase"], "up");
    EXPECT_EQ(panel.lastMouseInput, panel.recentPointerEvents.back());
    EXPECT_EQ(panel.lastMouseInput["y"], 10.0);
    EXPECT_EQ(panel.lastMouseInput["at"], runtime.clock().wallClock());
    EXPECT_EQ(panel.lastMouseInput.size(), 5u);
    // The right button press reaches the page as the 61st event but is neither recorded nor
    // counted. The press count goes on to 30, as it is not bound by the limit of 24.
    EXPECT_EQ(window().delivered.size(), 61u);
}

TEST_F(PanelTest, PressOnTheExpandedPanelThatLostFocusMakesItKeyAgain) {
    controller->setExpanded(true);
    settle();
    window().resignKey();
    window().sendEvent(mouse(EventType::leftMouseDown, {100, 100}));
    // The focus is noted before the press makes the window key, so the press says false and its
    // release says true.
    EXPECT_EQ(controller->panel().lastMouseInput["keyBefore"], false);
    EXPECT_TRUE(window().isKeyWindow());
    window().sendEvent(mouse(EventType::leftMouseUp, {100, 100}));
    EXPECT_EQ(controller->panel().lastMouseInput["keyBefore"], true);
    // The collapsed capsule counts its swallowed presses too.
    controller->setExpanded(false);
    settle();
    window().sendEvent(mouse(EventType::leftMouseDown, {110, 40}));
    EXPECT_EQ(controller->panel().mouseDownCount, 2);
    // No release was queued, so the press stays without effect, and the collapsed capsule does not
    // take the focus.
    EXPECT_FALSE(window().isKeyWindow());
}

TEST_F(PanelTest, OutsideClickRule) {
    // Only a left or right press outside the panel counts. The inner point (700, 500) lies in the
    // expanded frame, which spans 440 to 1000 across and 207 to 867 upwards.
    struct Case {
        std::string name;
        EventType type;
        Point at;
        bool allowed;
        bool collapses;
    };
    const std::vector<Case> cases{
        {"leftOutside", EventType::leftMouseDown, {100, 100}, true, true},
        {"rightOutside", EventType::rightMouseDown, {100, 100}, true, true},
        {"moveOutside", EventType::mouseMoved, {100, 100}, true, false},
        {"middleOutside", EventType::otherMouseDown, {100, 100}, true, false},
        {"wheelOutside", EventType::scrollWheel, {100, 100}, true, false},
        {"leftInside", EventType::leftMouseDown, {700, 500}, true, false},
        {"refused", EventType::leftMouseDown, {100, 100}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller->setExpanded(true);
        settle();
        bool asked = false;
        // The callback refers to variables of this turn of the loop, so it has to be replaced
        // before the next click is sent.
        controller->canCollapseOutside = [&] {
            asked = true;
            return c.allowed;
        };
        pointer.moveTo(c.at);
        pointer.emitGlobal(c.type);
        EXPECT_EQ(controller->expanded(), !c.collapses);
        // The callback is asked only when the click would collapse the panel. Moves, other
        // buttons, the wheel and clicks inside must not reach it, as it may have a cost or an
        // effect.
        EXPECT_EQ(asked, c.name == "leftOutside" || c.name == "rightOutside" || c.name == "refused");
    }
    // Without the callback a click elsewhere always collapses.
    controller->canCollapseOutside = nullptr;
    controller->setExpanded(true);
    settle();
    pointer.moveTo({5, 5});
    pointer.emitGlobal(EventType::leftMouseDown);
    EXPECT_FALSE(controller->expanded());
}

// Where clicks elsewhere cannot be seen, the focus going to another window
// is a click outside by another name, with the same guard; where they can,
// they decide.
TEST_F(PanelTest, FocusTakenByTheDesktopCollapsesLikeAClickOutside) {
    struct Case {
        std::string name;
        bool pointerSeen;
        bool allowed;
        bool collapses;
    };
    const std::vector<Case> cases{
        {"wayland", false, true, true},
        {"wayland, refused", false, false, false},
        {"x11", true, true, false},
    };
    // With a pointer that can be seen outside, losing the focus alone keeps the panel open: the
    // click itself would arrive through the global monitor and be judged there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pointer.locatesOutside = c.pointerSeen;
        controller->setExpanded(true);
        settle();
        ASSERT_TRUE(window().isKeyWindow());
        controller->canCollapseOutside = [&] { return c.allowed; };
        window().loseKeyToDesktop();
        EXPECT_EQ(controller->expanded(), !c.collapses);
    }
}

// Where the pointer cannot be seen outside our windows, its last known place
// is stale: the capsule must keep taking clicks (its corners pass through by
// the window's shape).
TEST_F(PanelTest, PassThroughNeverFollowsAPointerThatCannotBeSeen) {
    pointer.locatesOutside = false;
    controller->show();
    const Rect frame = window().frame();
    // The same corner point makes the capsule pass clicks through when the pointer can be seen, so
    // the expectation depends on locatesOutside alone.
    pointer.moveTo({frame.minX() + 2, frame.minY() + 2});
    controller->updateMousePassThrough();
    EXPECT_FALSE(window().ignoresMouseEvents());
    controller->setExpanded(true);
    settle();
    controller->setExpanded(false);
    settle();
    pointer.moveTo({frame.minX() - 300, frame.minY() - 300});
    controller->updateMousePassThrough();
    EXPECT_FALSE(window().ignoresMouseEvents());
}

TEST_F(PanelTest, EscapeCollapses) {
    controller->setExpanded(true);
    // Sent without letting the spring settle: Escape also has to work while the panel is still
    // growing.
    window().pressEscape();
    EXPECT_FALSE(controller->expanded());
}

TEST_F(PanelTest, PassThroughFollowsTheRoundedShape) {
    controller->show();
    const Rect frame = window().frame();
    // The corner is an arc of radius 40 around (40, 40). The point (2, 2) is about 53.7 away from
    // that centre and so outside the shape, though inside the window's rectangle.
    pointer.moveTo({frame.minX() + 2, frame.minY() + 2});
    pointer.emitGlobal(EventType::mouseMoved);
    EXPECT_TRUE(window().ignoresMouseEvents());
    pointer.moveTo({frame.minX() + 40, frame.minY() + 40});
    // Sent through the local monitor this time. Once the window takes clicks again, its own events
    // come that way, and both paths must update the flag.
    pointer.emitLocal(mouse(EventType::mouseMoved, {40, 40}));
    EXPECT_FALSE(window().ignoresMouseEvents());
    pointer.moveTo({frame.minX() + 2, frame.minY() + 2});
    controller->updateMousePassThrough();
    EXPECT_TRUE(window().ignoresMouseEvents());
    // The window has not grown yet and the pointer is still at the corner, but an expanded panel
    // takes clicks over its whole rectangle.
    controller->setExpanded(true);
    controller->updateMousePassThrough();
    EXPECT_FALSE(window().ignoresMouseEvents());
}

TEST_F(PanelTest, ValueHasSixteenEntries) {
    Packet value = controller->value();
    EXPECT_EQ(value.size(), 16u);
    EXPECT_EQ(value["keyWindowNumber"], -1);
    EXPECT_EQ(value["frame"], Packet::array({610.0, 787.0, 220.0, 80.0}));
    EXPECT_EQ(value["display"], "Built-in Display");
    EXPECT_EQ(value["screenCount"], 1);
    EXPECT_EQ(value["safeTop"], 0.0);
    EXPECT_EQ(value["expanded"], false);
    EXPECT_EQ(value["canBecomeKey"], false);
    EXPECT_EQ(value["hasCustomPosition"], false);
    workspace.setAccessibilityDisplayOptions({false, true, true});
    // A change of the display options notifies the owner although no frame moves, so the page can
    // pick up the new values.
    EXPECT_EQ(changes, 1);
    value = controller->value();
    EXPECT_EQ(value["reduceTransparency"], true);
    EXPECT_EQ(value["increaseContrast"], true);
}

TEST_F(PanelTest, WithoutScreensNothingMovesUntilTheyReturn) {
    store.values["displayID"] = std::int64_t{1};
    screens.setScreens({});
    const Rect before = window().frame();
    Packet value = controller->value();
    EXPECT_EQ(value["display"], "");
    EXPECT_EQ(value["screenCount"], 0);
    EXPECT_EQ(value["safeTop"], 0.0);

    // The wish to expand is kept even though there is no screen to fit the panel to. Only the
    // frame waits.
    controller->setExpanded(true);
    runtime.advance(10.0 / 60);
    EXPECT_EQ(window().frame(), before);
    window().moveByDesktop({50, 50, 220, 80});
    controller->rememberCurrentPosition();
    EXPECT_FALSE(controller->anchor());
    // The one entry is the display number put in at the start. With no screen to assign the drop
    // to, nothing is written, and the stored choice survives.
    EXPECT_EQ(store.values.size(), 1u);

    screens.setScreens({platform::FakeScreens::standard()});
    // When the screen returns, the panel jumps straight to its expanded frame without a step of
    // the runtime, and the move to (50, 50) is forgotten.
    EXPECT_EQ(window().frame(), Rect(440, 207, 560, 660));
}

TEST_F(PanelTest, ResetForgetsTheAnchorButNotTheDisplay) {
    window().moveByDesktop({100, 300, 220, 80});
    controller->rememberCurrentPosition();
    EXPECT_EQ(window().frame(), Rect(100, 300, 220, 80));
    controller->resetPosition();
    EXPECT_EQ(window().frame(), Rect(610, 787, 220, 80));
    EXPECT_FALSE(store.values.count("floatingAnchorX"));
    EXPECT_FALSE(store.values.count("floatingAnchorTop"));
    EXPECT_EQ(store.values.at("displayID"), DefaultsValue(std::int64_t{1}));
    // One notification for remembering the position and one for resetting it.
    EXPECT_EQ(changes, 2);
}

TEST_F(PanelTest, DropOnAnUnnumberedScreenIsDisplayZero) {
    screens.setScreens({screenAt({0, 0, 1440, 900}, 0, "")});
    window().moveByDesktop({100, 300, 220, 80});
    controller->rememberCurrentPosition();
    // Zero is stored as a number like any other. Leaving it out would keep an older display number
    // beside the new anchor.
    EXPECT_EQ(store.values.at("displayID"), DefaultsValue(std::int64_t{0}));
}

TEST_F(PanelTest, RememberedAnchorIsRefittedOnTheDropScreen) {
    window().moveByDesktop({1300, 880, 220, 80});  // half off the right, above the top
    controller->rememberCurrentPosition();
    // What is stored is the fitted position and not the raw drop. The middle at 1410 is pulled
    // back to 1318, which is 1208 + 110, and the top at 960 comes down to 867.
    EXPECT_EQ(store.values.at("floatingAnchorX"), DefaultsValue(1318.0));
    EXPECT_EQ(store.values.at("floatingAnchorTop"), DefaultsValue(867.0));
}

TEST_F(PanelTest, SecondControllerOnTheSameStoreOpensAtTheSameFrame) {
    window().moveByDesktop({300, 500, 220, 80});
    controller->rememberCurrentPosition();
    auto second = make();
    // The display choice is handed over here, while the anchor, middle 410 and top 580, comes from
    // the shared store when the second controller is built.
    second->selectedDisplayID = controller->selectedDisplayID;
    second->reposition();
    EXPECT_EQ(windows.back()->frame(), window().frame());
    second->destroy();
}

TEST_F(PanelTest, PreferredDisplayChoosesTheScreen) {
    screens.setScreens({platform::FakeScreens::standard(), screenAt({1440, 0, 1920, 1080}, 7, "Side")});
    controller->selectedDisplayID = 7;
    controller->reposition();
    // Centred on the second screen: 1440 + 960 - 110 = 2290. The top edge stays 8 below 1080, so y
    // = 1072 - 80 = 992.
    EXPECT_EQ(window().frame(), Rect(2290, 992, 220, 80));
    EXPECT_EQ(controller->value()["display"], "Side");
    controller->selectedDisplayID = 99;  // gone: the main screen
    controller->reposition();
    EXPECT_EQ(window().frame(), Rect(610, 787, 220, 80));
}

TEST_F(PanelTest, HitTestConvertsThePageTopLeftPoint) {
    std::optional<Point> asked;
    clipping().hit = [&](Point p) {
        asked = p;
        return std::optional<platform::ViewHit>(platform::ViewHit{"WebKitWebView", true});
    };
    Packet probe = controller->hitTestWebPoint({10, 20});
    ASSERT_TRUE(asked);
    // The page counts y from the top and the view from the bottom, so 20 becomes 80 - 20 = 60,
    // while x stays the same.
    EXPECT_EQ(*asked, Point(10, 60));
    EXPECT_EQ(probe.size(), 7u);
    EXPECT_EQ(probe["inWebTree"], true);
    EXPECT_EQ(probe["hitClass"], "WebKitWebView");
    EXPECT_EQ(probe["webFrame"], "{{0, 0}, {220, 80}}");
    EXPECT_EQ(probe["contentBounds"], "{{0, 0}, {220, 80}}");
    EXPECT_EQ(probe["webFlipped"], true);
    clipping().hit = nullptr;
    probe = controller->hitTestWebPoint({10, 20});
    // A miss still gives a full answer with "none" as the class, so a reader of the probe need not
    // handle a missing entry.
    EXPECT_EQ(probe["hitClass"], "none");
    EXPECT_EQ(probe["inWebTree"], false);
}

}  // namespace
}  // namespace velmora
