/*
 * Places the capsule window, animates it between its two sizes and turns pointer activity into
 * expanding, dragging or collapsing. Placement starts from targetSize_, the chosen screen and the
 * optional anchor; a spring timer moves presentationSize_ towards that target, while reposition
 * jumps straight to it. A press on the collapsed capsule ends either as a click, which expands it,
 * or as a drag, whose end is found by polling and then stored as the new anchor. Each frame change
 * is followed by laying out the web view and refreshing mouse pass-through, since both read the
 * window's current frame.
 */
#include "Velmora/panel/floating_panel_controller.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <variant>

namespace velmora {

using platform::EventType;
using platform::MouseEvent;
using platform::Packet;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// Doubles as the pause between first seeing the button up and taking the drop position.
constexpr double dragPollInterval = 0.02;
constexpr platform::EventMask monitoredEvents = platform::eventMask(EventType::leftMouseDown) |
                                                platform::eventMask(EventType::rightMouseDown) |
                                                platform::eventMask(EventType::mouseMoved);
// A change in how event types map to mask bits that alters the combined value stops the build
// here.
static_assert(monitoredEvents == 42);

// A stored number, finite; strings, booleans and the rest do not count even
// though the typed readers would make 0 of them.
std::optional<double> storedFiniteNumber(platform::UserDefaults& store, const std::string& key) {
    auto value = store.objectForKey(key);
    if (!value) return std::nullopt;
    double number;
    if (auto* i = std::get_if<std::int64_t>(&*value)) {
        // Whole numbers may have been stored as integers, so they count as coordinates too.
        number = static_cast<double>(*i);
    } else if (auto* d = std::get_if<double>(&*value)) {
        number = *d;
    } else {
        return std::nullopt;
    }
    // A NaN or infinity would spread through the placement arithmetic into the window frame.
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// The desktop's usual text form of a rectangle: origin, then size.
std::string rectangleText(const Rect& r) {
    char text[160];
    std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", r.minX(), r.minY(), r.width(), r.height());
    return text;
}

}  // namespace

FloatingPanelController::FloatingPanelController(PanelDesktop desktop,
                                                 std::unique_ptr<platform::CapsuleWindow> capsuleWindow,
                                                 std::shared_ptr<platform::WebClippingView> clippingView,
                                                 std::shared_ptr<CompanionWebView> web,
                                                 platform::UserDefaults& store)
    : desktop_(desktop), store_(store), web_(std::move(web)), clippingView_(std::move(clippingView)) {
    auto x = storedFiniteNumber(store_, "floatingAnchorX");
    auto top = storedFiniteNumber(store_, "floatingAnchorTop");
    // Half an anchor is no position: unless both coordinates are usable, the default placement
    // applies.
    if (x && top) anchor_ = Point{*x, *top};

    panel_ = std::make_unique<CompanionPanel>(std::move(capsuleWindow), desktop_.runtime.clock());
    window().setFrame({0, 0, PanelGeometry::collapsedSize.width, PanelGeometry::collapsedSize.height}, false);
    window().setContentView(clippingView_);
    clippingView_->setWebView(web_->view());
    web_->view().setFrame({0, 0, PanelGeometry::collapsedSize.width, PanelGeometry::collapsedSize.height});

    // Callbacks test this token before touching this, so one that fires after the controller is
    // gone does nothing.
    std::weak_ptr<int> weak = life_;
    panel_->onCompactPress = [this, weak](const MouseEvent& event) {
        if (weak.lock()) trackCompactPress(event);
    };
    panel_->onEscape = [this, weak] {
        if (weak.lock()) setExpanded(false);
    };
    // Where the pointer cannot be seen outside our windows (Wayland, and
    // XWayland over Wayland windows), the focus going elsewhere is the sign
    // of a click outside. Where every click is seen, the clicks decide: a
    // window manager's menu or workspace switch takes the focus too.
    panel_->onFocusLost = [this, weak] {
        if (weak.lock() && !desktop_.pointer.locatesOutsideWindows()) collapseFromOutside();
    };
    // Runs after the panel has recorded the press, so the logged "keyBefore" still shows the state
    // before the window is made key here.
    panel_->onPointerDown = [this, weak] {
        if (!weak.lock() || !expanded_ || window().isKeyWindow()) return;
        desktop_.application.activateIgnoringOtherApps();
        window().makeKeyAndOrderFront();
    };

    globalMonitor_ =
        desktop_.pointer.addGlobalMonitor(monitoredEvents, [this, weak](const MouseEvent& event) {
            if (weak.lock()) outsideEvent(event);
        });
    localMonitor_ = desktop_.pointer.addLocalMonitor(monitoredEvents, [this, weak](const MouseEvent&) {
        if (weak.lock()) updateMousePassThrough();
        return true;
    });

    observers_.push_back(desktop_.screens.observeChanges([this, weak] {
        if (weak.lock()) reposition();
    }));
    // Repositioning also cancels a running spring, so turning on reduced motion halfway through an
    // expansion lands the panel at its final size at once.
    observers_.push_back(desktop_.workspace.observeAccessibilityDisplayOptions([this, weak] {
        if (!weak.lock()) return;
        reposition();
        changed();
    }));

    reposition();
}

FloatingPanelController::~FloatingPanelController() {
    destroy();
}

// Placement.

std::optional<platform::Screen> FloatingPanelController::screen() const {
    // Preference order is the remembered display, then the main screen, then the first one listed.
    // A display that has been unplugged therefore falls back without losing its remembered number.
    auto screens = desktop_.screens.screens();
    for (const auto& s : screens) {
        if (s.displayNumber == selectedDisplayID) return s;
    }
    if (auto main = desktop_.screens.mainScreen()) return main;
    if (!screens.empty()) return screens.front();
    return std::nullopt;
}

// Empty when there are no screens; callers then leave the window frame as it is.
std::optional<Rect> FloatingPanelController::rectangle(Size size) const {
    auto s = screen();
    if (!s) return std::nullopt;
    return PanelGeometry::frame(s->frame, s->visibleFrame, s->safeAreaTopInset, size, anchor_);
}

double FloatingPanelController::cornerRadius() const {
    return expanded_ ? PanelGeometry::expandedCornerRadius : PanelGeometry::collapsedCornerRadius;
}

// Leaves velocity_ alone; callers that bring the panel to rest must zero it themselves, or the
// next spring would start with leftover speed.
void FloatingPanelController::stopAnimation() {
    if (animation_) desktop_.runtime.mainThread().cancel(*animation_);
    animation_.reset();
}

// Ends any motion and puts the panel at its target size on the current screen. The frame is set
// before the last two calls because both measure the window.
void FloatingPanelController::reposition() {
    if (destroyed_) return;
    stopAnimation();
    velocity_ = {};
    if (auto frame = rectangle(targetSize_)) {
        // Takes the size the placement returned rather than the one requested, so a later spring
        // starts from what is on screen.
        presentationSize_ = frame->size;
        window().setFrame(*frame, true);
    }
    web_->setCornerRadius(cornerRadius());
    layoutViewport();
    updateMousePassThrough();
}

void FloatingPanelController::rememberCurrentPosition() {
    if (destroyed_) return;
    auto screens = desktop_.screens.screens();
    // Built in the same order as screens, so the drop index is valid for both lists.
    std::vector<Rect> frames;
    for (const auto& s : screens) frames.push_back(s.frame);
    const Rect current = window().frame();
    auto drop = PanelGeometry::dropScreenIndex(frames, current);
    // Without screens there is nowhere to remember the panel on.
    if (!drop) return;
    const platform::Screen& target = screens[*drop];
    // Set before reposition below, because screen() looks the display up by this number.
    selectedDisplayID = target.displayNumber;
    store_.setInteger(selectedDisplayID, "displayID");

    // Re-fitted on the drop screen, so that what is remembered is a place
    // the panel can take.
    Rect fitted = PanelGeometry::frame(target.frame, target.visibleFrame, target.safeAreaTopInset,
                                       targetSize_, Point{current.midX(), current.maxY()});
    // The anchor is the centre of the top edge, not the origin, so it means the same place at
    // either size. A fitted frame at (100, 500) measuring 220 by 80 gives the anchor (210, 580).
    anchor_ = Point{fitted.midX(), fitted.maxY()};
    store_.setDouble(anchor_->x, "floatingAnchorX");
    store_.setDouble(anchor_->y, "floatingAnchorTop");
    reposition();
    changed();
}

// Forgets only the anchor; selectedDisplayID stays, so the panel returns to the default place on
// the same screen.
void FloatingPanelController::resetPosition() {
    if (destroyed_) return;
    anchor_.reset();
    store_.removeObjectForKey("floatingAnchorX");
    store_.removeObjectForKey("floatingAnchorTop");
    reposition();
    changed();
}

void FloatingPanelController::show() {
    if (destroyed_) return;
    web_->view().setHidden(false);
    // Only an expanded panel takes the keyboard focus. The collapsed capsule is merely brought to
    // the front, leaving the user's active application alone.
    if (expanded_) {
        desktop_.application.activateIgnoringOtherApps();
        window().makeKeyAndOrderFront();
        web_->view().focus();
    } else {
        window().orderFrontRegardless();
    }
    updateMousePassThrough();
    changed();
}

// Keeps expanded_ and targetSize_, so a later show brings back the same state. The closing
// reposition completes a spring that was cut short, while the window is out of sight.
void FloatingPanelController::hide() {
    if (destroyed_) return;
    stopAnimation();
    abandonPress();
    window().orderOut();
    web_->view().setHidden(true);
    reposition();
    changed();
}

// Gives the page its final size from the start and lets the window reveal it, so the page need not
// reflow on each spring step. It is centred horizontally and pinned to the top edge: a 560 by 660
// page in a 220 by 80 window sits at x = (220 - 560) / 2 = -170 and y = 80 - 660 = -580, which
// puts its top at 80.
void FloatingPanelController::layoutViewport() {
    if (auto final = rectangle(targetSize_)) {
        const Size size = final->size;
        // The clipping view fills the panel. Its own size is the toolkit's to
        // settle at its next layout, later than the frame just set.
        const Size container = window().frame().size;
        const Rect wanted{(container.width - size.width) / 2, container.height - size.height, size.width,
                          size.height};
        if (web_->view().frame() != wanted) web_->view().setFrame(wanted);
    }
    clippingView_->setCornerRadius(cornerRadius());
}

void FloatingPanelController::changed() {
    // Called through a copy, so the listener may replace onChange while it runs.
    if (auto change = onChange) change();
}

// Motion.

bool FloatingPanelController::reduceMotion() const {
    return desktop_.workspace.accessibilityDisplayOptions().reduceMotion;
}

// State is updated before the window is touched: the panel must already allow key status when
// makeKeyAndOrderFront is called, and anything called back along the way must see the new value. A
// hidden window is brought forward even when collapsing.
void FloatingPanelController::setExpanded(bool expanded) {
    if (destroyed_) return;
    expanded_ = expanded;
    panel_->setExpanded(expanded);
    targetSize_ = expanded ? PanelGeometry::expandedSize : PanelGeometry::collapsedSize;

    if (!window().isVisible()) {
        web_->view().setHidden(false);
        window().orderFrontRegardless();
    }
    if (expanded) {
        desktop_.application.activateIgnoringOtherApps();
        window().makeKeyAndOrderFront();
        web_->view().focus();
    } else if (window().isKeyWindow()) {
        // If this reports lost focus, expanded_ is already false and collapseFromOutside returns
        // without collapsing a second time.
        window().resignKeyWindow();
    }
    web_->setCornerRadius(cornerRadius());
    layoutViewport();
    changed();

    if (reduceMotion()) {
        stopAnimation();
        velocity_ = {};
        if (auto frame = rectangle(targetSize_)) {
            presentationSize_ = frame->size;
            window().setFrame(*frame, true);
        }
        layoutViewport();
        updateMousePassThrough();
    } else if (!animation_) {
        // The first step measures its elapsed time from here, not from the end of an earlier
        // animation.
        lastTime_ = animationStarted_ = desktop_.runtime.clock().uptime();
        animationSamples_.clear();
        std::weak_ptr<int> weak = life_;
        animation_ = desktop_.runtime.mainThread().every(PanelSpring::timerInterval, [this, weak] {
            if (weak.lock()) springStep();
        });
    }
    // A running spring simply heads for the new target from where it is.
}

// One timer tick: advances size and velocity by the time really elapsed, so late ticks cover more
// ground, then re-places the window at the new size.
void FloatingPanelController::springStep() {
    const double now = desktop_.runtime.clock().uptime();
    const double dt = now - lastTime_;
    lastTime_ = now;
    // Samples are kept in thousandths of the clock's unit: a step of 0.016 is stored as 16.
    animationSamples_.add(dt * 1000);

    auto fitted = rectangle(targetSize_);
    // No screen to move on: hold still until the screens come back (their
    // change repositions the panel).
    if (!fitted) return;
    // Heads for the fitted size, not targetSize_, so the spring can settle even where placement
    // had to adjust the size.
    const Size target = fitted->size;
    PanelSpring::step(presentationSize_, velocity_, target, dt);
    // Placed afresh from the anchor at each step, because changing only the window's size would
    // let its position drift.
    if (auto frame = rectangle(presentationSize_)) window().setFrame(*frame, true);
    layoutViewport();
    updateMousePassThrough();

    // Close enough counts as arrived: the exact target replaces the remaining fraction, and the
    // timer stops.
    if (PanelSpring::settled(presentationSize_, velocity_, target)) {
        motionMetrics_ = animationSamples_.metrics((now - animationStarted_) * 1000);
        stopAnimation();
        velocity_ = {};
        presentationSize_ = target;
        window().setFrame(*fitted, true);
        layoutViewport();
        updateMousePassThrough();
    }
}

// Pointer.

void FloatingPanelController::trackCompactPress(const MouseEvent& mouseDown) {
    // Refuses a second press while one is being tracked or dragged, since both would share the
    // same flags and timer.
    if (destroyed_ || expanded_ || trackingPress_ || isDragging_) return;
    trackingPress_ = true;
    window().setIgnoresMouseEvents(false);
    // Kept in screen coordinates, so the distance measured later does not depend on where the
    // window is.
    const Point start = window().convertPointToScreen(mouseDown.locationInWindow);
    std::weak_ptr<int> weak = life_;

    const platform::EventMask mask =
        platform::eventMask(EventType::leftMouseUp) | platform::eventMask(EventType::leftMouseDragged);
    // This handler borrows locals by reference and must not outlive the call. The drag timer
    // created inside it does outlive the call, so it captures by value.
    window().trackEvents(mask, std::numeric_limits<double>::max(), [&](const MouseEvent* event, bool& stop) {
        if (!weak.lock() || destroyed_ || event == nullptr) {
            stop = true;
            return;
        }
        if (event->type == EventType::leftMouseUp) {
            stop = true;
            // Cleared before expanding, so a pass-through update made during the expansion no
            // longer treats the press as active.
            trackingPress_ = false;
            setExpanded(true);
        } else if (event->type == EventType::leftMouseDragged) {
            const Point p = window().convertPointToScreen(event->locationInWindow);
            // Small jitter still counts as a click: from (100, 50), moving to (102, 51) is about
            // 2.2 points and ignored, while (104, 50) is exactly 4 and starts a drag.
            if (!PanelGeometry::isDrag(start, p)) return;
            stop = true;
            trackingPress_ = false;
            isDragging_ = true;
            dropSeen_ = false;
            stopAnimation();
            velocity_ = {};
            // The capsule may be grabbed while still shrinking, so the size is read from the
            // window where the spring left it.
            presentationSize_ = window().frame().size;
            window().performWindowDrag(mouseDown);
            dragTimer_ = desktop_.runtime.mainThread().every(dragPollInterval, [this, weak] {
                if (weak.lock()) dragStep();
            });
        }
    });
    // Expanding runs outside listeners, which may destroy the controller; members are touched only
    // once the token proves it still exists.
    if (!weak.lock()) return;
    trackingPress_ = false;
    updateMousePassThrough();
}

// The flag drops before tracking ends, so whatever runs as the tracking unwinds sees no press in
// progress.
void FloatingPanelController::abandonPress() {
    if (!trackingPress_) return;
    trackingPress_ = false;
    window().endTracking();
}

// Polls the left button to find the end of a drag. With readings of down, up, up, the first up
// only sets dropSeen_ and the second takes the position; a press in between starts the wait again.
void FloatingPanelController::dragStep() {
    if ((desktop_.pointer.pressedMouseButtons() & 1u) != 0) {
        dropSeen_ = false;
        return;
    }
    // A window manager sends the drag's last move before it lets the button
    // go, but that move can still be waiting among our events when the
    // button is seen up: the place is taken one tick later, once read.
    if (!dropSeen_) {
        dropSeen_ = true;
        return;
    }
    dropSeen_ = false;
    if (dragTimer_) desktop_.runtime.mainThread().cancel(*dragTimer_);
    dragTimer_.reset();
    // Cleared before the position is remembered, so the pass-through update and the change notice
    // made there see the drag as finished.
    isDragging_ = false;
    rememberCurrentPosition();
}

// Receives pointer moves as well as presses. Moves only refresh pass-through; a press goes on to
// the collapse test, which compares the pointer's current location with the window's frame.
void FloatingPanelController::outsideEvent(const MouseEvent& event) {
    updateMousePassThrough();
    if (destroyed_ || !platform::isMouseDown(event.type)) return;
    if (!expanded_ || !window().isVisible()) return;
    if (window().frame().contains(desktop_.pointer.location())) return;
    collapseFromOutside();
}

void FloatingPanelController::collapseFromOutside() {
    if (destroyed_ || !expanded_ || !window().isVisible()) return;
    // An unset canCollapseOutside counts as permission.
    if (canCollapseOutside && !canCollapseOutside()) return;
    setExpanded(false);
}

void FloatingPanelController::updateMousePassThrough() {
    if (destroyed_) return;
    // A press or drag in progress must keep receiving events even when the pointer is over a
    // rounded corner or has left the frame.
    if (trackingPress_ || isDragging_) {
        window().setIgnoresMouseEvents(false);
        return;
    }
    // The window's input region passes its corners through by geometry; the
    // pointer's place refines that only where it can be seen at all. A stale
    // place (XWayland over a Wayland window) would leave the capsule
    // ignoring the pointer with nothing to tell it otherwise.
    const bool ignores =
        desktop_.pointer.locatesOutsideWindows() &&
        PanelGeometry::ignoresMouseEvents(expanded_, desktop_.pointer.location(), window().frame());
    // Touches the window only when the answer changes, as this runs on each monitored move and
    // spring step.
    if (ignores != window().ignoresMouseEvents()) window().setIgnoresMouseEvents(ignores);
}

// Reports what a page point hits, with the geometry behind the answer. With the web view at (-170,
// -580) and 660 high, page point (180, 20) becomes 640 from the bottom, whether the view is
// flipped or not, and so (10, 60) in the container.
Packet FloatingPanelController::hitTestWebPoint(Point point) const {
    platform::WebView& web = web_->view();
    const Rect webFrame = web.frame();
    // From the page's top-left origin to the web view's own coordinates, then
    // to the clipping view's (bottom-left origin).
    double y = point.y;
    if (!web.isFlipped()) y = web.bounds().height() - y;
    const double fromBottom = web.isFlipped() ? webFrame.height() - y : y;
    const Point inContainer{webFrame.minX() + point.x, webFrame.minY() + fromBottom};
    auto hit = clippingView_->hitTest(inContainer);
    return {
        {"inWebTree", hit.has_value() && hit->inWebView},
        {"hitClass", hit ? hit->typeName : std::string("none")},
        {"contentFrame", rectangleText(clippingView_->frame())},
        {"contentBounds", rectangleText(clippingView_->bounds())},
        {"webFrame", rectangleText(webFrame)},
        {"webBounds", rectangleText(web.bounds())},
        {"webFlipped", web.isFlipped()},
    };
}

// Gathers a snapshot of the panel's state for reporting. Without a screen, the display name is
// empty and the safe top inset is 0, while the other entries are still filled in.
Packet FloatingPanelController::value() const {
    const auto options = desktop_.workspace.accessibilityDisplayOptions();
    const Rect frame = window().frame();
    const auto s = screen();
    return {
        {"dragging", isDragging_},
        {"hasCustomPosition", anchor_.has_value()},
        {"expanded", expanded_},
        {"visible", window().isVisible()},
        {"isKeyWindow", window().isKeyWindow()},
        {"canBecomeKey", panel_->canBecomeKey()},
        {"appActive", desktop_.application.isActive()},
        {"keyWindowNumber", desktop_.application.keyWindowNumber()},
        {"reduceMotion", options.reduceMotion},
        {"reduceTransparency", options.reduceTransparency},
        {"increaseContrast", options.increaseContrast},
        {"frame", Packet::array({frame.minX(), frame.minY(), frame.width(), frame.height()})},
        {"display", s ? s->localizedName : std::string()},
        {"screenCount", static_cast<std::int64_t>(desktop_.screens.screens().size())},
        {"safeTop", s ? s->safeAreaTopInset : 0.0},
        {"ignoresMouseEvents", window().ignoresMouseEvents()},
    };
}

// Stops the timers, event sources and tracking before the window is ordered out. A repeated call
// returns at once, so an owner may call this early and the destructor can still follow.
void FloatingPanelController::destroy() {
    if (destroyed_) return;
    if (dragTimer_) desktop_.runtime.mainThread().cancel(*dragTimer_);
    dragTimer_.reset();
    isDragging_ = false;
    panel_->onCompactPress = nullptr;
    stopAnimation();
    globalMonitor_.cancel();
    localMonitor_.cancel();
    observers_.clear();
    abandonPress();
    window().orderOut();
    destroyed_ = true;
}

}  // namespace velmora
