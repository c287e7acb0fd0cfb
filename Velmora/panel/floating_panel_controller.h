#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Velmora/panel/companion_panel.h"
#include "Velmora/panel/companion_web_view.h"
#include "Velmora/panel/panel_geometry.h"
#include "Velmora/panel/panel_spring.h"
#include "Velmora/platform/application.h"
#include "Velmora/platform/defaults.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/pointer.h"
#include "Velmora/platform/screens.h"
#include "Velmora/platform/subscription.h"
#include "Velmora/platform/web_clipping_view.h"
#include "Velmora/platform/workspace.h"

namespace velmora {

// The parts of the desktop the floating panel talks to.
struct PanelDesktop {
    // References only: the controller copies this struct but not the services, which must outlive
    // it, as its destructor still cancels timers through `runtime`.
    platform::Runtime& runtime;
    platform::Application& application;
    platform::Screens& screens;
    platform::Pointer& pointer;
    platform::Workspace& workspace;
};

// The capsule: where it sits, how it expands and collapses, and what the
// pointer does with it. Main thread only.
class FloatingPanelController {
public:
    // Builds the window around `web` inside `clippingView` and places it; the
    // anchor comes from `store` ("floatingAnchorX", "floatingAnchorTop").
    FloatingPanelController(PanelDesktop desktop, std::unique_ptr<platform::CapsuleWindow> window,
                            std::shared_ptr<platform::WebClippingView> clippingView,
                            std::shared_ptr<CompanionWebView> web, platform::UserDefaults& store);
    ~FloatingPanelController();

    FloatingPanelController(const FloatingPanelController&) = delete;
    FloatingPanelController& operator=(const FloatingPanelController&) = delete;

    // Placement.
    std::optional<platform::Screen> screen() const;
    std::optional<platform::Rect> rectangle(platform::Size size) const;
    void reposition();
    void rememberCurrentPosition();
    void resetPosition();
    void show();
    void hide();

    // Motion.
    void setExpanded(bool expanded);
    bool expanded() const { return expanded_; }
    const platform::Packet& motionMetrics() const { return motionMetrics_; }
    bool reduceMotion() const;
    // True while the spring timer runs, including the time it holds still for want of a screen.
    bool isAnimating() const { return animation_.has_value(); }

    // Pointer.
    void updateMousePassThrough();
    platform::Packet hitTestWebPoint(platform::Point point) const;
    platform::Packet value() const;
    void destroy();

    std::optional<platform::Point> anchor() const { return anchor_; }
    std::int64_t selectedDisplayID = 0;
    bool isDragging() const { return isDragging_; }
    bool trackingPress() const { return trackingPress_; }
    platform::Size presentationSize() const { return presentationSize_; }
    platform::Size velocity() const { return velocity_; }

    CompanionPanel& panel() const { return *panel_; }
    CompanionWebView& web() const { return *web_; }

    // Called on changes of state, visibility, remembered position or accessibility options, not
    // for spring frames or screen changes.
    std::function<void()> onChange;
    std::function<bool()> canCollapseOutside;

private:
    platform::CapsuleWindow& window() const { return panel_->window(); }
    double cornerRadius() const;
    void layoutViewport();
    void stopAnimation();
    void springStep();
    void trackCompactPress(const platform::MouseEvent& mouseDown);
    void dragStep();
    void outsideEvent(const platform::MouseEvent& event);
    // A click outside, or the focus given to another window: collapses
    // unless the panel says it cannot now.
    void collapseFromOutside();
    void changed();
    // Ends a compact press whose release will never come.
    void abandonPress();

    PanelDesktop desktop_;
    // Receives the anchor and the display number when a drag ends; must outlive the controller.
    platform::UserDefaults& store_;
    // Callbacks hold this weakly: once it is gone they do nothing.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);

    std::unique_ptr<CompanionPanel> panel_;
    std::shared_ptr<CompanionWebView> web_;
    std::shared_ptr<platform::WebClippingView> clippingView_;
    // Custom position in global coordinates, x the centre and y the top edge; empty means the
    // default place. Expanding near an edge shifts the panel but not this value, so collapsing
    // returns it to where it was dropped.
    std::optional<platform::Point> anchor_;
    std::optional<platform::TimerId> dragTimer_;
    bool isDragging_ = false;
    // The button was seen up on the previous drag tick; the next tick takes the position.
    bool dropSeen_ = false;
    bool trackingPress_ = false;
    bool expanded_ = false;
    bool destroyed_ = false;

    std::optional<platform::TimerId> animation_;
    // Points per second for width and height, zeroed whenever the spring is stopped for good.
    platform::Size velocity_;
    platform::Size presentationSize_ = PanelGeometry::collapsedSize;
    // The size asked for, before it is fitted to a screen.
    platform::Size targetSize_ = PanelGeometry::collapsedSize;
    double lastTime_ = 0;
    double animationStarted_ = 0;
    MotionSamples animationSamples_;
    // Describes the last spring that settled; an interrupted one leaves it unchanged.
    platform::Packet motionMetrics_ = platform::Packet::object();

    platform::Subscription globalMonitor_;
    platform::Subscription localMonitor_;
    std::vector<platform::Subscription> observers_;
};

}  // namespace velmora
