#pragma once

#include <memory>

#include "Velmora/platform/capsule_window.h"
#include "Velmora/platform/linux/desktop/gdk_pointer.h"

typedef struct _GtkWidget GtkWidget;

namespace velmora::platform {

// The capsule window on GTK 3. On X11 (and XWayland): an undecorated
// top-level window with an RGBA visual, cleared to transparent, kept above,
// on every workspace, skipped by taskbars and pagers, a utility window that
// never takes the focus when it is mapped and accepts it only while
// `canBecomeKey`. On a Wayland compositor with the layer-shell protocol: a
// layer surface on the top layer, anchored to the top left of its output and
// placed by its margins, taking the keyboard only while `canBecomeKey`. Its
// input region is the content's rounded rectangle; passing mouse events
// through to what lies behind is an empty one. Its pointer events pass
// through `pointer`'s dispatch point. Its content is a `GtkView`.
class GtkCapsuleWindow final : public CapsuleWindow {
public:
    explicit GtkCapsuleWindow(GdkPointer& pointer);
    ~GtkCapsuleWindow() override;

    GtkCapsuleWindow(const GtkCapsuleWindow&) = delete;
    GtkCapsuleWindow& operator=(const GtkCapsuleWindow&) = delete;

    // Throws std::invalid_argument for a view that is not a GtkView.
    void setContentView(std::shared_ptr<View> view) override;
    Rect frame() const override;
    void setFrame(const Rect& frame, bool display) override;
    void orderFrontRegardless() override;
    void makeKeyAndOrderFront() override;
    void resignKeyWindow() override;
    void orderOut() override;
    bool isVisible() const override;
    bool isKeyWindow() const override;
    std::int64_t windowNumber() const override;
    void setCanBecomeKey(bool canBecomeKey) override;
    bool canBecomeKey() const override;
    void setIgnoresMouseEvents(bool ignores) override;
    bool ignoresMouseEvents() const override;
    void setEventHandler(std::function<bool(const MouseEvent&)> handler) override;
    void setResignKeyHandler(std::function<void()> handler) override;
    void sendEvent(const MouseEvent& event) override;
    void postEvent(const MouseEvent& event) override;
    void trackEvents(EventMask mask, double timeout, const TrackingHandler& handler) override;
    void endTracking() override;
    void performWindowDrag(const MouseEvent& mouseDown) override;
    void setCancelOperation(std::function<void()> cancel) override;
    std::optional<Image> compositedImage() override;

    GtkWidget* widget() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
