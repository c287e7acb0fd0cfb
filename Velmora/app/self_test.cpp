/*
 * Drives the running application through its own panel, page, status menu and settings window, and
 * records named checks on the way. run() keeps the SelfTest in its coroutine frame while
 * sequence() goes through the steps in a fixed order, each starting from the panel state the one
 * before it left. The checks, page states and motion figures gathered there are turned by finish()
 * into a report, one printed line and the run's exit code. The shell is held weakly, so after a
 * suspension alive() must be asked again before the application is touched. If it answers no, the
 * run ends without a report.
 */
#include "Velmora/app/self_test.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <utility>

#include "Velmora/app/status_menu.h"
#include "Velmora/bridge/diagnostic_writer.h"
#include "Velmora/panel/floating_panel_controller.h"
#include "Velmora/preferences/app_preferences.h"
#include "Velmora/settings/settings_controller.h"

namespace velmora {

using platform::EventType;
using platform::MouseEvent;
using platform::Packet;
using platform::Point;
using platform::Rect;
using platform::ScriptResult;

namespace {

// True when, for each of the three buttons, the topmost element at its centre is the button or
// something inside it. A button lying outside the viewport fails too, as elementFromPoint() then
// gives null, which no element contains.
constexpr const char* kFooterScript =
    "['connect','capture','settings'].every(id=>{const e=document.getElementById(id),r=e."
    "getBoundingClientRect();return e.contains(document.elementFromPoint(r.x+r.width/2,r.y+r.height/2))})";
// The same ids as in kFooterScript. They also name the hit-test checks and the entries under
// "hitTests" in the report.
constexpr std::array<const char*, 3> kFooterButtons = {"connect", "capture", "settings"};
// Shape numbers as the preference and the page's state carry them; 3 is not among them.
// opacityChecks() expects the settings popup to hold as many items as there are values here.
constexpr std::array<int, 5> kShapes = {0, 1, 2, 4, 5};
// findSlider() goes by this tag, so it must be the one the settings window gives its opacity
// slider.
constexpr std::int64_t kOpacitySliderTag = 4;
constexpr double kOpacityProbe = 0.65;

// The tolerance itself is outside: with the default of 1, 220.9 is near 220 and 221 is not. A NaN
// on either side gives false.
bool near(double a, double b, double tolerance = 1) {
    return std::abs(a - b) < tolerance;
}

// Only a real boolean counts; a 1 or the string "true" from the page is false here.
bool isTrue(const Packet& value) {
    return value.is_boolean() && value.get<bool>();
}

// The boolean under `key` of a page state; false when it is anything else.
bool flag(const Packet& state, const char* key) {
    if (!state.is_object()) return false;
    auto found = state.find(key);
    return found != state.end() && isTrue(*found);
}

// Nothing for a non-object, a missing key, a value that is not a number, or one that is not
// finite, so callers can calculate with what they get.
std::optional<double> number(const Packet& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// Needs both the asked shape number and a true "available" inside the state's "effect" object. A
// page that still shows the previous shape therefore fails, as does one that took the number but
// could not show it.
bool effectShows(const Packet& state, int shape) {
    if (!state.is_object()) return false;
    auto effect = state.find("effect");
    if (effect == state.end() || !effect->is_object()) return false;
    auto found = number(*effect, "shape");
    return found && *found == shape && flag(*effect, "available");
}

// The alpha at 40 % of the width and 85 % of the height, 1 when that pixel
// cannot be read.
double probeAlpha(const platform::Image& image) {
    // Truncated to whole pixels: an image of 200 by 100 is read at x 80, y 85.
    const int x = static_cast<int>(image.width * 0.4);
    const int y = static_cast<int>(image.height * 0.85);
    // An empty image ends here as well, since x is 0 and not below a width of 0. The cast comes
    // first so that the product is calculated in size_t rather than in int.
    if (x < 0 || y < 0 || x >= image.width || y >= image.height ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
        return 1;
    }
    return image.pixel(x, y).alpha / 255.0;
}

// Alpha is the fourth byte of each four-byte pixel, hence the start at 3 and the step of 4. An
// empty pixel buffer gives false, the same as a fully transparent one.
bool anyAlpha(const platform::Image& image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
        if (image.pixels[i] != 0) return true;
    }
    return false;
}

// The id goes into the script as it is, so it must hold no quote or backslash. The centre is in
// page coordinates, counted from the viewport's top left: a box at 10, 20 of size 40 by 20 gives
// 30, 30.
std::string centreScript(const std::string& id) {
    return "(()=>{const r=document.getElementById('" + id +
           "').getBoundingClientRect();return {x:r.x+r.width/2,y:r.y+r.height/2}})()";
}

}  // namespace

SelfTest::SelfTest(std::weak_ptr<SelfTestSubject> shell) : shell_(std::move(shell)) {}

// `test` lives in this coroutine's frame, which keeps `this` valid for the member coroutines while
// they are suspended. sequence() returns early only when the shell is gone or quitting, and then
// finish() is skipped.
platform::Task<> SelfTest::run(std::weak_ptr<SelfTestSubject> shell) {
    SelfTest test(std::move(shell));
    if (!test.alive()) co_return;
    co_await test.sequence();
    if (test.alive()) test.finish();
}

// Turns a page point into window coordinates, which count from the bottom. With a web frame at 10,
// 20 and 100 high, page point 30, 40 lies 60 above the frame's bottom and becomes 40, 80, whether
// the view is flipped or not.
Point SelfTest::windowPoint(Point pagePoint, const Rect& webFrame, bool flipped) {
    // In the web view's own coordinates first: the page's y counts from the
    // top, which a view that is not flipped counts from the bottom.
    const Point inView{pagePoint.x, flipped ? pagePoint.y : webFrame.height() - pagePoint.y};
    const double fromBottom = flipped ? webFrame.height() - inView.y : inView.y;
    return {webFrame.minX() + inView.x, webFrame.minY() + fromBottom};
}

// Sets app_ anew on each call, to null when the shell is gone. The strong reference ends with this
// method, so app_ can be relied on only until the next suspension; hence the call after the waits.
// A shell that is quitting, or has no panel or web view, also counts as gone.
bool SelfTest::alive() {
    auto shell = shell_.lock();
    app_ = shell.get();
    return shell && !shell->isQuitting() && shell->panelController() && shell->webView();
}

// A failed check is only recorded and the sequence goes on, so one report shows all failures of a
// run in the order they were met.
void SelfTest::check(const std::string& name, bool passed) {
    checks_.push_back({{"name", name}, {"passed", passed}});
}

// Runs a script in the page and waits for its answer, for at most kAnswerLimit. The script is
// taken by value because the coroutine may outlive the caller's string.
platform::Task<ScriptResult> SelfTest::evaluate(std::string script) {
    platform::MainThread& main = app().runtime().mainThread();
    auto web = app().webView();
    // Whichever comes first, the answer or the limit, resumes the run; the
    // other then finds the handler spent.
    std::function<void(std::function<void(ScriptResult)>)> start =
        [&main, web, script = std::move(script)](std::function<void(ScriptResult)> done) {
            // The timer is set before the script is sent, so that the answer's handler has an id
            // to cancel however soon it is called. The text names the limit itself and must be
            // changed along with kAnswerLimit.
            auto limit = std::make_shared<platform::TimerId>(main.after(kAnswerLimit, [done] {
                done({nullptr, "The page did not answer within 5 s."});
            }));
            web->evaluateJavaScript(script, [&main, done, limit](ScriptResult result) {
                main.cancel(*limit);
                done(std::move(result));
            });
        };
    auto answer = platform::completion<ScriptResult>(main, std::move(start));
    co_return co_await answer;
}

// An error, a timeout or an answer that is no object becomes an empty object. flag() and
// effectShows() then read false, so the checks fail without special handling.
platform::Task<Packet> SelfTest::state() {
    auto result = co_await evaluate(kStateScript);
    if (result.ok() && result.value.is_object()) co_return std::move(result.value);
    co_return Packet::object();
}

// Does not ask whether the shell is still there; the caller must call alive() afterwards.
platform::Task<> SelfTest::wait(double seconds) {
    co_await platform::sleep(app().runtime().mainThread(), seconds);
}

// The outer optional is empty when the limit passed first, the inner one when the web view
// answered without a picture. Only the outer one decides the result: true means the view answered
// in time, not that a picture was written.
platform::Task<bool> SelfTest::snapshot(std::string name) {
    platform::MainThread& main = app().runtime().mainThread();
    auto web = app().webView();
    using Answer = std::optional<std::optional<platform::Image>>;
    std::function<void(std::function<void(Answer)>)> start = [&main, web](std::function<void(Answer)> done) {
        auto limit =
            std::make_shared<platform::TimerId>(main.after(kAnswerLimit, [done] { done(Answer{}); }));
        web->takeSnapshot([&main, done, limit](std::optional<platform::Image> image) {
            main.cancel(*limit);
            done(Answer{std::move(image)});
        });
    };
    auto taken = platform::completion<Answer>(main, std::move(start));
    Answer answer = co_await taken;
    if (!answer) co_return false;
    if (alive() && *answer) writePicture(name, **answer);
    co_return true;
}

// Without an imaging service or a PNG encoding it leaves silently, and no check depends on the
// file. A picture of the same name from an earlier run is replaced.
void SelfTest::writePicture(const std::string& name, const platform::Image& image) {
    platform::Imaging* imaging = app().imaging();
    if (!imaging) return;
    auto png = imaging->pngOfImage(image);
    if (!png) return;
    // Pictures are written plainly; a write error is ignored.
    std::ofstream file(app().support() / (name + ".png"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// `id` is a reference and is read only to build the script, before the first suspension. Nothing
// is returned when the script fails, as it does for an element that does not exist, or when either
// coordinate is missing.
platform::Task<std::optional<Point>> SelfTest::elementCentre(const std::string& id) {
    auto result = co_await evaluate(centreScript(id));
    if (!result.ok()) co_return std::nullopt;
    auto x = number(result.value, "x");
    auto y = number(result.value, "y");
    if (!x || !y) co_return std::nullopt;
    co_return Point{*x, *y};
}

// Sends a press and a release at a point in window coordinates, numbered one after the other: 50
// gives 50 and 51. With `postRelease` the release is queued first and `interval` shows only in its
// timestamp; otherwise the interval really passes between the two.
platform::Task<> SelfTest::click(Point point, std::int64_t firstEventNumber, double interval,
                                 bool postRelease) {
    auto& window = controller().panel().window();
    const double now = app().runtime().clock().uptime();
    const MouseEvent down{.type = EventType::leftMouseDown,
                          .locationInWindow = point,
                          .windowNumber = window.windowNumber(),
                          .timestamp = now,
                          .clickCount = 1,
                          .pressure = 1.0,
                          .eventNumber = firstEventNumber};
    // Copied from the press so that place, window and click count match and the two read as one
    // click.
    MouseEvent up = down;
    up.type = EventType::leftMouseUp;
    up.timestamp = now + interval;
    up.pressure = 0;
    up.eventNumber = firstEventNumber + 1;
    if (postRelease) {
        // The collapsed capsule tracks its press in a loop of its own, which
        // must find the release already queued.
        window.postEvent(up);
        window.sendEvent(down);
        co_return;
    }
    window.sendEvent(down);
    co_await wait(interval);
    if (!alive()) co_return;
    // Fetched again after the wait instead of using `window`, a reference taken before the
    // suspension.
    controller().panel().window().sendEvent(up);
}

platform::Task<> SelfTest::sequence() {
    auto& preferences = app().preferences();
    // Looks the window up at each use, so that no window reference is carried across a suspension.
    const auto window = [this]() -> platform::CapsuleWindow& { return controller().panel().window(); };

    co_await wait(0.7);
    if (!alive()) co_return;
    Packet s0 = co_await state();
    if (!alive()) co_return;
    check("Bundled companion page loaded", flag(s0, "ready"));
    check("Compact loads real sculpture renderer", flag(s0, "hasRenderer"));
    check("Compact cannot take keyboard focus",
          !controller().panel().canBecomeKey() && !window().isKeyWindow());
    check("Capsule accepts first click without app activation",
          controller().web().acceptsFirstMouse() && controller().web().view().acceptsFirstMouse());

    // Taken before the composited image is read, because the snapshot makes the view draw again;
    // its result is used in the alpha check below.
    const bool compactTaken = co_await snapshot("native-compact");
    if (!alive()) co_return;
    {
        // The server composes the window a frame after the view draws, and a
        // snapshot has the view draw again: until that frame lands the
        // window's pixmap is blank. Wait for it, for at most a second.
        auto image = window().compositedImage();
        for (int tries = 0; tries < 10 && !(image && !image->isEmpty() && anyAlpha(*image)); ++tries) {
            co_await wait(0.1);
            if (!alive()) co_return;
            image = window().compositedImage();
        }
        bool passed = false;
        if (image && !image->isEmpty()) {
            writePicture("native-transparency", *image);
            // With an opacity of 0.5, alpha bytes from 123 to 132 pass. A pixel that cannot be
            // read counts as fully opaque.
            passed = std::abs(probeAlpha(*image) - preferences.capsuleOpacity()) < 0.02;
        }
        check("Own native window shell has alpha without fading content", compactTaken && passed);
    }
    check("Compact width is 220 points", near(window().frame().width(), 220));

    // Taken before anything moves the capsule. It stands for the default top placement when the
    // reset is checked further down.
    const Rect original = window().frame();
    {
        Rect moved = original;
        // Window coordinates grow upwards, so this moves the capsule 90 points left and 140 down.
        moved.origin.x -= 90;
        moved.origin.y -= 140;
        window().setFrame(moved, true);
        // The frame was set on the window directly, so the controller has to be told to keep this
        // place. The checks on collapsing, hiding and the fresh controller all build on it.
        controller().rememberCurrentPosition();
    }
    // Read back rather than taken from `moved`, so the later comparisons use the place where the
    // window really ended up.
    const Rect dragged = window().frame();
    check("Custom position remains below the original top anchor", original.maxY() - dragged.maxY() > 50);

    controller().setExpanded(true);
    co_await wait(0.9);
    if (!alive()) co_return;
    {
        auto screen = controller().screen();
        check("Expanded panel at custom position stays reachable",
              screen && screen->visibleFrame.contains(window().frame()));
    }

    controller().setExpanded(false);
    co_await wait(0.9);
    if (!alive()) co_return;
    check("Collapse restores dragged capsule position",
          near(window().frame().minX(), dragged.minX()) && near(window().frame().minY(), dragged.minY()));

    controller().hide();
    controller().show();
    check("Hide and show preserve dragged position", near(window().frame().minY(), dragged.minY()));

    {
        // A second controller beside the running one, whose window must come up at the saved place
        // without being told of it. Its frame is copied first, then destroy() takes it away before
        // the sequence goes on.
        auto fresh = app().freshController();
        const Rect restored = fresh->panel().window().frame();
        check("A fresh controller restores saved placement",
              near(restored.minX(), dragged.minX()) && near(restored.minY(), dragged.minY()));
        fresh->destroy();
    }

    controller().resetPosition();
    // Only the height on the screen is compared, not the horizontal position.
    check("Reset returns the capsule to its default top placement",
          near(window().frame().minY(), original.minY()));

    {
        const Rect frame = window().frame();
        // The middle of the window in its own coordinates: a width of 220 gives x 110. The capsule
        // is collapsed here, so the release has to be queued before the press.
        co_await click({frame.width() / 2, frame.height() / 2}, 50, 0.02, true);
        if (!alive()) co_return;
    }
    co_await wait(0.9);
    if (!alive()) co_return;
    check("Native compact click opens the panel without dragging", controller().expanded());

    // Closed again so that the next opening can only come from the page's own button.
    controller().setExpanded(false);
    co_await wait(0.9);
    if (!alive()) co_return;
    {
        StatusMenu* menu = app().statusMenu();
        check("Status menu installed", menu && menu->menu() && menu->menu()->numberOfItems() > 8);
    }

    (void)co_await evaluate("document.getElementById('open').click(); true");
    if (!alive()) co_return;
    co_await wait(1.4);
    if (!alive()) co_return;
    // Also read by the WebGL check after the pause clicks, which therefore speaks of this moment
    // and not of its own place in the sequence.
    Packet s1 = co_await state();
    if (!alive()) co_return;
    check("WK capsule button reaches native bridge", app().lastUserAction() == "expand");
    check("Expanded native panel",
          controller().expanded() && window().isVisible() && window().frame().width() > 500);

    // Called directly, wherever the pointer happens to be: an expanded window must go on taking
    // mouse events afterwards.
    controller().updateMousePassThrough();
    check("Expanded controls never depend on pointer polling", !window().ignoresMouseEvents());
    // Kept now because later transitions bring new figures; finish() reads motionMetrics() again
    // only for the last one.
    transitions_["opening"] = controller().motionMetrics();
    focusAtExpanded_ = controller().value();
    check("Expanded panel receives key-window focus", window().isKeyWindow());
    check("WebKit receives first responder", controller().web().view().containsFocus());

    {
        auto footer = co_await evaluate(kFooterScript);
        if (!alive()) co_return;
        check("Footer buttons are not covered by another web element", footer.ok() && isTrue(footer.value));
    }
    for (const char* id : kFooterButtons) {
        auto centre = co_await elementCentre(id);
        if (!alive()) co_return;
        bool reached = false;
        if (centre) {
            // The native answer is kept for the report even when the check fails. A button whose
            // centre could not be found fails without an entry.
            Packet hit = controller().hitTestWebPoint(*centre);
            reached = flag(hit, "inWebTree");
            hitTests_[id] = std::move(hit);
        }
        check(std::string("Native hit-test reaches WebKit button ") + id, reached);
    }

    {
        auto centre = co_await elementCentre("visual-pause");
        if (!alive()) co_return;
        // The effective pause flips on every click, also while reduced motion
        // holds the visual (the override changes then, not the preference).
        const bool pausedBefore = app().effectivePause();
        const bool preferenceBefore = preferences.visualPaused();
        const bool overrideBefore = app().motionOverride();
        if (centre) {
            const auto& web = controller().web().view();
            co_await click(windowPoint(*centre, web.frame(), web.isFlipped()), 1, 0.25, false);
            if (!alive()) co_return;
            co_await wait(0.3);
            if (!alive()) co_return;
        }
        check("App-local down/up reaches visual-pause through WKWebView",
              centre && app().effectivePause() != pausedBefore);
        // The click changed either the preference or the override. Both are put back and
        // published, so that the page follows and the shape checks start from the earlier state.
        preferences.set("visualPaused", preferenceBefore);
        app().setMotionOverride(overrideBefore);
        app().publishNow();
    }
    check("WebGL renders existing sculpture", flag(s1, "hasRenderer"));

    const bool expandedTaken = co_await snapshot("native-expanded");
    if (!alive()) co_return;
    {
        auto screen = controller().screen();
        bool passed = false;
        if (screen) {
            // The lower of two tops: with the screen's top at 1000, an inset of 32 and a visible
            // top at 962, the limit is 962 and not 968.
            const double limit =
                std::min(screen->frame.maxY() - screen->safeAreaTopInset, screen->visibleFrame.maxY());
            passed = window().frame().maxY() <= limit && screen->visibleFrame.contains(window().frame());
        }
        check("Panel stays below menu/notch safe area", expandedTaken && passed);
    }

    for (int shape : kShapes) {
        preferences.set("shape", shape);
        app().publishNow();
        co_await wait(0.8);
        if (!alive()) co_return;
        Packet s = co_await state();
        if (!alive()) co_return;
        // The state is read anew for each shape, 0.8 s after publishing, so every value of kShapes
        // gets a record of its own.
        check("WKWebView sculpture " + std::to_string(shape), effectShows(s, shape));
    }

    preferences.set("shape", 0);
    preferences.set("visualPaused", true);
    app().publishNow();
    co_await wait(0.3);
    if (!alive()) co_return;
    {
        Packet s = co_await state();
        if (!alive()) co_return;
        check("Visual pause independent of audio", flag(s, "visualPaused"));
    }

    controller().setExpanded(false);
    co_await wait(0.1);
    if (!alive()) co_return;
    // Reopened 0.1 s after the collapse began, where the other steps give a transition 0.9 s or
    // more, so that the resize is turned round on its way.
    controller().setExpanded(true);
    {
        // Noted just after the reopening starts and compared 0.1 s later for exact equality: the
        // window's frame may change during the motion, the web view's size may not.
        const platform::Size noted = controller().web().view().bounds().size;
        co_await wait(0.1);
        if (!alive()) co_return;
        check("WebKit viewport remains fixed during native morph",
              controller().web().view().bounds().size == noted);
    }
    co_await wait(0.9);
    if (!alive()) co_return;
    check("Interrupted resize settles at expanded size", near(window().frame().width(), 560));
    transitions_["interrupted"] = controller().motionMetrics();

    (void)co_await evaluate("document.getElementById('settings').click(); true");
    if (!alive()) co_return;
    co_await wait(0.3);
    if (!alive()) co_return;
    check("WK settings button reaches native bridge", app().lastUserAction() == "settings");
    check("Native settings opens", app().settingsWindow() && app().settingsWindow()->window().isVisible());

    co_await opacityChecks();
    if (!alive()) co_return;

    if (app().settingsWindow()) app().settingsWindow()->window().close();
    // The panel is collapsed while settings are shown, which opacityChecks() relies on. It must be
    // expanded again for the hide and reopen checks that follow.
    controller().setExpanded(true);
    co_await wait(0.9);
    if (!alive()) co_return;
    controller().hide();
    co_await wait(0.3);
    if (!alive()) co_return;
    check("Hide removes native window", !window().isVisible());

    controller().show();
    co_await wait(0.3);
    if (!alive()) co_return;
    check("Reopening expanded panel restores key focus and mouse",
          window().isKeyWindow() && !window().ignoresMouseEvents());

    controller().setExpanded(false);
    co_await wait(1.0);
    if (!alive()) co_return;
    // Read with the panel collapsed; finish() writes this state under "web".
    finalState_ = co_await state();
    if (!alive()) co_return;
    check("Compact retains sculpture renderer", flag(finalState_, "hasRenderer"));
    check("In-process asset listener configured", app().serving() && app().pagePort() != 0);
}

// Needs the settings window to be open already. Without the slider it records one failed check and
// leaves out the other opacity checks.
platform::Task<> SelfTest::opacityChecks() {
    SettingsController* settings = app().settingsWindow();
    platform::Slider* slider = settings ? settings->window().findSlider(kOpacitySliderTag) : nullptr;
    if (!slider) {
        check("Native opacity slider exists", false);
        co_return;
    }
    auto& preferences = app().preferences();
    check("Settings exposes only five sculptures", settings->shapePopup().itemCount() == 5);

    (void)co_await evaluate("window.opacityCanvas=document.querySelector('#sculpture canvas');true");
    if (!alive()) co_return;
    const double noted = preferences.capsuleOpacity();
    // The settings window and its controls live as long as the shell.
    slider->setValue(kOpacityProbe);
    // Setting the value changes only the control. The action must be sent as well for the
    // preference to follow, as it would when a user drags the slider.
    slider->sendAction();
    co_await wait(0.25);
    if (!alive()) co_return;
    check("Native opacity action persists", near(preferences.capsuleOpacity(), kOpacityProbe, 0.001));

    {
        auto colour = co_await evaluate("getComputedStyle(document.getElementById('open')).backgroundColor");
        if (!alive()) co_return;
        bool carries = false;
        if (colour.ok() && colour.value.is_string()) {
            const auto text = colour.value.get<std::string>();
            // The page may give the alpha back after rounding to a byte: 0.65 times 255 is 165.75,
            // and 165 / 255 reads as 0.647, while 166 / 255 reads as 0.651 and holds "0.65".
            carries = text.find("0.65") != std::string::npos || text.find("0.647") != std::string::npos;
        }
        check("Native opacity action updates the collapsed web surface", carries);
    }
    {
        // Compares identity with the element stored on `window` before the change, so a canvas
        // built anew fails even if it looks the same.
        auto same = co_await evaluate("document.querySelector('#sculpture canvas')===window.opacityCanvas");
        if (!alive()) co_return;
        check("Opacity preserves the same sculpture canvas", same.ok() && isTrue(same.value));
    }
    check("Opening Settings previews the collapsed capsule", !controller().expanded());
    // Puts the earlier opacity back by the same route, through the control and its action.
    slider->setValue(noted);
    slider->sendAction();
    co_await wait(0.1);
}

void SelfTest::finish() {
    const Packet& checks = checks_;
    // A run without a single check counts as failed.
    bool passed = !checks.empty();
    for (const auto& record : checks) passed = passed && flag(record, "passed");

    // "app" and "motion" are read now, with the panel collapsed, while "transitions" and
    // "focusAtExpanded" were stored during the sequence.
    Packet report = {
        {"bundlePath", app().bundlePath()},
        {"system", app().systemVersion()},
        {"checks", checks_},
        {"app", controller().value()},
        {"web", finalState_},
        {"port", app().pagePort()},
        {"motion", controller().motionMetrics()},
        {"transitions", transitions_},
        {"focusAtExpanded", focusAtExpanded_},
        {"hitTests", hitTests_},
        {"note", kNote},
    };
    const auto reportPath = app().support() / kReportName;
    // Stays false when the report cannot be serialized or the file cannot be replaced. Either
    // makes the run fail, so with 40 good checks and no report the line reads "failed: 40 of 40".
    bool written = false;
    if (auto bytes = platform::serializePretty(report)) {
        written = DiagnosticWriter::replaceAtomically(reportPath, *bytes);
    }
    // The one line a person running it by hand reads: the outcome and where
    // the details are, without opening the report to learn whether to.
    std::size_t passedCount = 0;
    for (const auto& record : checks) passedCount += flag(record, "passed") ? 1 : 0;
    std::cout << "Self-test " << (written && passed ? "passed" : "failed") << ": " << passedCount << " of "
              << checks.size() << " checks passed; "
              << (written ? "report: " : "the report could not be written to ") << reportPath.string()
              << std::endl;
    // Comes last, after std::endl has flushed the line, as it ends the run. The code is 0 only
    // when all checks passed and the report was written.
    app().endRun(written && passed ? 0 : 1);
}

}  // namespace velmora
