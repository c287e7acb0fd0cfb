/*
 * Builds the player's windows and keeps them and the sound output in step with transport_, which
 * holds the current track, the position and whether it plays. Playback actions from menus,
 * buttons, slider and list all end in command, which changes transport_ and then calls syncAudio
 * and refresh; a timer does the same when transport_ reports a change by itself. Sound is pulled
 * the other way: the audio output calls render, which counts its own frames and is set to a new
 * place by syncAudio. The widgets are made in activate, after the constructor has chosen the
 * starting track. Rows of the list, entries of library_ and the durations in transport_ share one
 * index and must stay in the same order.
 */
#include "music_app.h"

#include <atk/atk.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velmora::standin {
namespace {

constexpr const char* kSeparator = " \u2014 ";  // between artist and album, as Music shows them
constexpr int kArtworkSize = 48;
// The time labels show whole seconds, so at ten ticks a second a label changes about a tenth of a
// second late at worst.
constexpr guint kTickMs = 100;

// The class names here must match those that buildBand and showMiniPlayer add to their widgets; a
// name without a match simply has no effect.
constexpr const char* kStyle = R"css(
.band { background-color: #f7f7f8; border-bottom: 1px solid #d9d9dc; padding: 10px 14px; }
.lcd { background-color: #ececee; border: 1px solid #d4d4d8; border-radius: 6px; padding: 4px 14px; }
.lcd .title { font-weight: bold; }
.lcd .subtitle { color: #6e6e73; }
.lcd .time { color: #6e6e73; font-size: smaller; }
.lcd scale { padding-top: 0; padding-bottom: 0; }
.transport button { min-width: 44px; min-height: 30px; padding: 0 6px; }
.mini { padding: 8px; }
)css";

// Clock for transport_. A steady clock does not jump when the system time is set, so playback
// positions do not either. Its zero point is arbitrary, so just differences between two readings
// mean anything.
double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// transport_ is told about tracks by length alone, so entry i here has to be entry i of the
// library.
std::vector<double> durationsOf(const std::vector<Track>& tracks) {
    std::vector<double> d;
    for (const auto& t : tracks) d.push_back(t.duration);
    return d;
}

using Action = std::function<void()>;

// Connects a signal of the (widget, data) shape to a closure that lives as long as the connection.
void on(gpointer instance, const char* signal, Action action) {
    // The action moves to the heap and is deleted by the destroy notify when the connection ends.
    // This fits signals whose handler takes the widget and the data and returns nothing, such as
    // clicked or toggled; draw, delete-event, change-value and row-activated pass more arguments
    // and are connected directly.
    g_signal_connect_data(
        instance, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<Action*>(data))(); }),
        new Action(std::move(action)), [](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
        GConnectFlags(0));
}

// Returns the inner menu rather than the entry on the bar, because that is what addItem and
// addSeparator append to.
GtkWidget* addMenu(GtkWidget* bar, const char* title) {
    GtkWidget* top = gtk_menu_item_new_with_label(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

// A key of 0 means no shortcut. Callers keep the returned item when refresh has to relabel or
// disable it later.
GtkWidget* addItem(GtkWidget* menu, GtkAccelGroup* accel, const char* title, Action action, guint key = 0,
                   GdkModifierType mods = GdkModifierType(0)) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    // The shortcut raises the same activate signal as a click, so both run the one action
    // connected below.
    if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    on(item, "activate", std::move(action));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void addSeparator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// Null arguments and ATK_ROLE_INVALID leave that property as it was. This lets the LCD box get a
// description without a name, and lets refresh change just the name of the play button.
void describe(GtkWidget* widget, const char* name, const char* description = nullptr,
              AtkRole role = ATK_ROLE_INVALID) {
    AtkObject* a = gtk_widget_get_accessible(widget);
    if (name) atk_object_set_name(a, name);
    if (description) atk_object_set_description(a, description);
    if (role != ATK_ROLE_INVALID) atk_object_set_role(a, role);
}

// Splits 0xRRGGBB into its bytes and scales each to 0..1: 0xFF8000 gives red 1.0, green 128/255 or
// about 0.5, and blue 0.
void setRgb(cairo_t* cr, std::uint32_t rgb, double alpha = 1.0) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0,
                          alpha);
}

// Clips to a rounded square, paints the gradient, then draws the figure over it. Lengths are
// fractions of size, so the picture scales as a whole. The clip is still set on return and
// confines whatever else is drawn on the same context.
void drawArtwork(cairo_t* cr, double size, const Artwork& art) {
    const double r = size * 0.12;
    // Starts without a current point, so no line leads in from an earlier path. The four arcs run
    // clockwise from the upper right, and cairo joins them with the straight sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_clip(cr);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, size, size);
    cairo_pattern_add_color_stop_rgb(gradient, 0, ((art.background >> 16) & 0xFF) / 255.0,
                                     ((art.background >> 8) & 0xFF) / 255.0, (art.background & 0xFF) / 255.0);
    cairo_pattern_add_color_stop_rgb(gradient, 1, ((art.shade >> 16) & 0xFF) / 255.0,
                                     ((art.shade >> 8) & 0xFF) / 255.0, (art.shade & 0xFF) / 255.0);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    // The context took its own reference in cairo_set_source, so this drops just ours.
    cairo_pattern_destroy(gradient);

    const double c = size / 2;
    cairo_set_line_width(cr, size * 0.05);
    // The remainder lets figure numbers run on: 6 draws rings again, while 5 falls through to the
    // default branch, stripes.
    switch (art.figure % 6) {
        case 0:  // rings
            for (int i = 1; i <= 3; ++i) {
                // Opacity falls as the radius grows: 0.75, 0.5 and 0.25 at 0.12, 0.24 and 0.36 of
                // the size.
                setRgb(cr, art.accent, 1.0 - 0.25 * i);
                cairo_arc(cr, c, c, size * 0.12 * i, 0, 2 * M_PI);
                cairo_stroke(cr);
            }
            break;
        case 1:  // bars
            for (int i = 0; i < 5; ++i) {
                setRgb(cr, art.accent, 0.9);
                // (i * 3) % 5 runs 0, 3, 1, 4, 2, which gives uneven heights of 0.20, 0.56, 0.32,
                // 0.68 and 0.44 of the size. The bars stand on a common base at 0.85.
                const double h = size * (0.2 + 0.12 * ((i * 3) % 5));
                cairo_rectangle(cr, size * (0.15 + 0.15 * i), size * 0.85 - h, size * 0.09, h);
                cairo_fill(cr);
            }
            break;
        case 2:  // dots
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    // Dots on the same diagonal, where i + j is equal, share an opacity. It steps
                    // from 0.3 to 0.75 and then starts again.
                    setRgb(cr, art.accent, 0.3 + 0.15 * ((i + j) % 4));
                    cairo_arc(cr, size * (0.2 + 0.2 * i), size * (0.2 + 0.2 * j), size * 0.05, 0, 2 * M_PI);
                    cairo_fill(cr);
                }
            }
            break;
        case 3:  // wave
            setRgb(cr, art.accent, 0.9);
            cairo_move_to(cr, 0, c);
            // One point per pixel column, two full periods across the width. size is a double, so
            // x / size is not an integer division.
            for (int x = 0; x <= static_cast<int>(size); ++x) {
                cairo_line_to(cr, x, c + size * 0.18 * std::sin(x / size * 4 * M_PI));
            }
            cairo_stroke(cr);
            break;
        case 4:  // sun
            setRgb(cr, art.accent, 0.95);
            cairo_arc(cr, c, c * 0.9, size * 0.2, 0, 2 * M_PI);
            cairo_fill(cr);
            // The sun's lower edge lies at 0.45 + 0.2 = 0.65 of the size, so this band from 0.7
            // down stays clear of it.
            setRgb(cr, art.shade, 0.5);
            cairo_rectangle(cr, 0, size * 0.7, size, size * 0.3);
            cairo_fill(cr);
            break;
        default:  // stripes
            // Starts at -2 to cover the upper left as well: that stripe runs from x = -0.4 of the
            // size at the bottom to 0.6 at the top, and the clip cuts off what lies outside.
            for (int i = -2; i < 6; ++i) {
                setRgb(cr, art.accent, 0.6);
                cairo_move_to(cr, size * 0.2 * i, size);
                cairo_line_to(cr, size * 0.2 * i + size, 0);
                cairo_stroke(cr);
            }
            break;
    }
}

}  // namespace

// transport_ is built from the member library_, since the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so library_ has to be declared
// ahead of transport_.
MusicApp::MusicApp(GtkApplication* application, Options options, std::vector<Track> library)
    : application_(application),
      options_(std::move(options)),
      library_(std::move(library)),
      transport_(durationsOf(library_), monotonicSeconds) {
    // With an empty library the upper limit of the clamp would be 0, below its lower limit of 1,
    // which std::clamp does not allow; there would also be no track to select.
    if (!library_.empty()) {
        transport_.select(
            static_cast<std::size_t>(std::clamp(options_.track, 1, static_cast<int>(library_.size())) - 1));
        // Comes after select because the starting position is meant within the chosen track.
        if (options_.position > 0) transport_.seek(options_.position);
        if (options_.playing) transport_.play();
    }
    // Without sound audio_ stays null, and activate and syncAudio test for that. The output is
    // created here but started in activate, once it knows its track and position.
    if (options_.audio) {
        audio_ =
            std::make_unique<AudioOutput>([this](float* out, std::size_t frames) { render(out, frames); });
    }
}

MusicApp::~MusicApp() {
    // The timer callback holds a bare pointer to this object and would otherwise run on it after
    // its end.
    if (timer_) g_source_remove(timer_);
}

// Null when the library is empty. The pointer refers to an element of library_, and addTrack may
// move the elements, so do not keep it across a call to that.
const Track* MusicApp::current() const {
    return library_.empty() ? nullptr : &library_[transport_.index()];
}

// The first call builds the window, starts the timer and the sound; window_ then marks that as
// done, and later calls just bring the window to the front.
void MusicApp::activate() {
    if (window_) {
        gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
    // Applies to the whole screen, so the mini player is styled too. The screen keeps its own
    // reference, which allows the unref below.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    window_ = gtk_application_window_new(application_);
    gtk_window_set_title(GTK_WINDOW(window_), "Music");
    gtk_window_set_default_size(GTK_WINDOW(window_), 920, 560);
    gtk_window_set_icon_name(GTK_WINDOW(window_), "multimedia-audio-player");
    // Closing the main window ends the application even with the mini player open. TRUE stops GTK
    // from destroying the window itself as its default response.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer app) -> gboolean {
                         g_application_quit(G_APPLICATION(app));
                         return TRUE;
                     }),
                     application_);

    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), buildMenuBar(accel), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), buildBand(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), buildTrackList(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), column);
    g_object_unref(accel);

    // Must follow all three build calls, because refresh writes to the menu items, the band and
    // the rows of the list.
    refresh();
    if (!library_.empty()) {
        // The list's cursor starts on the track that is loaded, not on the first row.
        GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<int>(transport_.index()), -1);
        gtk_tree_view_set_cursor(GTK_TREE_VIEW(trackView_), path, nullptr, FALSE);
        gtk_tree_path_free(path);
    }
    // Asked for before the window is shown, so that it comes up minimised instead of appearing
    // first.
    if (options_.minimized) gtk_window_iconify(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    // Comes after the main window is shown, since the mini player is placed by that window's
    // position and size.
    if (options_.secondWindow) showMiniPlayer();

    // Keeps firing because tick returns G_SOURCE_CONTINUE; the id is kept for the destructor.
    timer_ = g_timeout_add(
        kTickMs, [](gpointer self) -> gboolean { return static_cast<MusicApp*>(self)->tick(); }, this);
    if (audio_) {
        // Sets track, frame and pause state before the output starts, so the first samples render
        // delivers are from the right place.
        syncAudio();
        audio_->start();
    }
}

// Runs before the band and the list exist. The actions may still name volumeScale_, trackView_ and
// listScroller_, as they read those members when the user triggers them, not while the menu is
// being built.
GtkWidget* MusicApp::buildMenuBar(GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    const auto ctrl = GDK_CONTROL_MASK;

    GtkWidget* file = addMenu(bar, "File");
    addItem(
        file, accel, "Open\u2026", [this] { openFiles(); }, GDK_KEY_o, ctrl);
    addSeparator(file);
    // Does the same as Quit, in line with the delete-event handler of the main window.
    addItem(
        file, accel, "Close Window", [this] { g_application_quit(G_APPLICATION(application_)); }, GDK_KEY_w,
        ctrl);
    addItem(
        file, accel, "Quit", [this] { g_application_quit(G_APPLICATION(application_)); }, GDK_KEY_q, ctrl);

    GtkWidget* edit = addMenu(bar, "Edit");
    addItem(
        edit, accel, "Copy", [this] { copyTrack(); }, GDK_KEY_c, ctrl);

    GtkWidget* view = addMenu(bar, "View");
    GtkWidget* showList = gtk_check_menu_item_new_with_label("Track List");
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(showList), TRUE);
    // Connected after the item is set active: that call raises toggled, and listScroller_ has not
    // been made yet.
    on(showList, "toggled", [this, showList] {
        gtk_widget_set_visible(listScroller_, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(showList)));
    });
    gtk_menu_shell_append(GTK_MENU_SHELL(view), showList);

    // The playback menu. Its first two items stay plain items: readers look
    // one level into them.
    GtkWidget* controls = addMenu(bar, options_.controlsTitle.c_str());
    playItem_ = addItem(
        controls, accel, "Play", [this] { command(Command::PlayPause); }, GDK_KEY_space);
    stopItem_ = addItem(
        controls, accel, "Stop", [this] { command(Command::Stop); }, GDK_KEY_period, ctrl);
    nextItem_ = addItem(
        controls, accel, "Next Track", [this] { command(Command::Next); }, GDK_KEY_Right, ctrl);
    // When the option leaves this item out, previousItem_ is not assigned, which is why refresh
    // tests it separately from the other items.
    if (options_.previousItem) {
        previousItem_ = addItem(
            controls, accel, "Previous Track", [this] { command(Command::Previous); }, GDK_KEY_Left, ctrl);
    }
    addSeparator(controls);
    addItem(
        controls, accel, "Go to Current Song",
        [this] {
            if (library_.empty()) return;
            GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<int>(transport_.index()), -1);
            // Moves the cursor without activating the row, so playback is not touched. The scroll
            // that follows moves the list no further than needed to show the row.
            gtk_tree_view_set_cursor(GTK_TREE_VIEW(trackView_), path, nullptr, FALSE);
            gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(trackView_), path, nullptr, FALSE, 0, 0);
            gtk_tree_path_free(path);
        },
        GDK_KEY_l, ctrl);
    addSeparator(controls);
    addItem(
        controls, accel, "Increase Volume",
        [this] { gtk_range_set_value(GTK_RANGE(volumeScale_), std::min(1.0, volume_ + 0.1)); }, GDK_KEY_Up,
        ctrl);
    addItem(
        controls, accel, "Decrease Volume",
        [this] { gtk_range_set_value(GTK_RANGE(volumeScale_), std::max(0.0, volume_ - 0.1)); }, GDK_KEY_Down,
        ctrl);

    GtkWidget* window = addMenu(bar, "Window");
    addItem(
        window, accel, "Minimize", [this] { gtk_window_iconify(GTK_WINDOW(window_)); }, GDK_KEY_m, ctrl);
    addItem(
        window, accel, "Mini Player", [this] { showMiniPlayer(); }, GDK_KEY_m,
        GdkModifierType(ctrl | GDK_SHIFT_MASK));

    GtkWidget* help = addMenu(bar, "Help");
    addItem(help, accel, "About Music", [this] {
        gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", "Music", "comments",
                              "A stand-in music player for developing and testing Velmora.", "logo-icon-name",
                              "multimedia-audio-player", nullptr);
    });
    return bar;
}

// Lays out, from left to right, the buttons, the artwork, the title and time display, and the
// volume. Texts and the slider range set here are placeholders until refresh fills them from the
// current track.
GtkWidget* MusicApp::buildBand() {
    GtkWidget* band = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_style_context_add_class(gtk_widget_get_style_context(band), "band");
    gtk_widget_set_size_request(band, -1, 88);

    GtkWidget* transport = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_style_context_add_class(gtk_widget_get_style_context(transport), "transport");
    gtk_widget_set_valign(transport, GTK_ALIGN_CENTER);
    // Returns the image along with the button because refresh swaps the play icon. The buttons
    // carry no text, so describe supplies the name that assistive tools read.
    auto button = [&](const char* icon, const char* name, Command cmd) {
        GtkWidget* b = gtk_button_new();
        GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_LARGE_TOOLBAR);
        gtk_container_add(GTK_CONTAINER(b), image);
        gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
        gtk_widget_set_can_focus(b, FALSE);
        describe(b, name);
        // Captures cmd by value: the click comes long after this function's locals are gone.
        on(b, "clicked", [this, cmd] { command(cmd); });
        gtk_box_pack_start(GTK_BOX(transport), b, FALSE, FALSE, 0);
        return std::pair{b, image};
    };
    previousButton_ = button("media-skip-backward-symbolic", "Previous", Command::Previous).first;
    std::tie(playButton_, playIcon_) = button("media-playback-start-symbolic", "Play", Command::PlayPause);
    nextButton_ = button("media-skip-forward-symbolic", "Next", Command::Next).first;
    gtk_box_pack_start(GTK_BOX(band), transport, FALSE, FALSE, 0);

    artwork_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(artwork_, kArtworkSize, kArtworkSize);
    gtk_widget_set_valign(artwork_, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(artwork_, GTK_ALIGN_CENTER);
    describe(artwork_, "Artwork", nullptr, ATK_ROLE_IMAGE);
    g_signal_connect(artwork_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer data) -> gboolean {
                         auto* self = static_cast<MusicApp*>(data);
                         // The shorter side is used, so the picture stays square if the area is
                         // given more room one way.
                         const double size =
                             std::min(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
                         if (const Track* t = self->current()) {
                             drawArtwork(cr, size, t->artwork);
                         } else {
                             cairo_set_source_rgb(cr, 0.85, 0.85, 0.87);
                             cairo_paint(cr);
                         }
                         return TRUE;
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(band), artwork_, FALSE, FALSE, 0);

    GtkWidget* lcd = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
    gtk_style_context_add_class(gtk_widget_get_style_context(lcd), "lcd");
    gtk_widget_set_valign(lcd, GTK_ALIGN_CENTER);
    describe(lcd, nullptr, "LCD section", ATK_ROLE_PANEL);
    titleLabel_ = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(titleLabel_), "title");
    subtitleLabel_ = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(subtitleLabel_), "subtitle");
    for (GtkWidget* l : {titleLabel_, subtitleLabel_}) {
        gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
        gtk_box_pack_start(GTK_BOX(lcd), l, FALSE, FALSE, 0);
    }
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    elapsedLabel_ = gtk_label_new("0:00");
    remainingLabel_ = gtk_label_new("-0:00");
    for (GtkWidget* l : {elapsedLabel_, remainingLabel_}) {
        gtk_style_context_add_class(gtk_widget_get_style_context(l), "time");
        // Six characters hold times up to -59:59, so the slider between the labels does not shift
        // as digits change.
        gtk_label_set_width_chars(GTK_LABEL(l), 6);
    }
    gtk_label_set_xalign(GTK_LABEL(elapsedLabel_), 1.0);
    gtk_label_set_xalign(GTK_LABEL(remainingLabel_), 0.0);
    // The range of 0 to 1 is replaced in refresh by the track's length, so the slider's value is
    // in seconds and can go to Seek as it is.
    progress_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 1);
    gtk_scale_set_draw_value(GTK_SCALE(progress_), FALSE);
    gtk_widget_set_can_focus(progress_, FALSE);
    describe(progress_, "Playback Position", "progress bar");
    // change-value is raised by the user's input, not by gtk_range_set_value. With value-changed,
    // each update from refreshTime would come back as a seek.
    g_signal_connect(progress_, "change-value",
                     G_CALLBACK(+[](GtkRange*, GtkScrollType, gdouble value, gpointer data) -> gboolean {
                         static_cast<MusicApp*>(data)->command(Command::Seek, value);
                         return TRUE;  // the display follows the player, not the pointer
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(row), elapsedLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), progress_, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), remainingLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(lcd), row, FALSE, FALSE, 0);
    gtk_widget_set_size_request(lcd, 420, -1);
    gtk_box_pack_start(GTK_BOX(band), lcd, TRUE, TRUE, 0);

    GtkWidget* volume = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_widget_set_valign(volume, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(volume),
                       gtk_image_new_from_icon_name("audio-volume-high-symbolic", GTK_ICON_SIZE_MENU), FALSE,
                       FALSE, 0);
    volumeScale_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 0.05);
    gtk_scale_set_draw_value(GTK_SCALE(volumeScale_), FALSE);
    // Set before the handler is connected, so volume_ is just read here; from then on the slider
    // is what changes it, and render takes its gain from it.
    gtk_range_set_value(GTK_RANGE(volumeScale_), volume_);
    gtk_widget_set_size_request(volumeScale_, 100, -1);
    gtk_widget_set_can_focus(volumeScale_, FALSE);
    describe(volumeScale_, "Volume", "volume");
    on(volumeScale_, "value-changed", [this] { volume_ = gtk_range_get_value(GTK_RANGE(volumeScale_)); });
    gtk_box_pack_start(GTK_BOX(volume), volumeScale_, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(band), volume, FALSE, FALSE, 0);
    return band;
}

// Store columns are icon name, number, title, artist, album and time. Rows are added in library
// order and the view is not sorted, so a row number is also a track index.
GtkWidget* MusicApp::buildTrackList() {
    trackStore_ = gtk_list_store_new(6, G_TYPE_STRING, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING,
                                     G_TYPE_STRING, G_TYPE_STRING);
    for (std::size_t i = 0; i < library_.size(); ++i) {
        const Track& t = library_[i];
        // Position -1 appends the row, and the last -1 ends the list of column and value pairs.
        // Column 0 stays empty until refresh marks the current track.
        gtk_list_store_insert_with_values(trackStore_, nullptr, -1, 0, "", 1, static_cast<int>(i + 1), 2,
                                          t.title.c_str(), 3, t.artist.c_str(), 4, t.album.c_str(), 5,
                                          formatTime(t.duration).c_str(), -1);
    }
    trackView_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(trackStore_));
    // The view holds its own reference, so trackStore_ remains usable for as long as the view
    // exists.
    g_object_unref(trackStore_);
    describe(trackView_, "Songs");
    GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(trackView_), -1, "", icon, "icon-name", 0,
                                                nullptr);
    const char* titles[] = {"#", "Title", "Artist", "Album", "Time"};
    for (int c = 0; c < 5; ++c) {
        GtkCellRenderer* text = gtk_cell_renderer_text_new();
        if (c == 1 || c == 2 || c == 3) g_object_set(text, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        // The icon takes store column 0, so heading c shows column c + 1: "#" reads 1 and "Time"
        // reads 5.
        GtkTreeViewColumn* column =
            gtk_tree_view_column_new_with_attributes(titles[c], text, "text", c + 1, nullptr);
        gtk_tree_view_column_set_expand(column, c == 1 || c == 2 || c == 3);
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(trackView_), column);
    }
    g_signal_connect(trackView_, "row-activated",
                     G_CALLBACK(+[](GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer data) {
                         const int* indices = gtk_tree_path_get_indices(path);
                         // The first index is the row in this flat list. It travels as command's
                         // double argument and is turned back into an index there.
                         if (indices) static_cast<MusicApp*>(data)->command(Command::Select, indices[0]);
                     }),
                     this);
    listScroller_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(listScroller_), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(listScroller_), trackView_);
    return listScroller_;
}

// Keeps to one mini player: while it is open, a further call presents it. Once it is closed, the
// next call builds a new one.
void MusicApp::showMiniPlayer() {
    if (miniWindow_) {
        gtk_window_present(GTK_WINDOW(miniWindow_));
        return;
    }
    miniWindow_ = gtk_application_window_new(application_);
    gtk_window_set_title(GTK_WINDOW(miniWindow_), "Mini Player");
    gtk_window_set_default_size(GTK_WINDOW(miniWindow_), 320, 64);
    gtk_window_set_transient_for(GTK_WINDOW(miniWindow_), GTK_WINDOW(window_));
    // Beside the main window rather than over it, where no window manager places it.
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    // With the main window at x = 100 and 920 wide, the mini player goes to 1036, leaving a gap of
    // 16 pixels.
    gtk_window_move(GTK_WINDOW(miniWindow_), x + width + 16, y);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(row), "mini");
    miniPlayButton_ = gtk_button_new_with_label("Play");
    on(miniPlayButton_, "clicked", [this] { command(Command::PlayPause); });
    miniTitle_ = gtk_label_new("");
    gtk_label_set_ellipsize(GTK_LABEL(miniTitle_), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(row), miniPlayButton_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), miniTitle_, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(miniWindow_), row);
    // refresh tests miniWindow_ alone before it uses the label and button, so the three pointers
    // have to be cleared together.
    g_signal_connect(miniWindow_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<MusicApp*>(data);
                         self->miniWindow_ = self->miniTitle_ = self->miniPlayButton_ = nullptr;
                     }),
                     this);
    // Fills in the new button and label, which so far hold placeholders.
    refresh();
    gtk_widget_show_all(miniWindow_);
}

// gtk_dialog_run spins its own main loop, so the timer goes on and the display keeps moving while
// the dialog is open.
void MusicApp::openFiles() {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Add to Library", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Audio files");
    gtk_file_filter_add_mime_type(filter, "audio/*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::string errors;
        // Files that load are added at once; failures are collected and shown in one message at
        // the end, so one bad file does not hold up the rest.
        for (GSList* f = files; f; f = f->next) {
            std::string error;
            if (auto track = loadAudioFile(static_cast<const char*>(f->data), error)) {
                addTrack(std::move(*track));
            } else {
                errors += error + "\n";
            }
        }
        g_slist_free_full(files, g_free);
        if (!errors.empty()) {
            GtkWidget* alert =
                gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                       GTK_BUTTONS_CLOSE, "Some files could not be added");
            // The text goes through "%s" because a percent sign in a file name would otherwise be
            // read as a format.
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", errors.c_str());
            gtk_dialog_run(GTK_DIALOG(alert));
            gtk_widget_destroy(alert);
        }
    }
    gtk_widget_destroy(dialog);
}

// Extends transport_, the list and library_ by one entry each, so that their indexes still match
// when refresh runs. The row number is size() + 1 because library_ has not grown yet.
void MusicApp::addTrack(Track track) {
    transport_.append(track.duration);
    gtk_list_store_insert_with_values(
        trackStore_, nullptr, -1, 0, "", 1, static_cast<int>(library_.size() + 1), 2, track.title.c_str(), 3,
        track.artist.c_str(), 4, track.album.c_str(), 5, formatTime(track.duration).c_str(), -1);
    // Comes after the other two steps, which still read the track's texts and duration; the move
    // empties it.
    library_.push_back(std::move(track));
    refresh();
}

// Copies the title, artist and album, joined by the separator, and does nothing when there is no
// track.
void MusicApp::copyTrack() {
    const Track* t = current();
    if (!t) return;
    const std::string text = t->title + kSeparator + t->artist + kSeparator + t->album;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
}

// argument is a position in seconds for Seek and a row index for Select; the other commands ignore
// it. With inertCommands set it returns before transport_ is touched, so nothing on screen changes
// in reply.
void MusicApp::command(Command which, double argument) {
    if (options_.inertCommands) return;
    switch (which) {
        case Command::PlayPause:
            // refresh also greys out the item and buttons, but this check holds for any route into
            // command.
            if (options_.playDisabled) return;
            transport_.togglePlayPause();
            break;
        case Command::Stop:
            transport_.stop();
            break;
        case Command::Next:
            transport_.next();
            break;
        case Command::Previous:
            transport_.previous();
            break;
        case Command::Seek:
            transport_.seek(argument);
            break;
        case Command::Select:
            transport_.select(static_cast<std::size_t>(argument));
            // With playDisabled, activating a row still selects the track but skips this start.
            if (!options_.playDisabled) transport_.play();
            break;
    }
    // Reached by each command that was carried out, even one that changed nothing; syncAudio
    // compares before it acts.
    syncAudio();
    refresh();
}

// A full refresh walks every row of the list, so it is kept for ticks on which transport_ reports
// a change. On the others just the slider and time labels are brought up to date.
bool MusicApp::tick() {
    if (transport_.tick()) {
        syncAudio();
        refresh();
    } else {
        refreshTime();
    }
    return G_SOURCE_CONTINUE;
}

// Compares transport_ with what the output was last given and passes on the differences. render
// does not ask transport_ for the position, so a jump reaches the sound through a changed
// generation here.
void MusicApp::syncAudio() {
    if (!audio_) return;
    if (transport_.generation() != audioGeneration_) {
        audioGeneration_ = transport_.generation();
        audioTrack_ = transport_.index();
        // Seconds become frames: 2.5 s gives frame 120000. The new frame is stored before flush,
        // so what is rendered afterwards starts from there.
        audioFrame_ = static_cast<std::int64_t>(transport_.position() * kSampleRate);
        audio_->flush();
        if (const Track* t = current()) audio_->setMediaName(t->title + kSeparator + t->artist);
    }
    // Checked apart from the generation, so a change of play state alone does not reset
    // audioFrame_.
    if (transport_.playing() != audioPlaying_) {
        audioPlaying_ = transport_.playing();
        audio_->setPaused(!audioPlaying_);
    }
}

// Called by the audio output whenever it wants samples; it has to fill frames * 2 floats, silent
// or not.
void MusicApp::render(float* out, std::size_t frames) {
    // The index test also covers an empty library. audioFrame_ is left alone here, so sound
    // resumes at the frame where it stopped.
    if (!audioPlaying_ || audioTrack_ >= library_.size()) {
        std::fill(out, out + frames * kChannels, 0.0f);
        return;
    }
    library_[audioTrack_].render(audioFrame_, frames, out);
    // May run past the end of the track, where the track's own render writes silence, until
    // syncAudio sets a new place.
    audioFrame_ += static_cast<std::int64_t>(frames);
    // The slider is linear in loudness, as a listener hears it.
    const auto gain = static_cast<float>(volume_ * volume_);
    // The slider at 0.5 gives a gain of 0.25. At full volume the samples stay as they are and the
    // loop is skipped.
    if (gain != 1.0f) {
        for (std::size_t i = 0; i < frames * kChannels; ++i) out[i] *= gain;
    }
}

// Rewrites everything shown from transport_ and the current track, so callers need not say what
// changed. The widgets are tested in groups, because menu, band and mini player are made at
// different times.
void MusicApp::refresh() {
    const Track* t = current();
    const bool playing = transport_.playing();
    const bool haveTrack = t != nullptr;
    const char* playTitle = playing ? "Pause" : "Play";
    if (playItem_) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(playItem_), playTitle);
        gtk_widget_set_sensitive(playItem_, haveTrack && !options_.playDisabled);
        // Stop is offered while playing and also when paused partway, but not when paused at the
        // very start.
        gtk_widget_set_sensitive(stopItem_, haveTrack && (playing || transport_.position() > 0));
        gtk_widget_set_sensitive(nextItem_, haveTrack);
        if (previousItem_) gtk_widget_set_sensitive(previousItem_, haveTrack);
    }
    if (playButton_) {
        gtk_image_set_from_icon_name(
            GTK_IMAGE(playIcon_), playing ? "media-playback-pause-symbolic" : "media-playback-start-symbolic",
            GTK_ICON_SIZE_LARGE_TOOLBAR);
        // The name follows the icon and says what a press will do, "Pause" while playing.
        describe(playButton_, playTitle);
        gtk_widget_set_sensitive(playButton_, haveTrack && !options_.playDisabled);
        gtk_widget_set_sensitive(nextButton_, haveTrack);
        gtk_widget_set_sensitive(previousButton_, haveTrack);
        gtk_label_set_text(GTK_LABEL(titleLabel_), haveTrack ? t->title.c_str() : "Music");
        gtk_label_set_text(GTK_LABEL(subtitleLabel_),
                           haveTrack ? (t->artist + kSeparator + t->album).c_str() : "No track selected");
        // The lower limit of a millisecond keeps the range from being empty for a track of length
        // 0.
        gtk_range_set_range(GTK_RANGE(progress_), 0, haveTrack ? std::max(t->duration, 1e-3) : 1.0);
        gtk_widget_queue_draw(artwork_);
        GtkTreeIter iter;
        int row = 0;
        for (gboolean ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(trackStore_), &iter); ok;
             ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(trackStore_), &iter), ++row) {
            // Other rows get an empty icon name, which also clears the mark from the track that
            // was current before.
            const bool here = haveTrack && static_cast<std::size_t>(row) == transport_.index();
            gtk_list_store_set(
                trackStore_, &iter, 0,
                here ? (playing ? "media-playback-start-symbolic" : "media-playback-pause-symbolic") : "",
                -1);
        }
    }
    if (miniWindow_) {
        gtk_button_set_label(GTK_BUTTON(miniPlayButton_), playTitle);
        gtk_widget_set_sensitive(miniPlayButton_, haveTrack && !options_.playDisabled);
        gtk_label_set_text(GTK_LABEL(miniTitle_),
                           haveTrack ? (t->title + kSeparator + t->artist).c_str() : "");
    }
    // Emptied so that refreshTime cannot take its early return and writes the labels again.
    shownTime_.clear();
    refreshTime();
}

void MusicApp::refreshTime() {
    // The slider stands for the whole band: until buildBand has made it, there are no labels to
    // write to.
    if (!progress_) return;
    const double position = transport_.position();
    const double remaining = std::max(0.0, transport_.duration() - position);
    std::string elapsed = formatTime(position);
    // Rounds the time left up, so 47.7 s shows as -0:48. Taking off a millionth first keeps a tiny
    // excess, such as 47.0000001, from being rounded up to 48.
    std::string left = formatTime(-std::ceil(remaining - 1e-6));
    // At the end the value passed above is zero, which formatTime would show without the minus
    // sign.
    if (remaining < 1e-6) left = "-0:00";
    gtk_range_set_value(GTK_RANGE(progress_), position);
    // The slider moves on each tick, but the labels are written just when their text differs,
    // about once a second during playback.
    if (elapsed + left == shownTime_) return;
    shownTime_ = elapsed + left;
    gtk_label_set_text(GTK_LABEL(elapsedLabel_), elapsed.c_str());
    gtk_label_set_text(GTK_LABEL(remainingLabel_), left.c_str());
    // Follows the same rule as in refresh; the two have to be changed together.
    if (stopItem_) gtk_widget_set_sensitive(stopItem_, current() && (transport_.playing() || position > 0));
}

}  // namespace velmora::standin
