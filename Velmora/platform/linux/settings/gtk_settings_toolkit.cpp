/*
 * Builds the settings window out of GTK widgets behind toolkit-neutral control interfaces. The
 * toolkit installs the style once and then makes controls; the stack, the scroll view and the
 * window reach the widget inside another control through gtkWidget. User input arrives as GTK
 * signals and leaves through the control's action callback, while values set by the program go
 * through quietly and do not call it. The document's height is added up from the stack's children,
 * so it is known before GTK has laid anything out. Content sizes take effect only until show is
 * first called.
 */
#include "Velmora/platform/linux/settings/gtk_settings_toolkit.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <optional>

namespace velmora::platform {

namespace {

// The expanded panel's look: its dark surface under a faint glow of the
// accent, its inks, type and pill buttons, and sliders whose knob and filled
// part are the accent. The accent is the panel's own before any artwork
// tints it. Everything is scoped to the window's class so no other window of
// the process changes.
constexpr const char* kCss = R"css(
window.velmora-settings {
  background-color: rgb(11, 12, 16);
  background-image: radial-gradient(ellipse at 50% 0%, rgba(157, 180, 255, 0.10), rgba(157, 180, 255, 0) 70%);
  color: rgba(240, 242, 247, 0.94);
  font-family: Cantarell, "Noto Sans", "DejaVu Sans", sans-serif;
  font-size: 13px;
}
window.velmora-settings scrolledwindow,
window.velmora-settings viewport { background: none; border: none; }
window.velmora-settings label { color: rgba(240, 242, 247, 0.94); }
window.velmora-settings label.dim-label { color: rgba(226, 230, 240, 0.58); opacity: 1; }
window.velmora-settings button {
  background-image: none;
  background-color: rgba(255, 255, 255, 0.055);
  border: none;
  border-radius: 15px;
  box-shadow: inset 0 0 0 1px rgba(255, 255, 255, 0.07);
  color: rgba(240, 242, 247, 0.94);
  text-shadow: none;
  -gtk-icon-shadow: none;
  min-height: 30px;
  padding: 0 13px;
  outline-color: rgba(157, 180, 255, 0.8);
}
window.velmora-settings button label { font-size: 12px; }
window.velmora-settings button:hover { background-color: rgba(255, 255, 255, 0.1); }
window.velmora-settings button:active { background-color: rgba(157, 180, 255, 0.2);
  box-shadow: inset 0 0 0 1px rgba(157, 180, 255, 0.4); }
window.velmora-settings combobox button {
  border-radius: 9px;
  background-color: rgba(255, 255, 255, 0.04);
  padding: 0 10px;
}
window.velmora-settings combobox button:hover { background-color: rgba(255, 255, 255, 0.09); }
window.velmora-settings combobox arrow { color: rgba(226, 230, 240, 0.58); }
window.velmora-settings scale trough {
  background-image: none;
  background-color: rgba(255, 255, 255, 0.12);
  border: none;
  min-height: 3px;
  border-radius: 2px;
}
window.velmora-settings scale highlight {
  background-image: none;
  background-color: rgba(157, 180, 255, 0.75);
  border: none;
  border-radius: 2px;
}
window.velmora-settings scale slider {
  background-image: none;
  background-color: rgb(157, 180, 255);
  border: none;
  border-radius: 50%;
  min-width: 14px;
  min-height: 14px;
  margin: -6px;
  box-shadow: 0 0 0 4px rgba(157, 180, 255, 0.16);
}
window.velmora-settings scale slider:hover { box-shadow: 0 0 0 5px rgba(157, 180, 255, 0.22); }
)css";

// Does its work once per process, however many toolkits are made. The flag is a plain bool without
// a lock, so the call belongs on the thread that uses GTK.
void installStyle() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    if (auto* settings = gtk_settings_get_default()) {
        // Adwaita is built into GTK, so its dark variant exists whatever
        // theme the desktop has installed.
        g_object_set(settings, "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    auto* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kCss, -1, nullptr);
    if (auto* screen = gdk_screen_get_default()) {
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // The screen holds its own reference to the provider, so the style outlives this one.
    g_object_unref(provider);
}

// A wheel over a value control would change the value under a user who only
// meant to scroll the window. Stopping the control's own handler and
// answering "not handled" passes the event on to the scrolled window.
gboolean passScrollOn(GtkWidget* widget, GdkEvent*, gpointer) {
    g_signal_stop_emission_by_name(widget, "scroll-event");
    return FALSE;
}

// GTK runs the widget's own scroll handler last, so the one connected here comes first and can
// stop it. Smooth scrolling is delivered under a mask of its own, hence both masks.
void disableWheel(GtkWidget* widget) {
    gtk_widget_add_events(widget, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(widget, "scroll-event", G_CALLBACK(passScrollOn), nullptr);
}

// The way back from a toolkit-neutral control to its GTK widget. It is a second base beside the
// interface, so gtkWidget finds it with a dynamic_cast and gets null for a control that lacks it.
// The pointer is borrowed; the control keeps the reference.
class GtkBacked {
public:
    virtual ~GtkBacked() = default;
    virtual GtkWidget* widget() const = 0;
};

// Holds one reference to the widget for as long as the control lives, and
// keeps the widget's signals from reaching a control that is gone.
template <class Base, ControlKind Kind>
class GtkControl : public Base, public GtkBacked {
public:
    // Shown from the start: GTK measures hidden widgets as empty, and the
    // document's height is measured before the window first appears.
    GtkControl(GtkWidget* widget, std::int64_t tag) : widget_(widget), tag_(tag) {
        // A new widget carries a floating reference. Sinking it makes it ours, so the widget
        // survives being taken out of a container, which drops only the container's own reference.
        g_object_ref_sink(widget_);
        gtk_widget_show(widget_);
    }
    ~GtkControl() override {
        // Matches handlers by their data pointer. Derived classes therefore pass their own this
        // when connecting, which is the same address because GtkControl is their only base.
        g_signal_handlers_disconnect_by_data(widget_, this);
        g_object_unref(widget_);
    }
    GtkControl(const GtkControl&) = delete;
    GtkControl& operator=(const GtkControl&) = delete;

    ControlKind kind() const override { return Kind; }
    std::int64_t tag() const override { return tag_; }
    // Changes only the width of the size request: the height is read back first, so one requested
    // earlier remains. A width of 119.6 requests 120 pixels, while fixedWidth still answers 119.6.
    void setFixedWidth(double width) override {
        width_ = width;
        int height = -1;
        gtk_widget_get_size_request(widget_, nullptr, &height);
        gtk_widget_set_size_request(widget_, static_cast<int>(std::lround(width)), height);
    }
    std::optional<double> fixedWidth() const override { return width_; }
    GtkWidget* widget() const override { return widget_; }

protected:
    // Programmatic changes run with the widget's signals unheard.
    template <class F>
    void quietly(F&& change) {
        // A counter rather than a flag, so that a quiet change inside another does not end the
        // outer one's silence. It works because GTK emits these signals synchronously, before
        // change returns.
        ++quiet_;
        change();
        --quiet_;
    }
    bool quiet() const { return quiet_ > 0; }

    GtkWidget* widget_;

private:
    std::int64_t tag_;
    std::optional<double> width_;
    int quiet_ = 0;
};

class GtkLabelControl final : public GtkControl<Label, ControlKind::label> {
public:
    GtkLabelControl(const std::string& text, LabelStyle style)
        : GtkControl(gtk_label_new(text.c_str()), 0), style_(style) {
        auto* label = GTK_LABEL(widget_);
        gtk_label_set_xalign(label, 0);
        auto* attributes = pango_attr_list_new();
        // Pango counts 1024 units (PANGO_SCALE) to the pixel, and an absolute size is not scaled
        // by the screen's resolution: 13 becomes 13312. The list takes over each attribute, so
        // only the list is released below.
        pango_attr_list_insert(attributes,
                               pango_attr_size_new_absolute(static_cast<int>(style.fontSize * PANGO_SCALE)));
        // Digits of equal width keep a read-out from shifting as its number changes.
        if (style.tabularDigits) pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum"));
        gtk_label_set_attributes(label, attributes);
        pango_attr_list_unref(attributes);
        if (style.secondary) gtk_style_context_add_class(gtk_widget_get_style_context(widget_), "dim-label");
        if (style.wrappingWidth) {
            gtk_label_set_line_wrap(label, TRUE);
            gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
            // The request fixes the width; one character of natural width
            // keeps the label from asking for a single long line.
            gtk_label_set_max_width_chars(label, 1);
            gtk_widget_set_size_request(widget_, static_cast<int>(std::lround(*style.wrappingWidth)), -1);
        }
        // Comes last, so a fixed width replaces the wrapping width in the request: with wrapping
        // at 300 and a width of 200, 200 is requested.
        if (style.width) setFixedWidth(*style.width);
    }
    // An unchanged text is left alone: setting it again would lay the label
    // out anew, and a drag rewrites every read-out on every motion.
    void setText(std::string text) override {
        if (text != gtk_label_get_text(GTK_LABEL(widget_)))
            gtk_label_set_text(GTK_LABEL(widget_), text.c_str());
    }
    std::string text() const override { return gtk_label_get_text(GTK_LABEL(widget_)); }
    LabelStyle style() const override { return style_; }

private:
    LabelStyle style_;
};

// A combo box over a two-column store. items_ repeats the store's rows in the same order, so a GTK
// row number is also an index into items_; whatever adds or removes rows must change both.
class GtkPopUpControl final : public GtkControl<PopUp, ControlKind::popUp> {
public:
    explicit GtkPopUpControl(std::int64_t tag) : GtkControl(makeCombo(), tag) {
        g_signal_connect(widget_, "changed", G_CALLBACK(+[](GtkComboBox*, gpointer self) {
                             static_cast<GtkPopUpControl*>(self)->picked();
                         }),
                         this);
        disableWheel(widget_);
    }
    void addItem(std::string title, std::int64_t tag) override {
        quietly([&] {
            GtkTreeIter iter;
            gtk_list_store_append(store(), &iter);
            // Pairs of column and value, ended by -1. The cast matters in a variadic call: GTK
            // reads exactly the type the column was declared with.
            gtk_list_store_set(store(), &iter, 0, title.c_str(), 1, static_cast<gint64>(tag), -1);
        });
        items_.push_back({std::move(title), tag});
    }
    void removeAllItems() override {
        // Clearing the store drops the active row, which emits "changed"; the user picked nothing,
        // so it goes unheard.
        quietly([&] { gtk_list_store_clear(store()); });
        items_.clear();
    }
    std::size_t itemCount() const override { return items_.size(); }
    // An index past the end throws std::out_of_range.
    PopUpItem item(std::size_t index) const override { return items_.at(index); }
    bool selectItemWithTag(std::int64_t tag) override {
        auto it =
            std::find_if(items_.begin(), items_.end(), [&](const PopUpItem& i) { return i.tag == tag; });
        // An unknown tag clears the selection instead of leaving the old one showing. Where tags
        // repeat, the first match wins.
        if (it == items_.end()) {
            selectItemAtIndex(std::nullopt);
            return false;
        }
        selectItemAtIndex(static_cast<std::size_t>(it - items_.begin()));
        return true;
    }
    void selectItemAtIndex(std::optional<std::size_t> index) override {
        // GTK uses -1 for no selection. A missing index and one past the end both become that:
        // with three items, 2 stays 2 and 3 turns into -1.
        int active = index && *index < items_.size() ? static_cast<int>(*index) : -1;
        quietly([&] { gtk_combo_box_set_active(GTK_COMBO_BOX(widget_), active); });
    }
    std::optional<std::size_t> selectedIndex() const override {
        int active = gtk_combo_box_get_active(GTK_COMBO_BOX(widget_));
        if (active < 0 || static_cast<std::size_t>(active) >= items_.size()) return std::nullopt;
        return static_cast<std::size_t>(active);
    }
    void setAction(std::function<void(PopUp&)> action) override { action_ = std::move(action); }
    void sendAction() override {
        if (action_) action_(*this);
    }

private:
    static GtkWidget* makeCombo() {
        auto* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_INT64);
        auto* combo = gtk_combo_box_new_with_model(GTK_TREE_MODEL(store));
        // The combo box has taken its own reference, so the store now lives as long as the combo
        // box uses it.
        g_object_unref(store);
        auto* cell = gtk_cell_renderer_text_new();
        gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(combo), cell, TRUE);
        gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(combo), cell, "text", 0, nullptr);
        return combo;
    }
    GtkListStore* store() const { return GTK_LIST_STORE(gtk_combo_box_get_model(GTK_COMBO_BOX(widget_))); }
    // "changed" also follows the program's own selecting and clearing; only a choice made outside
    // quietly goes on to the action.
    void picked() {
        if (!quiet()) sendAction();
    }

    std::vector<PopUpItem> items_;
    std::function<void(PopUp&)> action_;
};

// A horizontal scale. With a continuous spec each movement by the user calls the action at once;
// otherwise moved only notes that something changed, and released sends one action when the mouse
// button goes up, so a whole drag ends in a single call.
class GtkSliderControl final : public GtkControl<Slider, ControlKind::slider> {
public:
    // The base is initialised before spec_, so makeScale and the tag read the spec before it is
    // moved from.
    explicit GtkSliderControl(SliderSpec spec)
        : GtkControl(makeScale(spec), spec.tag), spec_(std::move(spec)) {
        gtk_widget_set_hexpand(widget_, TRUE);
        if (auto* accessible = gtk_widget_get_accessible(widget_)) {
            atk_object_set_name(accessible, spec_.accessibilityLabel.c_str());
        }
        g_signal_connect(widget_, "value-changed", G_CALLBACK(+[](GtkRange*, gpointer self) {
                             static_cast<GtkSliderControl*>(self)->moved();
                         }),
                         this);
        g_signal_connect(widget_, "button-release-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                             static_cast<GtkSliderControl*>(self)->released();
                             // FALSE lets GTK go on handling the release and end its own drag.
                             return FALSE;
                         }),
                         this);
        disableWheel(widget_);
    }
    const SliderSpec& spec() const override { return spec_; }
    // GTK keeps the value within the adjustment's range: with 0 to 10, setting 12 stores 10.
    void setValue(double value) override {
        quietly([&] { gtk_range_set_value(GTK_RANGE(widget_), value); });
    }
    double value() const override { return gtk_range_get_value(GTK_RANGE(widget_)); }
    void setAction(std::function<void(Slider&)> action) override { action_ = std::move(action); }
    void sendAction() override {
        if (action_) action_(*this);
    }

private:
    static GtkWidget* makeScale(const SliderSpec& spec) {
        double span = spec.maximum - spec.minimum;
        // The step is a hundredth of the range and the page step a tenth: 0 to 200 gives 2 and 20.
        // The last argument, the page size, must stay 0, since GTK stops the value at the maximum
        // minus the page size.
        auto* adjustment =
            gtk_adjustment_new(spec.minimum, spec.minimum, spec.maximum, span / 100, span / 10, 0);
        auto* scale = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, adjustment);
        gtk_scale_set_draw_value(GTK_SCALE(scale), FALSE);
        // The stored value is exactly where the knob is.
        gtk_range_set_round_digits(GTK_RANGE(scale), -1);
        return scale;
    }
    void moved() {
        if (quiet()) return;
        if (spec_.continuous) {
            sendAction();
        } else {
            pending_ = true;
        }
    }
    void released() {
        // A click that did not move the knob leaves pending_ false and sends nothing. The flag is
        // lowered before the action runs, so one change is reported once.
        if (pending_) {
            pending_ = false;
            sendAction();
        }
    }

    SliderSpec spec_;
    bool pending_ = false;
    std::function<void(Slider&)> action_;
};

// A GTK check button keeps the state, focus and input handling, while the painter decides what is
// drawn. The painter is asked once at construction, to size the widget, and again on each draw
// with the current look.
class GtkCheckBoxControl final : public GtkControl<CheckBox, ControlKind::checkBox> {
public:
    GtkCheckBoxControl(std::string title, std::int64_t tag, CheckBoxPainter painter)
        : GtkControl(gtk_check_button_new_with_label(title.c_str()), tag),
          title_(std::move(title)),
          painter_(std::move(painter)) {
        g_signal_connect(widget_, "toggled", G_CALLBACK(+[](GtkToggleButton*, gpointer self) {
                             static_cast<GtkCheckBoxControl*>(self)->toggled();
                         }),
                         this);
        g_signal_connect(widget_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) {
                             static_cast<GtkCheckBoxControl*>(self)->draw(cr);
                             // TRUE ends the emission, so GTK does not paint its own indicator and
                             // label as well.
                             return TRUE;
                         }),
                         this);
        fitToTitle();
    }
    std::string title() const override { return title_; }
    void setOn(bool on) override {
        quietly([&] { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget_), on); });
    }
    bool isOn() const override { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget_)); }
    void setEnabled(bool enabled) override { gtk_widget_set_sensitive(widget_, enabled); }
    bool isEnabled() const override { return gtk_widget_get_sensitive(widget_); }
    void setAction(std::function<void(CheckBox&)> action) override { action_ = std::move(action); }
    // Acts as a click would: the state flips outside quietly, and the resulting "toggled" signal
    // runs the action.
    void sendAction() override { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget_), !isOn()); }

private:
    CheckBoxLook look() const {
        return CheckBoxLook{{static_cast<double>(gtk_widget_get_allocated_width(widget_)),
                             static_cast<double>(gtk_widget_get_allocated_height(widget_))},
                            isOn(),
                            isEnabled(),
                            static_cast<bool>(gtk_widget_has_focus(widget_))};
    }
    // Returns a new layout that the caller must unref. The font description belongs to the
    // widget's context, so a copy is changed; only its size is replaced, and the family from the
    // style sheet stays.
    PangoLayout* layout(double fontSize) const {
        auto* layout = gtk_widget_create_pango_layout(widget_, title_.c_str());
        auto* font =
            pango_font_description_copy(pango_context_get_font_description(pango_layout_get_context(layout)));
        pango_font_description_set_absolute_size(font, fontSize * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        return layout;
    }
    // The title starts where the drawing says; GTK's own indicator and
    // spacing do not decide the width.
    void fitToTitle() {
        // The widget has no size yet, so the look carries a zero size, and only the title's offset
        // and font size are taken from this drawing.
        auto drawing = painter_(CheckBoxLook{{0, 0}, false, true, false});
        auto* text = layout(drawing.titleFontSize);
        int width = 0, height = 0;
        pango_layout_get_pixel_size(text, &width, &height);
        g_object_unref(text);
        // With the title at 24 and 100 pixels of text, the request is 126 wide. Text 15 high asks
        // for the least height, 20; text 18 high asks for 22.
        gtk_widget_set_size_request(widget_, static_cast<int>(std::ceil(drawing.titleX + width + 2)),
                                    std::max(20, height + 4));
    }
    static void setShade(cairo_t* cr, Shade shade) {
        cairo_set_source_rgba(cr, shade.white, shade.white, shade.white, shade.alpha);
    }
    static void roundedRect(cairo_t* cr, const Rect& r, double radius) {
        double x = r.minX(), y = r.minY(), w = r.width(), h = r.height();
        // A radius above half the shorter side would make the arcs overlap, so it is capped: 16 by
        // 10 with radius 8 uses 5.
        radius = std::min({radius, w / 2, h / 2});
        // Without a fresh sub-path cairo would draw a line from the current point to the first
        // arc, for instance from the title's position when the focus ring follows it.
        cairo_new_sub_path(cr);
        // Cairo's y axis points down, so growing angles run clockwise: top right, bottom right,
        // bottom left, top left. Cairo adds the straight sides between the arcs itself.
        cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
        cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
        cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
        cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    }
    // Paints back to front: box, tick, title, focus ring. A single answer from the painter
    // supplies the positions and shades, so the parts agree on one state.
    void draw(cairo_t* cr) {
        auto d = painter_(look());
        // The box's line sits on pixel centres so a 1-point rim stays crisp.
        Rect box(d.box.minX() + 0.5, d.box.minY() + 0.5, d.box.width() - 1, d.box.height() - 1);
        // A box from 2 to 18 has its outline from 2.5 to 17.5, so a line one pixel wide fills the
        // pixels 2 to 3 and 17 to 18 exactly.
        roundedRect(cr, box, d.cornerRadius);
        setShade(cr, d.boxFill);
        // Preserving keeps the path for the outline; a plain fill would clear it and the stroke
        // would have nothing to draw.
        cairo_fill_preserve(cr);
        setShade(cr, d.boxStroke);
        cairo_set_line_width(cr, d.boxLineWidth);
        cairo_stroke(cr);

        if (!d.tick.empty()) {
            cairo_move_to(cr, d.tick[0].x, d.tick[0].y);
            for (std::size_t i = 1; i < d.tick.size(); ++i) cairo_line_to(cr, d.tick[i].x, d.tick[i].y);
            setShade(cr, d.tickShade);
            cairo_set_line_width(cr, d.tickLineWidth);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_stroke(cr);
        }

        auto* text = layout(d.titleFontSize);
        int width = 0, height = 0;
        pango_layout_get_pixel_size(text, &width, &height);
        // Centres the title, and the rounding below puts it on a whole pixel: a widget 24 high
        // with text 15 high gives 4.5, drawn at 5.
        double y = (gtk_widget_get_allocated_height(widget_) - height) / 2.0;
        cairo_move_to(cr, d.titleX, std::round(y));
        setShade(cr, d.titleShade);
        pango_cairo_show_layout(cr, text);
        g_object_unref(text);

        if (d.focusRing) {
            roundedRect(cr, *d.focusRing, d.focusRingRadius);
            setShade(cr, d.focusRingShade);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
        }
    }
    void toggled() {
        if (!quiet() && action_) action_(*this);
    }

    std::string title_;
    CheckBoxPainter painter_;
    std::function<void(CheckBox&)> action_;
};

// A push button whose action runs from the "clicked" signal. sendAction emits that same signal, so
// a click by the user and one by the program take the same path, and no quiet check is made.
class GtkButtonControl final : public GtkControl<Button, ControlKind::button> {
public:
    explicit GtkButtonControl(std::string title)
        : GtkControl(gtk_button_new_with_label(title.c_str()), 0), title_(std::move(title)) {
        g_signal_connect(widget_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                             auto* me = static_cast<GtkButtonControl*>(self);
                             if (me->action_) me->action_(*me);
                         }),
                         this);
    }
    std::string title() const override { return title_; }
    void setAction(std::function<void(Button&)> action) override { action_ = std::move(action); }
    void sendAction() override { gtk_button_clicked(GTK_BUTTON(widget_)); }

private:
    std::string title_;
    std::function<void(Button&)> action_;
};

// Declared early because it and fittingHeight call each other for stacks within stacks.
double heightOf(const SettingsView& view);

// A box that lays its children out in one direction. views_ shares ownership of each control, so
// its callbacks stay alive while its widget sits in the box.
class GtkStackControl final : public GtkControl<Stack, ControlKind::stack> {
public:
    explicit GtkStackControl(StackSpec spec)
        : GtkControl(
              gtk_box_new(spec.orientation == StackSpec::Orientation::vertical ? GTK_ORIENTATION_VERTICAL
                                                                               : GTK_ORIENTATION_HORIZONTAL,
                          static_cast<int>(std::lround(spec.spacing))),
              0),
          spec_(spec) {}
    const StackSpec& spec() const override { return spec_; }
    void addView(std::shared_ptr<SettingsView> view) override {
        auto* child = gtkWidget(*view);
        // A view without a GTK widget is neither packed nor remembered, so heightOf can count on a
        // widget for each entry of views_.
        if (!child) return;
        bool vertical = spec_.orientation == StackSpec::Orientation::vertical;
        bool leading = spec_.alignment == StackSpec::Alignment::leading;
        // Alignment acts across the stacking direction: horizontally in a column, vertically in a
        // row. Both values also keep GTK from stretching the child over the full breadth, which
        // the measuring in fittingHeight relies on.
        if (vertical) {
            gtk_widget_set_halign(child, leading ? GTK_ALIGN_START : GTK_ALIGN_CENTER);
        } else {
            gtk_widget_set_valign(child, leading ? GTK_ALIGN_START : GTK_ALIGN_CENTER);
        }
        // In a row a slider takes the spare width; other controls keep their natural size.
        bool expand = !vertical && view->kind() == ControlKind::slider;
        gtk_box_pack_start(GTK_BOX(widget_), child, expand, expand, 0);
        views_.push_back(std::move(view));
    }
    const std::vector<std::shared_ptr<SettingsView>>& views() const override { return views_; }
    // Each child is measured at the width it will be given (its natural
    // one, as it is not stretched), so that a wrapping label counts the lines
    // it will really have; GTK's own measure of the box would give it the
    // whole width of the stack and come out short.
    double fittingHeight() const override {
        double total = 0;
        bool vertical = spec_.orientation == StackSpec::Orientation::vertical;
        for (const auto& view : views_) {
            double height = heightOf(*view);
            // A column adds the heights up and a row takes the tallest. Three children of 20 with
            // a spacing of 8 give 60 + 16 = 76 in a column, and 20 in a row.
            total = vertical ? total + height : std::max(total, height);
        }
        // Spacing lies only between children. The size check also keeps the unsigned subtraction
        // from wrapping round for an empty stack.
        if (vertical && views_.size() > 1) total += spec_.spacing * static_cast<double>(views_.size() - 1);
        return total;
    }

private:
    StackSpec spec_;
    std::vector<std::shared_ptr<SettingsView>> views_;
};

// A nested stack answers with its own fittingHeight, so its children are measured one by one. Any
// other view is asked for its natural width first and then for its natural height at that width.
double heightOf(const SettingsView& view) {
    if (view.kind() == ControlKind::stack) return static_cast<const Stack&>(view).fittingHeight();
    auto* widget = gtkWidget(view);
    int width = 0, minimum = 0, natural = 0;
    // A size request counts towards the natural width, so a wrapping label is measured at its
    // wrapping width or more.
    gtk_widget_get_preferred_width(widget, nullptr, &width);
    gtk_widget_get_preferred_height_for_width(widget, width, &minimum, &natural);
    return natural;
}

// A vertically scrolling area around a box that holds at most one stack. The box, document_, stays
// for good while setDocument swaps the stack inside it. Its height does not follow the stack by
// itself: the caller sets it through setDocumentHeight.
class GtkScrollViewControl final : public GtkControl<ScrollView, ControlKind::scrollView> {
public:
    GtkScrollViewControl() : GtkControl(gtk_scrolled_window_new(nullptr, nullptr), 0) {
        auto* scrolled = GTK_SCROLLED_WINDOW(widget_);
        gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_shadow_type(scrolled, GTK_SHADOW_NONE);
        gtk_widget_set_hexpand(widget_, TRUE);
        gtk_widget_set_vexpand(widget_, TRUE);
        document_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_show(document_);
        gtk_container_add(GTK_CONTAINER(widget_), document_);
        // GTK wraps a child that cannot scroll by itself in a viewport, which has a shadow of its
        // own to switch off.
        if (auto* viewport = gtk_bin_get_child(GTK_BIN(widget_)); GTK_IS_VIEWPORT(viewport)) {
            gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
            gtk_widget_show(viewport);
        }
    }
    void setDocument(std::shared_ptr<Stack> stack, Insets insets) override {
        // Must come before stack_ is replaced, while the old control still holds its widget.
        // Passing null just empties the area.
        if (stack_) gtk_container_remove(GTK_CONTAINER(document_), gtkWidget(*stack_));
        stack_ = std::move(stack);
        if (!stack_) return;
        auto* child = gtkWidget(*stack_);
        // Margins are whole pixels and fractions are cut off: 12.7 becomes 12.
        gtk_widget_set_margin_top(child, static_cast<int>(insets.top));
        gtk_widget_set_margin_bottom(child, static_cast<int>(insets.bottom));
        gtk_widget_set_margin_start(child, static_cast<int>(insets.left));
        gtk_widget_set_margin_end(child, static_cast<int>(insets.right));
        gtk_widget_set_valign(child, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(document_), child, FALSE, FALSE, 0);
    }
    std::shared_ptr<Stack> document() const override { return stack_; }
    void setDocumentHeight(double height) override {
        documentHeight_ = height;
        // Requests a least height and leaves the width to the content. The exact figure is kept
        // apart, so 400.4 is requested as 400 and still read back as 400.4.
        gtk_widget_set_size_request(document_, -1, static_cast<int>(std::lround(height)));
    }
    double documentHeight() const override { return documentHeight_; }
    double visibleHeight() const override {
        int allocated = gtk_widget_get_allocated_height(widget_);
        // GTK reports 1 for a widget that has not been laid out, so such a value gives way to the
        // height the window passed in.
        return allocated > 1 ? allocated : windowHeight_;
    }
    void scrollToTop() override {
        auto* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(widget_));
        gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
    }

    // Until it is laid out, the scroll view is as tall as the window's content.
    void setWindowHeight(double height) { windowHeight_ = height; }

private:
    GtkWidget* document_;
    std::shared_ptr<Stack> stack_;
    double documentHeight_ = 0;
    double windowHeight_ = 0;
};

// The toplevel window. Closing only hides it, by the title bar or by close; the GTK window is
// destroyed together with this object. Until show is first called, a new content size is applied
// to the window; afterwards it is only remembered.
class GtkWindowControl final : public SettingsWindow, public GtkBacked {
public:
    explicit GtkWindowControl(SettingsWindowSpec spec) : spec_(std::move(spec)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref_sink(window_);
        auto* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, spec_.title.c_str());
        gtk_window_set_resizable(window, TRUE);
        // A dialog's title bar: no minimise or maximise under a window manager.
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_style_context_add_class(gtk_widget_get_style_context(window_), GtkSettingsToolkit::kStyleClass);
        // The GDK window exists only once the widget is realized, so what is asked of the window
        // manager has to be set from this signal.
        g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             auto* gdk = gtk_widget_get_window(widget);
                             gdk_window_set_functions(
                                 gdk, GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_CLOSE));
                             gdk_window_set_decorations(
                                 gdk, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_RESIZEH | GDK_DECOR_TITLE));
                         }),
                         nullptr);
        // Closing hides; the controls stay for the next opening.
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                             gtk_widget_hide(widget);
                             // TRUE stops GTK's default answer to the event, which would destroy
                             // the window.
                             return TRUE;
                         }),
                         nullptr);
    }
    ~GtkWindowControl() override {
        // GTK keeps its own reference to a toplevel until it is destroyed, so giving up ours alone
        // would leave the window behind. content_ is released after this body, so the control is
        // still there while GTK takes the widgets apart.
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
    GtkWindowControl(const GtkWindowControl&) = delete;
    GtkWindowControl& operator=(const GtkWindowControl&) = delete;

    const SettingsWindowSpec& spec() const override { return spec_; }
    void setContent(std::shared_ptr<ScrollView> content) override {
        if (content_) gtk_container_remove(GTK_CONTAINER(window_), gtkWidget(*content_));
        content_ = std::move(content);
        if (!content_) return;
        auto* child = gtkWidget(*content_);
        // The width is the controls' own; the height may shrink to the
        // minimum, the document then scrolls.
        gtk_widget_set_size_request(child, -1, static_cast<int>(std::lround(spec_.minimumContentHeight)));
        gtk_container_add(GTK_CONTAINER(window_), child);
        // Needed for new content too, since this is how its scroll view learns the window's
        // height.
        applyContentSize();
    }
    std::shared_ptr<ScrollView> content() const override { return content_; }
    void setContentSize(Size size) override {
        contentSize_ = size;
        applyContentSize();
    }
    Size contentSize() const override { return contentSize_; }
    void centre() override {
        auto area = workArea();
        // Without a display or a monitor there is nothing to centre on, and the window stays where
        // it is.
        if (!area) return;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        if (width <= 1) width = static_cast<int>(contentSize_.width);
        if (height <= 1) height = static_cast<int>(contentSize_.height);
        // In a work area of 1920 by 1040 at the origin, a window of 480 by 600 goes to x = 720 and
        // y = (1040 - 600 - 40) / 2 = 200. A window larger than the area starts at its corner, not
        // beyond it.
        gtk_window_move(GTK_WINDOW(window_), area->x + std::max(0, (area->width - width) / 2),
                        area->y + std::max(0, (area->height - height - kTitleBarAllowance) / 2));
    }
    void show() override {
        // Comes before the window is mapped, so the window manager knows of the relation when it
        // first places the window.
        stayAboveCapsule();
        gtk_widget_show(window_);
        shown_ = true;
    }
    // Without a window manager a plain present is ignored; with the X
    // server's current time the focus moves to us as a click would move it.
    void present() override {
        stayAboveCapsule();
        // The X server's time is asked for through the GDK window, which exists only after
        // realizing.
        gtk_widget_realize(window_);
        guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
        auto* gdk = gtk_widget_get_window(window_);
        if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
        gtk_window_present_with_time(GTK_WINDOW(window_), time);
    }
    bool isVisible() const override {
        return gtk_widget_get_visible(window_);
    }
    bool isKey() const override {
        return gtk_window_is_active(GTK_WINDOW(window_));
    }
    void close() override {
        gtk_widget_hide(window_);
    }
    GtkWidget* widget() const override {
        return window_;
    }

private:
    // Room for a window manager's title bar and border, so that the window
    // as a whole, not only its content, fits the work area.
    static constexpr int kTitleBarAllowance = 40;

    static std::optional<GdkRectangle> workArea() {
        auto* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        auto* monitor = gdk_display_get_primary_monitor(display);
        // A display may have no primary monitor configured; the first one then serves.
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        return area;
    }

    // Once shown the window keeps the size the user gave it; GTK would
    // ignore a new default size then anyway.
    void applyContentSize() {
        if (shown_) return;
        // Rounded up so that a fraction of a pixel is not cut from the content.
        int width = static_cast<int>(std::ceil(contentSize_.width));
        int height = static_cast<int>(std::ceil(contentSize_.height));
        if (auto area = workArea()) {
            width = std::min(width, area->width);
            // The title bar's share is taken off first: with a work area 768 high, a wish for 900
            // becomes 728. The floor of 1 keeps the height positive on a tiny area.
            height = std::min(height, std::max(1, area->height - kTitleBarAllowance));
        }
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        // Passes on the height after limiting, so visibleHeight answers sensibly before layout.
        // Before setContent the pointer is null, the cast gives null and the step is skipped.
        if (auto* scroll = dynamic_cast<GtkScrollViewControl*>(content_.get())) scroll->setWindowHeight(height);
    }

    // The capsule floats above every ordinary window (its window manager
    // layer is "above"), so a window of ours it does not own would open
    // under its expanded panel. Transient for the capsule, the window
    // manager keeps this window in the capsule's layer and above it. The
    // capsule is the process's shown utility window; on Wayland it is a
    // layer surface no toplevel can be made transient for.
    void stayAboveCapsule() {
#ifdef GDK_WINDOWING_X11
        if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) return;
        GtkWindow* capsule = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            auto* candidate = GTK_WINDOW(item->data);
            // Skips this window itself and hidden ones; the first visible utility window found is
            // taken.
            if (GTK_WIDGET(candidate) == window_ || !gtk_widget_get_visible(GTK_WIDGET(candidate))) continue;
            if (gtk_window_get_type_hint(candidate) == GDK_WINDOW_TYPE_HINT_UTILITY) {
                capsule = candidate;
                break;
            }
        }
        // Frees the list alone: GTK lends the windows in it without adding references.
        g_list_free(toplevels);
        // Runs on each show and present, so an unchanged parent is left as it is. When no capsule
        // is found, an earlier parent stays in place.
        if (capsule && gtk_window_get_transient_for(GTK_WINDOW(window_)) != capsule) {
            gtk_window_set_transient_for(GTK_WINDOW(window_), capsule);
        }
#endif
    }

    SettingsWindowSpec spec_;
    // Initialised from spec_, so spec_ has to stay declared above it.
    Size contentSize_ = spec_.contentSize;
    bool shown_ = false;
    GtkWidget* window_;
    std::shared_ptr<ScrollView> content_;
};

}  // namespace

// A cast across to the other base, not down the interface. The result is null for a view that is
// not one of the controls above, and callers that may meet one must check.
GtkWidget* gtkWidget(const SettingsView& view) {
    auto* backed = dynamic_cast<const GtkBacked*>(&view);
    return backed ? backed->widget() : nullptr;
}

GtkWidget* gtkWidget(const SettingsWindow& window) {
    auto* backed = dynamic_cast<const GtkBacked*>(&window);
    return backed ? backed->widget() : nullptr;
}

GtkSettingsToolkit::GtkSettingsToolkit() {
    installStyle();
}

// The window has a single owner, and releasing it destroys the GTK window. The other makers return
// shared controls, because a stack, scroll view or window keeps a share of what is put into it.
std::unique_ptr<SettingsWindow> GtkSettingsToolkit::makeWindow(SettingsWindowSpec spec) {
    return std::make_unique<GtkWindowControl>(std::move(spec));
}

std::shared_ptr<ScrollView> GtkSettingsToolkit::makeScrollView() {
    return std::make_shared<GtkScrollViewControl>();
}

std::shared_ptr<Stack> GtkSettingsToolkit::makeStack(StackSpec spec) {
    return std::make_shared<GtkStackControl>(spec);
}

std::shared_ptr<Label> GtkSettingsToolkit::makeLabel(std::string text, LabelStyle style) {
    return std::make_shared<GtkLabelControl>(text, style);
}

std::shared_ptr<PopUp> GtkSettingsToolkit::makePopUp(std::int64_t tag) {
    return std::make_shared<GtkPopUpControl>(tag);
}

std::shared_ptr<Slider> GtkSettingsToolkit::makeSlider(SliderSpec spec) {
    return std::make_shared<GtkSliderControl>(std::move(spec));
}

std::shared_ptr<CheckBox> GtkSettingsToolkit::makeCheckBox(std::string title, std::int64_t tag,
                                                           CheckBoxPainter painter) {
    return std::make_shared<GtkCheckBoxControl>(std::move(title), tag, std::move(painter));
}

std::shared_ptr<Button> GtkSettingsToolkit::makeButton(std::string title) {
    return std::make_shared<GtkButtonControl>(std::move(title));
}

}  // namespace velmora::platform
