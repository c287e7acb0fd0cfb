// The capsule on a real X server, with and without a window manager: the
// controller on GTK, X11 and WebKitGTK with a page served by LocalWebServer,
// driven by real pointer and key events (XTest through xdotool).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Velmora/panel/floating_panel_controller.h"
#include "Velmora/platform/linux/desktop/gdk_pointer.h"
#include "Velmora/platform/linux/desktop/gdk_screens.h"
#include "Velmora/platform/linux/desktop/gtk_capsule_window.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/web/gtk_web_clipping_container.h"
#include "Velmora/platform/linux/web/webkit_view.h"
#include "Velmora/server/local_web_server.h"
#include "tests/support/fake_application.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/memory_defaults.h"
#include "tests/support/waits.h"

// Last: Xlib's macros (None, Status, Bool) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace velmora {
namespace {

using platform::Point;
using platform::Rect;

constexpr double screenHeight = 900;  // the session's display is 1440 x 900

void xdotool(const std::string& arguments) {
    const std::string command = "xdotool " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A global point as the X server's root coordinates.
std::string root(Point p) {
    return std::to_string(static_cast<int>(p.x)) + " " + std::to_string(static_cast<int>(screenHeight - p.y));
}

// The pointer moved there as a hand moves it: a device's move (XTest), which
// every client hears of as such, where `xdotool mousemove` would warp it.
void movePointer(Point global) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, static_cast<int>(global.x), static_cast<int>(screenHeight - global.y),
                         CurrentTime);
    XFlush(display);
}

// A plain window of our own that says when it is pressed.
struct PlainWindow {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    int presses = 0;

    explicit PlainWindow(Rect frame) {
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_widget_set_size_request(window, static_cast<int>(frame.width()),
                                    static_cast<int>(frame.height()));
        gtk_window_move(GTK_WINDOW(window), static_cast<int>(frame.minX()),
                        static_cast<int>(screenHeight - frame.maxY()));
        gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
        gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                             ++static_cast<PlainWindow*>(data)->presses;
                             return FALSE;
                         }),
                         this);
        gtk_widget_show_all(window);
    }
    ~PlainWindow() { gtk_widget_destroy(window); }
};

class PanelDesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside scripts/desktop-session";
    }

    void SetUp() override {
        server = std::make_unique<LocalWebServer>(TESTS_PANEL_PAGES, runtime.mainThread());
        std::optional<std::uint16_t> port;
        auto failure = server->start([&](std::uint16_t p) { port = p; });
        ASSERT_FALSE(failure) << *failure;
        ASSERT_TRUE(waitFor([&] { return port.has_value(); }));
        pageAddress = "http://127.0.0.1:" + std::to_string(*port) + "/index.html";
        controller = make();
        controller->show();
        ASSERT_TRUE(waitFor([&] { return page("ready") >= 1; })) << "the page never loaded";
        capsule = window().frame();
        // What the application's state publisher does every second tick: the
        // window gets no motion of its own while it lets the pointer through.
        tick = runtime.mainThread().every(2.0 / 60, [this] {
            for (auto* c : live) c->updateMousePassThrough();
        });
        // Park the pointer away from the capsule.
        movePointer({30, screenHeight - 450});
    }

    void TearDown() override {
        runtime.mainThread().cancel(tick);
        live.clear();
        controllers.clear();
        server.reset();
    }

    std::unique_ptr<FloatingPanelController> make() {
        auto window = std::make_unique<platform::GtkCapsuleWindow>(pointer);
        windows.push_back(window.get());
        std::string failure;
        std::shared_ptr<platform::WebKitView> web =
            platform::WebKitView::create(VELMORA_WEB_EXTENSION_DIR, failure);
        EXPECT_TRUE(web) << failure;
        web->addScriptMessageHandler("native", [this](const platform::ScriptMessage& m) {
            if (m.body.is_object()) actions.push_back(m.body.value("action", ""));
        });
        auto clipping = std::make_shared<platform::WebClippingContainer>();
        auto made = std::make_unique<FloatingPanelController>(
            PanelDesktop{runtime, application, screens, pointer, workspace}, std::move(window), clipping,
            std::make_shared<CompanionWebView>(web), store);
        web->load(pageAddress, 60);
        live.push_back(made.get());
        return made;
    }

    platform::GtkCapsuleWindow& window() { return *windows.front(); }

    bool waitFor(const std::function<bool()>& done, double seconds = 20) {
        return runtime.glibMainThread().runUntil(done, seconds * waits::scale());
    }
    // Runs the loop for a while, for things that must not happen.
    void settle(double seconds = 0.4) {
        runtime.glibMainThread().runUntil([] { return false; }, seconds);
    }
    int page(const std::string& action) const {
        int n = 0;
        for (const auto& a : actions) n += a == action;
        return n;
    }
    bool atRest() { return !controller->isAnimating(); }

    // The window gets no motion of its own while it lets the pointer
    // through: the pass-through follows the move that the global monitor
    // hears of.
    void moveTo(Point global) {
        movePointer(global);
        settle(0.2);
    }
    void clickAt(Point global, int button = 1) {
        moveTo(global);
        xdotool("click " + std::to_string(button));
    }
    // A press on the capsule that moves in steps, as a hand does, and is let
    // go. In the background: the press runs a loop of its own on our thread
    // until it is a click or a drag.
    // Presses, moves until the capsule has taken the press as a drag, moves
    // on until the window follows, then the rest of the way, and releases. A
    // busy machine can see the capsule or the window manager take the drag
    // only after a fixed script has finished, and then nothing moves the
    // window; a hand goes on moving until it does.
    void dragBy(Point from, int dx, int dy, int steps) {
        moveTo(from);
        const std::string step = "mousemove_relative -- " + std::to_string(dx) + " " + std::to_string(dy);
        std::string start = "xdotool mousedown 1";
        for (int i = 0; i < steps / 2; ++i) start += " sleep 0.03 " + step;
        start += " &";
        ASSERT_EQ(std::system(start.c_str()), 0) << start;
        waitFor([&] { return controller->isDragging(); }, 5);
        settle(0.2);
        const Rect before = window().frame();
        for (int i = 0; i < 100 && window().frame() == before; ++i) {
            xdotool(step);
            waitFor([&] { return window().frame() != before; }, 0.1);
        }
        for (int i = steps / 2; i < steps; ++i) {
            xdotool(step);
            settle(0.03);
        }
        settle(0.1);
        xdotool("mouseup 1");
    }
    void pressAt(Point global) {
        moveTo(global);
        xdotool("mousedown 1");
    }
    Point centre(Rect r) const { return {r.midX(), r.midY()}; }

    void expandByClick() {
        clickAt(centre(window().frame()));
        ASSERT_TRUE(waitFor([&] { return controller->expanded() && atRest(); }));
    }

    platform::LinuxRuntime runtime;
    platform::GdkPointer pointer{runtime.clock()};
    platform::GdkScreens screens;
    platform::FakeApplication application;
    platform::FakeWorkspace workspace;
    platform::MemoryDefaults store;
    std::unique_ptr<LocalWebServer> server;
    std::string pageAddress;
    std::vector<platform::GtkCapsuleWindow*> windows;
    std::vector<std::string> actions;
    std::unique_ptr<FloatingPanelController> controller;
    std::vector<std::unique_ptr<FloatingPanelController>> controllers;
    Rect capsule;
    std::vector<FloatingPanelController*> live;
    platform::TimerId tick = 0;
};

TEST_F(PanelDesktopTest, ClickExpandsInPlaceAndThePageSeesNoPress) {
    EXPECT_EQ(capsule.size, platform::Size(220, 80));
    EXPECT_FALSE(window().isKeyWindow());
    expandByClick();
    EXPECT_EQ(window().frame(), controller->rectangle(PanelGeometry::expandedSize));
    EXPECT_EQ(window().frame().maxY(), capsule.maxY());
    EXPECT_EQ(window().frame().midX(), capsule.midX());
    EXPECT_EQ(page("mousedown"), 0);
    EXPECT_TRUE(waitFor([&] { return window().isKeyWindow(); }));
    EXPECT_EQ(controller->motionMetrics().value("frames", 0.0) > 0, true);

    // Inside the expanded panel the page gets its presses.
    clickAt({720, 500});
    EXPECT_TRUE(waitFor([&] { return page("mousedown") == 1; }));
    EXPECT_TRUE(controller->expanded());
}

TEST_F(PanelDesktopTest, PressMovedTenPointsDragsAndTheNextClickStillWorks) {
    std::optional<platform::MouseEvent> press;
    auto watching = pointer.addLocalMonitor(platform::eventMask(platform::EventType::leftMouseDown),
                                            [&](const platform::MouseEvent& e) {
                                                press = e;
                                                return true;
                                            });
    dragBy(centre(capsule), 2, -1, 10);
    ASSERT_TRUE(
        waitFor([&] { return store.values.count("floatingAnchorX") != 0 && !controller->isDragging(); }));
    EXPECT_FALSE(controller->expanded());
    ASSERT_TRUE(store.values.count("floatingAnchorX"));
    ASSERT_TRUE(store.values.count("floatingAnchorTop"));
    EXPECT_TRUE(store.values.count("displayID"));
    // The window manager applies the last move of the drag in its own time.
    ASSERT_TRUE(waitFor([&] { return window().frame() != capsule; }));
    const Rect moved = window().frame();
    EXPECT_EQ(platform::doubleValue(store.values.at("floatingAnchorX")), moved.midX());
    EXPECT_EQ(page("mousedown"), 0);
    // The move was started with the press's own server time; a made-up
    // press has none.
    ASSERT_TRUE(press);
    EXPECT_NE(pointer.serverTime(*press), 0u);
    platform::MouseEvent madeUp = *press;
    madeUp.timestamp += 1;
    EXPECT_EQ(pointer.serverTime(madeUp), 0u);

    expandByClick();
    EXPECT_EQ(window().frame().maxY(), moved.maxY());
}

TEST_F(PanelDesktopTest, PressWhoseWindowLeavesTheScreenLeavesTheNextClickWorking) {
    // The window goes away under the press (as when another client takes the
    // pointer): the loop ends, and nothing stays stuck.
    runtime.mainThread().after(0.3, [&] { window().orderOut(); });
    pressAt(centre(capsule));
    ASSERT_TRUE(waitFor([&] { return !window().isVisible(); }));
    settle(0.3);
    EXPECT_FALSE(controller->trackingPress());
    xdotool("mouseup 1");
    controller->show();
    settle();
    expandByClick();

    // And hide() in the middle of a press.
    controller->setExpanded(false);
    ASSERT_TRUE(waitFor([&] { return atRest(); }));
    runtime.mainThread().after(0.3, [&] { controller->hide(); });
    pressAt(centre(window().frame()));
    ASSERT_TRUE(waitFor([&] { return !window().isVisible(); }));
    settle(0.3);
    EXPECT_FALSE(controller->trackingPress());
    xdotool("mouseup 1");
    controller->show();
    settle();
    expandByClick();
}

TEST_F(PanelDesktopTest, OutsideClicksThatCollapseAndThoseThatDoNot) {
    PlainWindow ours({100, 100, 200, 100});
    settle();
    struct Case {
        std::string name;
        std::string action;
        bool collapses;
    };
    const std::vector<Case> cases{
        {"middle", "mousemove 1300 800 click 2", false},
        {"wheel", "mousemove 1300 800 click 4", false},
        {"move", "mousemove 1300 800 mousemove_relative -- 5 5", false},
        {"ourOtherWindow", "mousemove " + root({200, 150}) + " click 1", false},
        {"left", "mousemove 1300 800 click 1", true},
        {"right", "mousemove 1300 800 click 3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!controller->expanded()) {
            expandByClick();
        }
        xdotool(c.action);
        if (c.collapses) {
            EXPECT_TRUE(waitFor([&] { return !controller->expanded(); }));
            EXPECT_TRUE(waitFor([&] { return atRest(); }));
            EXPECT_FALSE(window().isKeyWindow());
            EXPECT_TRUE(window().isVisible());
        } else {
            settle(0.5);
            EXPECT_TRUE(controller->expanded());
        }
    }
    // A window manager opens its desktop menu on a right click there.
    xdotool("key Escape");
}

TEST_F(PanelDesktopTest, EscapeCollapsesTheKeyPanel) {
    expandByClick();
    ASSERT_TRUE(waitFor([&] { return window().isKeyWindow(); }));
    xdotool("key Escape");
    EXPECT_TRUE(waitFor([&] { return !controller->expanded(); }));
    EXPECT_TRUE(waitFor([&] { return !window().isKeyWindow(); }));
    EXPECT_TRUE(window().isVisible());
}

TEST_F(PanelDesktopTest, SecondControllerOnTheSameStoreOpensAtTheSameFrame) {
    dragBy(centre(capsule), -3, 3, 6);
    ASSERT_TRUE(
        waitFor([&] { return store.values.count("floatingAnchorX") != 0 && !controller->isDragging(); }));
    auto second = make();
    live.pop_back();
    second->selectedDisplayID = controller->selectedDisplayID;
    second->reposition();
    EXPECT_EQ(windows.back()->frame(), window().frame());
    second->destroy();
}

// The screen's pixel at a point of the root window, as the X server shows it.
struct Pixel {
    int red = -1, green = -1, blue = -1;
};
Pixel screenPixel(int x, int y) {
    Pixel pixel;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (shot == nullptr) return pixel;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    pixel = {p[0], p[1], p[2]};
    g_object_unref(shot);
    return pixel;
}

TEST_F(PanelDesktopTest, WithoutACompositorTheCornersShowTheDesktop) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default())) << "the session runs no compositor";
    // A desktop background that neither the page nor an unpainted corner has.
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const Window rootWindow = DefaultRootWindow(display);
    XSetWindowBackground(display, rootWindow, 0x00c000);
    XClearWindow(display, rootWindow);
    XFlush(display);
    auto background = [](Pixel p) { return p.red == 0 && p.green == 0xc0 && p.blue == 0; };
    // The page's pill: a dark blue.
    auto page = [](Pixel p) { return p.blue >= 80 && p.green < 80 && p.red < 50; };
    auto check = [&](const char* state) {
        SCOPED_TRACE(state);
        const Rect frame = window().frame();
        const int left = static_cast<int>(frame.minX()), right = static_cast<int>(frame.maxX()) - 1;
        const int top = static_cast<int>(screenHeight - frame.maxY()),
                  bottom = static_cast<int>(screenHeight - frame.minY()) - 1;
        for (auto [x, y] : {std::pair{left, top}, {right, top}, {left, bottom}, {right, bottom}}) {
            Pixel p;
            EXPECT_TRUE(waitFor([&] { return background(p = screenPixel(x, y)); }))
                << "at " << x << ", " << y << ": " << p.red << " " << p.green << " " << p.blue;
        }
        Pixel p;
        EXPECT_TRUE(waitFor([&] { return page(p = screenPixel((left + right) / 2, (top + bottom) / 2)); }))
            << p.red << " " << p.green << " " << p.blue;
    };
    check("collapsed");
    expandByClick();
    check("expanded");
}

}  // namespace
}  // namespace velmora
