// The doubles of the desktop layer behave as the real layer does in the cases
// the subsystems' tests will lean on (the same cases run against the real
// layer in test_desktop.py).
#include <gtest/gtest.h>

#include "tests/support/fake_application.h"
#include "tests/support/fake_capsule_window.h"
#include "tests/support/fake_pointer.h"
#include "tests/support/fake_screens.h"

namespace velmora::platform {
namespace {

// Drives the doubles by hand and checks when they call back. A window event meets the handler
// first, a deferred termination stays open until its reply, and monitors report until their
// subscription is cancelled. Each test makes its own doubles, so no state passes between them. In
// the first test the mouse-up is posted before the mouse-down is sent, because the tracking loop
// runs inside sendEvent and can only end on an event that is already queued.
TEST(DesktopDoublesTest, APostedMouseUpEndsATrackingLoopStartedByASentMouseDown) {
    FakeCapsuleWindow window;
    std::vector<EventType> seen;
    window.setEventHandler([&](const MouseEvent& event) {
        if (event.type != EventType::leftMouseDown) return true;
        window.trackEvents(eventMask(EventType::leftMouseUp) | eventMask(EventType::leftMouseDragged), 1e300,
                           [&](const MouseEvent* e, bool& stop) {
                               // A null event is recorded as scrollWheel, a type outside the
                               // tracked mask, so it would fail the comparison below instead of
                               // passing as a mouse-up.
                               seen.push_back(e ? e->type : EventType::scrollWheel);
                               stop = true;
                           });
        return false;
    });
    MouseEvent down{EventType::leftMouseDown, {110, 40}};
    MouseEvent up{EventType::leftMouseUp, {110, 40}};
    window.postEvent(up);
    window.sendEvent(down);
    EXPECT_EQ(seen, std::vector<EventType>{EventType::leftMouseUp});
    EXPECT_TRUE(window.delivered.empty());  // swallowed by the handler
}

TEST(DesktopDoublesTest, TheWindowBecomesKeyOnlyWhileAllowed) {
    FakeCapsuleWindow window;
    window.makeKeyAndOrderFront();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isKeyWindow());
    window.setCanBecomeKey(true);
    // The permission alone does not make the window key; it has to be asked again after the
    // change.
    window.makeKeyAndOrderFront();
    EXPECT_TRUE(window.isKeyWindow());
    window.orderOut();
    EXPECT_FALSE(window.isKeyWindow());
    EXPECT_FALSE(window.compositedImage().has_value());
}

struct Delegate : ApplicationDelegate {
    // Deferring is the default here, so a request stays open until the test replies.
    TerminateReply reply = TerminateReply::terminateLater;
    int willTerminate = 0;
    TerminateReply applicationShouldTerminate() override { return reply; }
    void applicationWillTerminate() override { ++willTerminate; }
};

TEST(DesktopDoublesTest, ADeferredTerminationWaitsForTheReply) {
    FakeApplication app;
    auto delegate = std::make_shared<Delegate>();
    app.setDelegate(delegate);
    app.requestTermination();
    app.requestTermination();  // ignored while the reply is pending
    EXPECT_EQ(delegate->willTerminate, 0);
    app.replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(app.terminated);
    // Two requests and one reply end in a single call, not two.
    EXPECT_EQ(delegate->willTerminate, 1);
}

TEST(DesktopDoublesTest, MonitorsAndScreensNotifyUntilTheirSubscriptionGoes) {
    FakePointer pointer;
    int presses = 0;
    auto global =
        pointer.addGlobalMonitor(eventMask(EventType::leftMouseDown), [&](const MouseEvent&) { ++presses; });
    // Of the three events only this one counts: the move is outside the mask and the last press
    // comes after the cancel.
    pointer.emitGlobal(EventType::leftMouseDown);
    pointer.emitGlobal(EventType::mouseMoved);
    global.cancel();
    pointer.emitGlobal(EventType::leftMouseDown);
    EXPECT_EQ(presses, 1);
    pointer.refuseGlobalMonitor = true;
    // A refused monitor is reported as a subscription that tests false.
    EXPECT_FALSE(pointer.addGlobalMonitor(~EventMask{0}, [](const MouseEvent&) {}));

    FakeScreens screens;
    int changes = 0;
    auto observer = screens.observeChanges([&] { ++changes; });
    // The second argument is an index from zero, so 1 makes the screen with display number 2 the
    // main one. Replacing the whole list counts as one change, however many screens it holds.
    screens.setScreens({FakeScreens::standard(1), FakeScreens::standard(2, "DELL U2720Q")}, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(screens.mainScreen()->displayNumber, 2);
}

}  // namespace
}  // namespace velmora::platform
