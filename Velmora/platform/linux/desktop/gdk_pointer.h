#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Velmora/platform/capsule_window.h"
#include "Velmora/platform/clock.h"
#include "Velmora/platform/pointer.h"

typedef struct _GdkWindow GdkWindow;

namespace velmora::platform {

// The one dispatch point of our windows' pointer events on GTK 3: an event
// handler (gdk_event_handler_set) that sees every event before any widget.
// A press, release, move or scroll of one of our windows goes, in turn, to a
// tracking loop that asked for it (which takes it), to the local monitors and
// to the handler of the window it belongs to; each may swallow it, and what
// nobody swallowed goes on to GTK. One instance per process, created after
// GTK is initialised; it restores GTK's own handler when it goes.
class GdkPointer final : public Pointer {
public:
    explicit GdkPointer(Clock& clock = systemClock());
    ~GdkPointer() override;

    GdkPointer(const GdkPointer&) = delete;
    GdkPointer& operator=(const GdkPointer&) = delete;

    Subscription addGlobalMonitor(EventMask mask, std::function<void(const MouseEvent&)> handler) override;
    Subscription addLocalMonitor(EventMask mask, std::function<bool(const MouseEvent&)> handler) override;
    bool locatesOutsideWindows() const override;
    Point location() const override;
    unsigned pressedMouseButtons() const override;

    // For the windows. `toplevel` is a toplevel GdkWindow of ours.
    using WindowHandler = std::function<bool(const MouseEvent&)>;
    void attach(GdkWindow* toplevel, WindowHandler handler);
    void detach(GdkWindow* toplevel);
    // Hands a synthetic event to the window's handler and then to GTK.
    void send(GdkWindow* toplevel, const MouseEvent& event);
    // Queues a synthetic event behind the desktop's own.
    void post(GdkWindow* toplevel, const MouseEvent& event);
    void track(GdkWindow* toplevel, EventMask mask, double timeout,
               const CapsuleWindow::TrackingHandler& handler);
    // Ends the tracking loops of `toplevel` without a further event.
    void endTracking(GdkWindow* toplevel);
    // Lets go of a tracking loop's pointer grab, so that a window manager can
    // take the pointer for a move.
    void releaseGrab();
    // The pointer left our windows with a button held, and its release will
    // reach another client: the buttons count as up.
    void forgetButtons();
    // The X server time of `press` when it is the last real press of one of
    // our windows; GDK_CURRENT_TIME (0) for any other event.
    std::uint32_t serverTime(const MouseEvent& press) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::platform
