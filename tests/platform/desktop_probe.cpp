// A small application on the desktop layer for the integration tests and the
// benchmarks: one capsule window with a drawn content, driven by JSON lines
// on standard input, reporting what it sees as JSON lines on standard output.
//
//   velmora-desktop-probe [--id APPLICATION_ID] [--alpha A] [--show] [--defer-terminate]
//
// Commands ({"op": ...}): show, makeKey, hide, setFrame (frame [x, y, w, h]),
// canBecomeKey (value), ignoreMouse (value), state, screens, image,
// globalMonitor, localMonitor, compact (tracks presses like the capsule: a
// click or a drag), synthClick (x, y: down handed to the window, up posted),
// consumeEscape (value), closeWindow, activate, terminate, reply (value).
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Velmora/platform/linux/desktop/gdk_pointer.h"
#include "Velmora/platform/linux/desktop/gdk_screens.h"
#include "Velmora/platform/linux/desktop/gtk_capsule_window.h"
#include "Velmora/platform/linux/desktop/gtk_application.h"
#include "Velmora/platform/linux/desktop/gtk_view.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"

using nlohmann::json;
using namespace velmora::platform;

namespace {

// Writes the whole line with one unbuffered write, so a reader on the pipe gets the event at once
// and nothing is left in a stdio buffer if the process ends abruptly. The trailing newline marks
// the end of a message; dump() without an indent puts none inside it.
void say(const json& message) {
    std::string line = message.dump() + "\n";
    // The result is taken only to satisfy the compiler; a report that can't be written is dropped
    // and the probe carries on.
    [[maybe_unused]] auto n = write(STDOUT_FILENO, line.data(), line.size());
}

// The order is x, y, width, height, the same as the setFrame command takes, so a frame read from a
// reply can be sent back unchanged.
json rectJson(const Rect& r) {
    return json::array({r.minX(), r.minY(), r.width(), r.height()});
}

// A drawn content: one colour at a given alpha over the whole view.
class DrawnView final : public GtkView {
public:
    explicit DrawnView(double alpha) : alpha_(alpha) {
        area_ = gtk_drawing_area_new();
        // A new widget has a floating reference. Sinking it gives the view a reference of its own,
        // so the area outlives its removal from a container until the destructor releases it.
        g_object_ref_sink(area_);
        // A drawing area takes no keyboard focus by default. Without this the grab in
        // consumeEscape has no effect and key-press-event does not arrive here.
        gtk_widget_set_can_focus(area_, TRUE);
        gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
        g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                             auto* self = static_cast<DrawnView*>(data);
                             // SOURCE replaces the pixels, alpha included, where the default
                             // operator would blend. At alpha 0.1 every redraw therefore leaves
                             // 0.1, whatever was there before, and the image command can sample a
                             // predictable value.
                             cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                             cairo_set_source_rgba(cr, 0.2, 0.4, 0.8, self->alpha_);
                             cairo_paint(cr);
                             // Only the first draw is reported. Later redraws are silent, so the
                             // event tells that content has reached the window once, not how often
                             // it was painted.
                             if (!self->drawn_) {
                                 self->drawn_ = true;
                                 say({{"event", "drawn"}});
                             }
                             return FALSE;
                         }),
                         this);
        g_signal_connect(area_, "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer) -> gboolean {
                             say({{"event", "content"}, {"phase", "down"}, {"x", e->x}, {"y", e->y}});
                             // TRUE ends the event's propagation, so a press that reaches the
                             // content is not offered to the widgets above it. The release handler
                             // does the same.
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(area_, "button-release-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer) -> gboolean {
                             say({{"event", "content"}, {"phase", "up"}, {"x", e->x}, {"y", e->y}});
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(area_, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer data) -> gboolean {
                             auto* self = static_cast<DrawnView*>(data);
                             say({{"event", "contentKey"}, {"keyval", e->keyval}});
                             // The key is reported either way; the flag only decides whether it
                             // stops here or travels on to the parent widgets. No key value is
                             // checked, so consumeEscape holds back every key press, not Escape
                             // alone.
                             return self->consumeKeys_ ? TRUE : FALSE;
                         }),
                         this);
    }
    ~DrawnView() override { g_object_unref(area_); }
    GtkWidget* widget() override { return area_; }
    void setConsumeKeys(bool consume) { consumeKeys_ = consume; }

private:
    GtkWidget* area_;
    double alpha_;
    bool drawn_ = false;
    bool consumeKeys_ = false;
};

// The defaults apply when main finds no matching argument: a hidden window with nearly transparent
// content, and termination that is agreed to at once.
struct Options {
    std::string id = "org.velmora.DesktopProbe";
    double alpha = 0.1;
    bool show = false;
    bool deferTerminate = false;
};

// Ties the desktop layer's callbacks to JSON events and the commands from standard input to calls
// on the window. Everything runs on the main loop, so the fields need no lock. The application and
// the runtime are held by reference and must outlive the probe; main declares them first for that
// reason.
class Probe final : public ApplicationDelegate, public std::enable_shared_from_this<Probe> {
public:
    Probe(Options options, GtkDesktopApplication& app, LinuxRuntime& runtime)
        : options_(std::move(options)), app_(app), runtime_(runtime) {}

    // Builds the parts in order of dependence: the window takes the pointer by reference, so the
    // pointer comes first. The members are declared in the same order, which makes the window go
    // before the pointer on destruction too.
    void applicationDidFinishLaunching() override {
        pointer_ = std::make_unique<GdkPointer>(runtime_.clock());
        screens_ = std::make_unique<GdkScreens>();
        window_ = std::make_unique<GtkCapsuleWindow>(*pointer_);
        view_ = std::make_shared<DrawnView>(options_.alpha);
        window_->setContentView(view_);
        window_->setCancelOperation([] { say({{"event", "cancel"}}); });
        window_->setEventHandler([this](const MouseEvent& e) { return windowEvent(e); });
        screensChanged_ = screens_->observeChanges([this] {
            // There may be no main screen, for instance while displays are being swapped; the
            // event then carries null as its visible frame.
            auto main = screens_->mainScreen();
            say({{"event", "screensChanged"}, {"visible", main ? rectJson(main->visibleFrame) : json()}});
        });
        // The count grows by about 60 a second as long as the main loop turns. trackPress compares
        // it before and after a press to show whether timers kept running meanwhile.
        timer_ = runtime_.mainThread().every(1.0 / 60, [this] { ++ticks_; });
        g_signal_connect(window_->widget(), "map-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             say({{"event", "mapped"}});
                             return FALSE;
                         }),
                         nullptr);
        // The frame is set before the window is ordered front, so it first appears at its final
        // place and size. Without --show it stays hidden until a command shows it.
        if (options_.show) {
            window_->setFrame({610, 787, 220, 80}, true);
            window_->orderFrontRegardless();
        }
        // Commands use the window, the view, the pointer and the screens without checking them, so
        // input is watched only after all of these exist.
        listen();
        say({{"event", "didFinishLaunching"}, {"window", window_->windowNumber()}});
    }
    void applicationDidBecomeActive() override { say({{"event", "didBecomeActive"}}); }
    bool applicationShouldHandleReopen() override {
        say({{"event", "reopen"}});
        return true;
    }
    bool applicationShouldTerminateAfterLastWindowClosed() override {
        say({{"event", "lastWindowClosed"}});
        // Closing the last window leaves the process running, so a driver can still send commands
        // and must end the probe with terminate or by closing standard input.
        return false;
    }
    TerminateReply applicationShouldTerminate() override {
        say({{"event", "shouldTerminate"}});
        // With --defer-terminate the decision stays open until a reply command hands it to the
        // application, true being the default value.
        return options_.deferTerminate ? TerminateReply::terminateLater : TerminateReply::terminateNow;
    }
    void applicationWillTerminate() override {
        say({{"event", "willTerminate"}});
        // The monitors and the screen observer go first, so their callbacks no longer run while
        // the window is taken down.
        monitors_.clear();
        screensChanged_.cancel();
        window_.reset();
        // A zero id means that the watch is already gone, as after end of input, and removing an
        // unknown source would make GLib complain.
        if (input_ != 0) g_source_remove(input_);
        input_ = 0;
    }

private:
    bool windowEvent(const MouseEvent& e) {
        say({{"event", "window"},
             {"type", static_cast<int>(e.type)},
             {"x", e.locationInWindow.x},
             {"y", e.locationInWindow.y}});
        // Only a left press in compact mode is taken over. trackPress returns when the press is
        // over, so the event is reported first and its outcome follows as a separate line.
        if (compact_ && e.type == EventType::leftMouseDown) {
            trackPress(e);
            return false;
        }
        return true;
    }

    // The capsule's press: a click, or a drag once the pointer has moved 4
    // points.
    void trackPress(const MouseEvent& down) {
        // Both points are compared in screen coordinates. Window coordinates would shift with the
        // window itself and falsify the distance.
        Point start = window_->convertPointToScreen(down.locationInWindow);
        int ticksBefore = ticks_;
        std::string outcome = "none";
        // Runs a nested event loop that ends when the handler sets stop. The time limit is the
        // largest double, so in practice only a release, a long enough move or a null event ends
        // it; a null event leaves the outcome at "none".
        window_->trackEvents(eventMask(EventType::leftMouseUp) | eventMask(EventType::leftMouseDragged),
                             std::numeric_limits<double>::max(), [&](const MouseEvent* e, bool& stop) {
                                 if (e == nullptr) {
                                     stop = true;
                                     return;
                                 }
                                 if (e->type == EventType::leftMouseUp) {
                                     outcome = "click";
                                     stop = true;
                                     return;
                                 }
                                 Point p = window_->convertPointToScreen(e->locationInWindow);
                                 // The straight distance counts, not each axis: a move by (2, 3)
                                 // is about 3.6 and still a possible click, while (3, 3) is about
                                 // 4.2 and becomes a drag.
                                 if (std::hypot(p.x - start.x, p.y - start.y) >= 4) {
                                     outcome = "drag";
                                     stop = true;
                                     // The drag is started with the original press, not with the
                                     // movement that crossed the threshold.
                                     window_->performWindowDrag(down);
                                 }
                             });
        // Reported after tracking has ended. A press held for half a second should show roughly 30
        // ticks; a count of 0 would mean that the nested loop starved the timer.
        say({{"event", outcome}, {"ticksDuring", ticks_ - ticksBefore}});
    }

    void listen() {
        GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
        input_ = g_io_add_watch(
            channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
            [](GIOChannel* ch, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<Probe*>(data);
                gchar* line = nullptr;
                gsize length = 0;
                // Reads one line each time the watch fires. Further lines already in the channel's
                // buffer make the watch fire again, so commands sent together are still handled
                // one by one and in order.
                GIOStatus status = g_io_channel_read_line(ch, &line, &length, nullptr, nullptr);
                if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                    // Cleared before terminate, because applicationWillTerminate removes any
                    // source still recorded here, and this one is already ending through its
                    // return value.
                    self->input_ = 0;
                    self->app_.terminate();
                    return G_SOURCE_REMOVE;
                }
                if (line != nullptr) {
                    std::string text(line, length);
                    g_free(line);
                    self->command(text);
                }
                return G_SOURCE_CONTINUE;
            },
            this);
        // The watch holds its own reference to the channel, so the local one can go; the channel
        // lives as long as the watch.
        g_io_channel_unref(channel);
    }

    // Needs a live window, so callers check window_ first. The two bare numbers under "pointer"
    // become a JSON array [x, y], as they are not key and value pairs.
    json state() const {
        return {{"visible", window_->isVisible()},
                {"key", window_->isKeyWindow()},
                {"windowNumber", window_->windowNumber()},
                {"canBecomeKey", window_->canBecomeKey()},
                {"ignoresMouseEvents", window_->ignoresMouseEvents()},
                {"frame", rectJson(window_->frame())},
                {"appActive", app_.isActive()},
                {"keyWindowNumber", app_.keyWindowNumber()},
                {"pointer", {pointer_->location().x, pointer_->location().y}},
                {"buttons", pointer_->pressedMouseButtons()},
                {"ticks", ticks_},
                {"os", app_.operatingSystemVersionString()},
                {"resources", app_.resourceFolder().string()}};
    }

    void command(const std::string& text) {
        // Parsing without exceptions yields a discarded value for bad input. That is not an
        // object, so malformed text and JSON of another kind both get the same error line and the
        // probe goes on.
        json c = json::parse(text, nullptr, false);
        if (!c.is_object() || !c.contains("op")) {
            say({{"error", "not a command"}});
            return;
        }
        std::string op = c.value("op", "");
        json reply = {{"op", op}};
        if (op == "show") {
            window_->orderFrontRegardless();
        } else if (op == "makeKey") {
            window_->makeKeyAndOrderFront();
        } else if (op == "hide") {
            window_->orderOut();
        } else if (op == "setFrame") {
            // The frame must be given as four numbers; unlike the value() calls in the other
            // branches, at() has no default to fall back on.
            auto f = c.at("frame");
            window_->setFrame(
                {f[0].get<double>(), f[1].get<double>(), f[2].get<double>(), f[3].get<double>()}, true);
        } else if (op == "canBecomeKey") {
            window_->setCanBecomeKey(c.value("value", false));
        } else if (op == "ignoreMouse") {
            window_->setIgnoresMouseEvents(c.value("value", false));
        } else if (op == "screens") {
            json list = json::array();
            for (const auto& s : screens_->screens()) {
                list.push_back({{"frame", rectJson(s.frame)},
                                {"visibleFrame", rectJson(s.visibleFrame)},
                                {"safeTop", s.safeAreaTopInset},
                                {"displayNumber", s.displayNumber},
                                {"name", s.localizedName}});
            }
            reply["screens"] = list;
        } else if (op == "image") {
            auto image = window_->compositedImage();
            if (image) {
                reply["width"] = image->width;
                reply["height"] = image->height;
                // Samples a point inside the content, at 40% of the width and 85% of the height:
                // pixel (88, 68) in an image of 220 by 80. The corner pixel gives a second alpha
                // to compare with it.
                reply["alphaAt"] =
                    image->pixel(static_cast<int>(image->width * 0.4), static_cast<int>(image->height * 0.85))
                        .alpha;
                reply["corner"] = image->pixel(0, 0).alpha;
            } else {
                reply["width"] = 0;
            }
        } else if (op == "globalMonitor") {
            EventMask mask = eventMask(EventType::leftMouseDown) | eventMask(EventType::rightMouseDown) |
                             eventMask(EventType::mouseMoved);
            auto sub = pointer_->addGlobalMonitor(mask, [](const MouseEvent& e) {
                say({{"event", "global"},
                     {"type", static_cast<int>(e.type)},
                     {"x", e.locationInWindow.x},
                     {"y", e.locationInWindow.y}});
            });
            reply["installed"] = static_cast<bool>(sub);
            // The subscription is kept even if none was installed; "installed" tells the driver
            // which it was. Monitors add up with each command and end together in closeWindow or
            // at termination.
            monitors_.push_back(std::move(sub));
        } else if (op == "localMonitor") {
            // All bits set, so the local monitor asks for every type of event, where the global
            // one names three.
            EventMask mask = ~EventMask{0};
            monitors_.push_back(pointer_->addLocalMonitor(mask, [](const MouseEvent& e) {
                say({{"event", "local"}, {"type", static_cast<int>(e.type)}});
                return true;
            }));
        } else if (op == "compact") {
            compact_ = c.value("value", true);
        } else if (op == "synthClick") {
            MouseEvent down;
            down.type = EventType::leftMouseDown;
            down.locationInWindow = {c.value("x", 0.0), c.value("y", 0.0)};
            down.windowNumber = window_->windowNumber();
            down.clickCount = 1;
            down.pressure = 1;
            down.eventNumber = 50;
            MouseEvent up = down;
            up.type = EventType::leftMouseUp;
            up.pressure = 0;
            up.eventNumber = 51;
            // The release is queued before the press is sent, because in compact mode sendEvent
            // does not return until tracking ends. The nested loop then finds the release waiting;
            // posted afterwards, it would come too late to end it.
            window_->postEvent(up);
            window_->sendEvent(down);
        } else if (op == "consumeEscape") {
            view_->setConsumeKeys(c.value("value", true));
            // Key presses go to the focused widget, so the content must have the focus before it
            // can consume or report them.
            gtk_widget_grab_focus(view_->widget());
        } else if (op == "closeWindow") {
            monitors_.clear();
            window_.reset();
        } else if (op == "activate") {
            app_.activateIgnoringOtherApps();
        } else if (op == "terminate") {
            app_.terminate();
        } else if (op == "reply") {
            // The asynchronous answer to a termination that --defer-terminate has put off.
            app_.replyToApplicationShouldTerminate(c.value("value", true));
        } else if (op != "state") {
            // "state" needs no branch of its own, since the state goes into every reply while
            // there is a window. An unknown op gets its error together with the state.
            reply["error"] = "unknown op";
        }
        // Nothing to report once the application has terminated.
        if (window_) reply["state"] = state();
        say(reply);
    }

    Options options_;
    GtkDesktopApplication& app_;
    LinuxRuntime& runtime_;
    std::unique_ptr<GdkPointer> pointer_;
    std::unique_ptr<GdkScreens> screens_;
    std::unique_ptr<GtkCapsuleWindow> window_;
    std::shared_ptr<DrawnView> view_;
    std::vector<Subscription> monitors_;
    Subscription screensChanged_;
    TimerId timer_ = 0;
    int ticks_ = 0;
    bool compact_ = false;
    guint input_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that needs a value is ignored when it comes last, and so are unknown
        // arguments. The increment inside skips the value, so it is not read as an option itself.
        if (arg == "--id" && i + 1 < argc)
            options.id = argv[++i];
        else if (arg == "--alpha" && i + 1 < argc)
            options.alpha = std::stod(argv[++i]);
        else if (arg == "--show")
            options.show = true;
        else if (arg == "--defer-terminate")
            options.deferTerminate = true;
    }
    LinuxRuntime runtime;
    GtkDesktopApplication app(options.id);
    // Declared after the runtime and the application, so this reference to the probe is released
    // before the objects it refers to are destroyed.
    auto probe = std::make_shared<Probe>(options, app, runtime);
    app.setDelegate(probe);
    int status = app.run();
    say({{"event", "exit"}, {"status", status}});
    return status;
}
