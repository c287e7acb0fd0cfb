// The settings window on GTK against the real file store, driven with XTest
// input inside a private desktop session (with and without a window manager).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "Velmora/settings/settings_controller.h"
#include "Velmora/platform/linux/desktop/gdk_screens.h"
#include "Velmora/platform/linux/settings/gtk_settings_toolkit.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/storage/xdg_defaults.h"
#include "tests/support/waits.h"

// X11's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::GtkSettingsToolkit;
using platform::gtkWidget;

// Only the variable's presence counts, so an empty value also means yes. The answer picks the
// screenshot's file name.
bool underWindowManager() {
    return std::getenv("VELMORA_WINDOW_MANAGER") != nullptr;
}

// Everything one test needs around the controller. Members are destroyed in reverse order, so the
// runtime, declared first, outlives the rest.
struct Session {
    platform::LinuxRuntime runtime;
    fs::path folder;
    std::shared_ptr<platform::XdgDefaults> store;
    std::shared_ptr<AppPreferences> preferences;
    GtkSettingsToolkit toolkit;
    std::shared_ptr<platform::GdkScreens> screens = std::make_shared<platform::GdkScreens>();
    std::unique_ptr<SettingsController> controller;
    int changes = 0;

    // The process id and a counter name the folder, for example settings-window-4711-2 for the
    // second session of process 4711. Neither parallel runs nor two tests in one process share a
    // file, so each starts with nothing stored.
    Session() {
        static int count = 0;
        folder = fs::path(std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "/tmp") /
                 ("settings-window-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        store = platform::XdgDefaults::standard(
            folder.string(), runtime.makeQueue("velmora.defaults", platform::QualityOfService::utility));
        preferences = std::make_shared<AppPreferences>(store);
    }
    // The controller goes first, while the preferences and the toolkit it was built with still
    // exist. The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Session() {
        controller.reset();
        store.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // A step of its own, so that a test can store preferences before the controller exists, as the
    // wheel test does. The callback captures this session and counts each report of a change made
    // through the window.
    SettingsController& make() {
        controller = std::make_unique<SettingsController>(preferences, toolkit, screens, nullptr);
        controller->changed = [this] { ++changes; };
        return *controller;
    }

    // Runs the loop for `seconds`, unscaled: it paces input, it waits for nothing.
    void spin(double seconds) {
        runtime.glibMainThread().runUntil([] { return false; }, seconds);
    }
    // The limit is a deadline and not a pace, so it is scaled for slow builds. It ends as soon as
    // the condition holds, and the result tells whether it did.
    bool spinUntil(const std::function<bool()>& done, double seconds = 5) {
        return runtime.glibMainThread().runUntil(done, waits::scaled(seconds));
    }

    // Opens the window and waits until it is mapped, focused and settled.
    void openAndSettle() {
        // A failed ASSERT returns from this helper only; the test that called it carries on after
        // the recorded failure.
        controller->open();
        ASSERT_TRUE(spinUntil([&] { return controller->window().isKey(); }))
            << "the window never got the focus";
        spin(0.3);
    }

    // A file that does not exist yet reads as an empty object. Text that does not parse gives a
    // discarded value instead of an exception, and contains() is false on both.
    nlohmann::json file() {
        std::ifstream in(folder / (std::string(platform::XdgDefaults::standardDomain) + ".json"));
        if (!in) return nlohmann::json::object();
        return nlohmann::json::parse(in, nullptr, false);
    }
};

// Valid only while GDK runs on its X11 backend. The fake input goes out on GDK's own connection.
Display* xdisplay() {
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// The widget's point (x, y) on the root window.
GdkPoint onScreen(GtkWidget* widget, int x, int y) {
    // First into the window's coordinates, then onto the root by adding the window's origin: a
    // point at (30, 40) in a window at (100, 200) becomes (130, 240). The window must be realized,
    // or it has no GDK window to ask.
    auto* toplevel = gtk_widget_get_toplevel(widget);
    int wx = 0, wy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(widget, toplevel, x, y, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
    return {ox + wx, oy + wy};
}

// The widget must have been laid out, since the centre comes from its allocated size.
GdkPoint centreOf(GtkWidget* widget) {
    return onScreen(widget, gtk_widget_get_allocated_width(widget) / 2,
                    gtk_widget_get_allocated_height(widget) / 2);
}

// Takes root coordinates; -1 stands for the screen the pointer is on. Xlib buffers requests, so
// without the flush the motion could stay unsent while the test waits for its effect.
void moveTo(GdkPoint p) {
    XTestFakeMotionEvent(xdisplay(), -1, p.x, p.y, CurrentTime);
    XFlush(xdisplay());
}

// Acts wherever the pointer is, so moveTo comes first. Button 1 is the left one, and button 5 is
// one wheel notch down.
void button(unsigned number, bool down) {
    XTestFakeButtonEvent(xdisplay(), number, down ? True : False, CurrentTime);
    XFlush(xdisplay());
}

TEST(SettingsWindow, OpenCloseOpenKeepsTheWidgetsAndShowsFreshValues) {
    Session s;
    auto& c = s.make();
    EXPECT_FALSE(c.window().isVisible());
    // Both pointers are kept to show after the second opening that the same widgets are still in
    // use, not rebuilt ones.
    auto* slider = gtkWidget(c.slider(1));
    auto* window = gtkWidget(c.window());
    ASSERT_NE(slider, nullptr);

    s.openAndSettle();
    EXPECT_TRUE(c.window().isVisible());
    EXPECT_EQ(c.value(1).text(), "85%");
    // The session's one screen follows "Main display".
    auto screens = s.screens->screens();
    ASSERT_EQ(screens.size(), 1u);
    ASSERT_EQ(c.displayPopup().itemCount(), 2u);
    EXPECT_EQ(c.displayPopup().item(1).tag, screens[0].displayNumber);
    EXPECT_FALSE(c.displayPopup().item(1).title.empty());

    // The title bar's close button: the window hides and stays.
    gtk_window_close(GTK_WINDOW(window));
    ASSERT_TRUE(s.spinUntil([&] { return !c.window().isVisible(); }));

    // Changed while the window is hidden and past the controller, so the next opening has to read
    // them afresh.
    s.preferences->set("intensity", 0.4);
    s.preferences->set("baseMotion", true);
    s.openAndSettle();
    EXPECT_EQ(gtkWidget(c.slider(1)), slider);
    EXPECT_EQ(gtkWidget(c.window()), window);
    EXPECT_DOUBLE_EQ(gtk_range_get_value(GTK_RANGE(slider)), 0.4);
    EXPECT_EQ(c.value(1).text(), "40%");
    EXPECT_TRUE(c.base().isOn());
    EXPECT_TRUE(c.window().isKey());

    // Opening and refreshing set every control from code: nothing is written
    // back and the shell hears nothing.
    s.spin(0.4);
    // The two sets above went straight to the preferences, so they do not count here. Any count
    // would come from a control reporting a value that code had given it.
    EXPECT_EQ(s.changes, 0);
    EXPECT_EQ(s.store->status().fileWrites, 1u) << "only the two sets above, saved together";
    // These keys were never set. If opening wrote the shown defaults back, they would now be in
    // the store.
    EXPECT_FALSE(s.store->objectForKey("shape"));
    EXPECT_FALSE(s.store->objectForKey("sensitivity"));
    EXPECT_FALSE(s.store->objectForKey("displayID"));
}

TEST(SettingsWindow, ADragWritesAtItsRateAndTheFileKeepsTheLastValue) {
    Session s;
    auto& c = s.make();
    s.openAndSettle();
    auto* slider = gtkWidget(c.slider(4));
    int start = 0, end = 0;
    // Start and end are the knob's two edges along the slider, so their middle is a point that
    // grabs the knob itself and not the trough beside it.
    gtk_range_get_slider_range(GTK_RANGE(slider), &start, &end);
    int y = gtk_widget_get_allocated_height(slider) / 2;
    GdkPoint from = onScreen(slider, (start + end) / 2, y);
    int width = gtk_widget_get_allocated_width(slider);

    // Counts the motions that reach the slider, which can be fewer than those sent. The handler
    // returns FALSE so that the event goes on to the slider's own handling and the drag still
    // works.
    int motions = 0;
    auto counter =
        g_signal_connect(slider, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) {
                             ++*static_cast<int*>(n);
                             return FALSE;
                         }),
                         &motions);
    moveTo(from);
    s.spin(0.05);
    button(1, true);
    s.spin(0.05);
    constexpr int kSteps = 120;  // two seconds at sixty motions a second
    for (int i = 1; i <= kSteps; ++i) {
        // Each position is worked out from the starting point, so rounding never adds up. With a
        // width of 200 the path is 150 pixels: step 1 moves 150 / 120 = 1 pixel, step 4 reaches 5,
        // and step 120 reaches 150.
        moveTo({from.x + i * (width * 3 / 4) / kSteps, from.y});
        s.spin(1.0 / 60);
    }
    button(1, false);
    s.spin(0.1);
    // The handler writes to a local that is destroyed before the session and its slider, so it has
    // to be disconnected first.
    g_signal_handler_disconnect(slider, counter);

    double value = c.slider(4).value();
    EXPECT_GT(value, 0.5);
    // One write for every motion the slider sees. GTK merges the motions
    // that arrive within one frame, so a slow (sanitized) build sees fewer of
    // the ones sent, but never fewer writes than motions it saw.
    EXPECT_GE(motions, kSteps / 4);
    // With 100 motions seen, 88 to 101 changes pass: 100 * 9 / 10 - 2 at the low end, and one
    // extra at the high end.
    EXPECT_GE(s.changes, motions * 9 / 10 - 2) << "a write for every motion of the knob";
    EXPECT_LE(s.changes, motions + 1);
    EXPECT_EQ(s.preferences->capsuleOpacity(), value) << "the stored value is the knob's, not rounded";
    EXPECT_EQ(c.value(4).text(), SettingsController::readout(4, value));
    EXPECT_FALSE(s.store->objectForKey("sensitivity"));

    // Saves are delayed and combined, so the last value is forced out before the file is read.
    ASSERT_TRUE(s.store->flush());
    auto file = s.file();
    ASSERT_TRUE(file.contains("capsuleOpacity"));
    EXPECT_EQ(file.find("capsuleOpacity")->get<double>(), value);
    // For 100 changes there must be fewer than 25 file writes.
    EXPECT_LT(s.store->status().fileWrites, static_cast<std::uint64_t>(s.changes) / 4)
        << "the writes of a drag are saved together";
}

TEST(SettingsWindow, AWheelScrollsTheWindowAndChangesNoValue) {
    Session s;
    // Stored before the controller is made, so the controls start from known values that a stray
    // wheel step would visibly change.
    s.preferences->set("shape", 1);
    s.preferences->set("sensitivity", 3.0);
    auto& c = s.make();
    s.openAndSettle();
    auto* scrolled = gtkWidget(*c.window().content());
    auto* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));

    // A popup and a slider, two kinds of control that could take the wheel for themselves when the
    // pointer rests on them.
    for (auto* target : {gtkWidget(c.shapePopup()), gtkWidget(c.slider(0))}) {
        // Back to the top for each target, so any offset found below comes from this round's
        // notches alone.
        gtk_adjustment_set_value(adjustment, 0);
        s.spin(0.1);
        moveTo(centreOf(target));
        s.spin(0.1);
        for (int i = 0; i < 3; ++i) {
            // X reports a wheel notch as a press and a release of button 5, so this loop turns the
            // wheel three notches down.
            button(5, true);
            button(5, false);
            s.spin(0.05);
        }
        s.spin(0.2);
        // When the content fits the page there is nothing to scroll, and only the unchanged values
        // are checked.
        if (gtk_adjustment_get_upper(adjustment) > gtk_adjustment_get_page_size(adjustment)) {
            EXPECT_GT(gtk_adjustment_get_value(adjustment), 0) << "the window scrolled";
        }
    }
    EXPECT_EQ(s.preferences->shape(), 1);
    EXPECT_EQ(c.shapePopup().selectedTag(), std::optional<std::int64_t>(1));
    EXPECT_EQ(s.preferences->sensitivity(), 3.0);
    EXPECT_EQ(c.slider(0).value(), 3.0);
    EXPECT_EQ(s.changes, 0);
}

// Where the widget lies in the window's content, in the window's pixels.
GdkRectangle inWindow(GtkWidget* widget) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
    return {x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

TEST(SettingsWindow, OpensAtTheSizeOfItsContentAndCanBeResized) {
    Session s;
    auto& c = s.make();
    s.openAndSettle();
    auto* window = gtkWidget(c.window());
    auto* scrolled = gtkWidget(*c.window().content());
    auto* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    EXPECT_LE(gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment), 1)
        << "nothing to scroll to at the size it opens with";

    int width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    EXPECT_LE(height, area.height);
    EXPECT_LE(width, area.width);
    int controls = 0;
    for (auto* view : c.window().allViews()) {
        auto* widget = gtkWidget(*view);
        if (!widget || view->kind() == platform::ControlKind::stack) continue;
        // An empty line for a problem that is not there takes no room.
        if (view == &c.problem()) continue;
        auto box = inWindow(widget);
        SCOPED_TRACE(std::string(platform::toString(view->kind())) + " at " + std::to_string(box.x) + "," +
                     std::to_string(box.y) + " " + std::to_string(box.width) + "x" + std::to_string(box.height));
        EXPECT_GT(box.width, 1);
        EXPECT_GT(box.height, 1);
        EXPECT_GE(box.x, 0);
        EXPECT_GE(box.y, 0);
        EXPECT_LE(box.x + box.width, width) << "within the window's width";
        EXPECT_LE(box.y + box.height, height) << "within the window's height";
        ++controls;
    }
    EXPECT_GE(controls, 25);

    // Made lower, the document scrolls; made larger, it follows.
    EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(window)));
    gtk_window_resize(GTK_WINDOW(window), width, 400);
    ASSERT_TRUE(s.spinUntil([&] { return gtk_widget_get_allocated_height(window) == 400; }))
        << "the window became " << gtk_widget_get_allocated_height(window) << " high";
    s.spin(0.2);
    EXPECT_GT(gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment), 100);
    gtk_window_resize(GTK_WINDOW(window), width + 120, height + 40);
    EXPECT_TRUE(s.spinUntil([&] { return gtk_widget_get_allocated_width(window) == width + 120; }));

    // Closed and opened again, it keeps the size the user gave it.
    c.window().close();
    ASSERT_TRUE(s.spinUntil([&] { return !c.window().isVisible(); }));
    s.openAndSettle();
    int again = 0;
    gtk_window_get_size(GTK_WINDOW(window), &again, nullptr);
    EXPECT_EQ(again, width + 120);
}

// The X window that holds `window` among the root's children: its window
// manager's frame, or the window itself without one.
::Window topOf(GdkWindow* window) {
    ::Window xid = gdk_x11_window_get_xid(window), root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    for (;;) {
        XQueryTree(xdisplay(), xid, &root, &parent, &children, &count);
        if (children) XFree(children);
        if (parent == root || parent == 0) return xid;
        xid = parent;
    }
}

// How far up the stacking order, bottom first.
int stackingIndex(::Window top) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(xdisplay(), DefaultRootWindow(xdisplay()), &root, &parent, &children, &count);
    int index = -1;
    for (unsigned i = 0; i < count; ++i)
        if (children[i] == top) index = static_cast<int>(i);
    if (children) XFree(children);
    return index;
}

// The capsule's expanded panel floats above ordinary windows, as the capsule
// window sets itself up; the settings window opened from it stays above it,
// even when the panel is raised again.
TEST(SettingsWindow, StaysAboveTheExpandedPanel) {
    Session s;
    auto* capsule = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(capsule), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(capsule), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(GTK_WINDOW(capsule), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(capsule), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(capsule), 560, 660);
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    gtk_window_move(GTK_WINDOW(capsule), area.x + (area.width - 560) / 2, area.y + 20);
    gtk_widget_show(capsule);
    ASSERT_TRUE(s.spinUntil([&] { return gtk_widget_get_mapped(capsule); }));
    s.spin(0.3);

    auto& c = s.make();
    s.openAndSettle();
    auto* window = gtkWidget(c.window());
    auto above = [&] {
        return stackingIndex(topOf(gtk_widget_get_window(window))) >
               stackingIndex(topOf(gtk_widget_get_window(capsule)));
    };
    EXPECT_TRUE(above()) << "opened above the panel";
    if (underWindowManager()) {
        // A click on the panel raises it; the window manager keeps ours above.
        gdk_window_raise(gtk_widget_get_window(capsule));
        s.spin(0.5);
        EXPECT_TRUE(above()) << "still above once the panel is raised";
    }
    c.window().close();
    gtk_widget_destroy(capsule);
}

// Channels from 0 to 255, with the colours already multiplied by alpha, as cairo stores them.
struct Pixel {
    int r, g, b, a;
};

// ARGB32 keeps a pixel in one native-endian word with alpha in the top byte: 0x80402010 gives a
// 128, r 64, g 32, b 16. Nothing checks the bounds, so the point must lie inside the surface.
Pixel at(cairo_surface_t* surface, int x, int y) {
    auto* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    auto word = *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4);
    return {int(word >> 16 & 255), int(word >> 8 & 255), int(word & 255), int(word >> 24)};
}

// The brightest red level around (x, y): a thin line covers no pixel whole.
int brightest(cairo_surface_t* surface, int x, int y) {
    int best = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) best = std::max(best, at(surface, x + dx, y + dy).r);
    }
    return best;
}

// Draws the widget into a surface of its own that starts fully transparent, so alpha 0 later means
// that nothing was drawn there. The flush is needed before the pixels are read directly. The
// caller destroys the surface.
cairo_surface_t* render(GtkWidget* widget) {
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(widget),
                                               gtk_widget_get_allocated_height(widget));
    auto* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

TEST(SettingsWindow, TheCheckBoxDrawsOnlyItsBoxTickAndTitle) {
    Session s;
    s.preferences->set("baseMotion", true);
    auto& c = s.make();
    s.openAndSettle();
    auto* on = gtkWidget(c.base());
    auto* off = gtkWidget(c.paused());
    int h = gtk_widget_get_allocated_height(on);
    // The box is 14 pixels high and centred in the row: a row of 24 puts its top at 5, and the rim
    // is then sampled at y = 12.
    int top = (h - 14) / 2;

    auto* surface = render(on);
    // The rim: white at 65 %, opaque; inside the box black; the tick's low
    // point white; left of the box and between box and title nothing.
    auto rim = at(surface, 1, top + 7);
    // 65 % of 255 is about 166; the tolerance leaves room for smoothed edges.
    EXPECT_NEAR(rim.r, 166, 20);
    EXPECT_EQ(rim.r, rim.g);
    EXPECT_GT(rim.a, 200);
    auto inside = at(surface, 4, top + 4);
    EXPECT_LT(inside.r, 10);
    EXPECT_EQ(inside.a, 255);
    EXPECT_GT(brightest(surface, 7, top + 11), 200);
    EXPECT_EQ(at(surface, 18, h / 2).a, 0);
    int titlePixels = 0;
    for (int x = 22; x < gtk_widget_get_allocated_width(on); ++x) {
        // Counts only pixels that are both mostly covered and bright, so the faint edges of the
        // letters do not add to the sum.
        for (int y = 0; y < h; ++y) titlePixels += at(surface, x, y).a > 128 && at(surface, x, y).r > 200;
    }
    EXPECT_GT(titlePixels, 30) << "the title is drawn in white";
    cairo_surface_destroy(surface);

    surface = render(off);
    // The sample point was worked out from the checked box, so both rows have to be equally high.
    EXPECT_LT(brightest(surface, 7, top + 11), 10) << "no tick while off";
    cairo_surface_destroy(surface);

    c.paused().setEnabled(false);
    surface = render(off);
    // Premultiplied: the faint rim is darker than the enabled one.
    EXPECT_LT(at(surface, 1, top + 7).r, rim.r * 6 / 10) << "a disabled rim is faint";
    cairo_surface_destroy(surface);
}

// The open window as the user sees it, for the README; also checks that it
// reads as the expanded panel does: a dark tinted surface, light text and
// the accent.
TEST(SettingsWindow, Screenshot) {
    Session s;
    auto& c = s.make();
    s.openAndSettle();
    s.spin(0.3);
    auto* gdk = gtk_widget_get_window(gtkWidget(c.window()));
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    auto* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), frame.x, frame.y, frame.width,
                                            frame.height);
    ASSERT_NE(shot, nullptr);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(gtkWidget(c.window())), &width, &height);
    EXPECT_GE(gdk_pixbuf_get_width(shot), width);
    EXPECT_GE(gdk_pixbuf_get_height(shot), height);

    int x0 = 0, y0 = 0;
    gdk_window_get_origin(gdk, &x0, &y0);
    x0 -= frame.x;
    y0 -= frame.y;
    auto* pixels = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    int dark = 0, light = 0, accent = 0, total = 0;
    for (int y = y0; y < y0 + height && y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = x0; x < x0 + width && x < gdk_pixbuf_get_width(shot); ++x) {
            auto* p = pixels + y * stride + x * channels;
            int level = (p[0] + p[1] + p[2]) / 3;
            dark += level < 40 && p[2] >= p[0];
            light += level > 200;
            accent += p[2] > 200 && p[2] - p[0] > 60;
            ++total;
        }
    }
    EXPECT_GT(dark, total * 6 / 10) << "the panel's dark, blue-tinted surface";
    EXPECT_GT(light, total / 200) << "with light text";
    EXPECT_GT(accent, 5 * 100) << "the panel's accent on the five sliders";

    auto folder = fs::path(VELMORA_ARTIFACTS);
    fs::create_directories(folder);
    auto name = folder / (underWindowManager() ? "settings-openbox.png" : "settings.png");
    EXPECT_TRUE(gdk_pixbuf_save(shot, name.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
}

}  // namespace
}  // namespace velmora

// GTK has to be initialised before any test creates a widget or asks for the default display. It
// takes its own options out of argv before GoogleTest reads the rest.
int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
