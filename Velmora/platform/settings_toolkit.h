#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/view.h"

namespace velmora::platform {

// The widgets of the settings window: one dark window holding a vertical
// scroll view, stacks, labels, pop-ups, sliders, check boxes and buttons.
// Every operation is main-thread only.
//
// Two rules hold for every implementation, because the controller relies on
// them: setting a value from code (a selection, a slider value, a check
// state, rebuilding a pop-up) never calls the control's action, and a wheel
// over a pop-up or slider scrolls the window instead of changing the value.

enum class ControlKind { label, popUp, slider, checkBox, button, stack, scrollView };

const char* toString(ControlKind kind);

// Anything placed in the settings window. A control's tag is fixed when it is
// made (0 unless given).
class SettingsView : public View {
public:
    virtual ControlKind kind() const = 0;
    virtual std::int64_t tag() const = 0;
    // The control is exactly this wide (points); its height is its own.
    virtual void setFixedWidth(double width) = 0;
    virtual std::optional<double> fixedWidth() const = 0;
};

struct LabelStyle {
    double fontSize = 13;
    // The label is exactly this wide.
    std::optional<double> width;
    // The text wraps into lines of at most this width.
    std::optional<double> wrappingWidth;
    // The desktop's secondary text colour instead of the primary one.
    bool secondary = false;
    // Digits of one width, so that a changing number does not jiggle.
    bool tabularDigits = false;
};

class Label : public SettingsView {
public:
    virtual void setText(std::string text) = 0;
    virtual std::string text() const = 0;
    virtual LabelStyle style() const = 0;
};

struct PopUpItem {
    std::string title;
    std::int64_t tag = 0;
    friend bool operator==(const PopUpItem&, const PopUpItem&) = default;
};

class PopUp : public SettingsView {
public:
    virtual void addItem(std::string title, std::int64_t tag) = 0;
    virtual void removeAllItems() = 0;
    virtual std::size_t itemCount() const = 0;
    virtual PopUpItem item(std::size_t index) const = 0;
    // Selects the first item with this tag; with none, nothing is selected and
    // the answer is false.
    virtual bool selectItemWithTag(std::int64_t tag) = 0;
    virtual void selectItemAtIndex(std::optional<std::size_t> index) = 0;
    // Absent while nothing is selected.
    virtual std::optional<std::size_t> selectedIndex() const = 0;
    std::optional<std::int64_t> selectedTag() const;

    // Called when the user picks an item.
    virtual void setAction(std::function<void(PopUp&)> action) = 0;
    // Calls the action as the user's pick would.
    virtual void sendAction() = 0;
};

struct SliderSpec {
    double minimum = 0;
    double maximum = 1;
    std::int64_t tag = 0;
    // The action follows the knob while it is dragged, not only on release.
    bool continuous = true;
    std::string accessibilityLabel;
};

// A horizontal slider that draws no value of its own and stores exactly what
// it is given (no rounding), its filled part in the accent on a visible track.
class Slider : public SettingsView {
public:
    virtual const SliderSpec& spec() const = 0;
    virtual void setValue(double value) = 0;
    virtual double value() const = 0;
    virtual void setAction(std::function<void(Slider&)> action) = 0;
    virtual void sendAction() = 0;
};

// How a check box draws itself, computed without a display: lengths in the
// box's own coordinates (origin at the top left, y down), colours as white
// levels with an alpha.
struct Shade {
    double white = 0;
    double alpha = 1;
    friend bool operator==(const Shade&, const Shade&) = default;
};

struct CheckBoxLook {
    Size bounds;
    bool on = false;
    bool enabled = true;
    bool focused = false;
};

struct CheckBoxDrawing {
    Rect box;
    double cornerRadius = 0;
    Shade boxFill;
    Shade boxStroke;
    double boxLineWidth = 1;
    // Three points, drawn as one open line, when the box is on.
    std::vector<Point> tick;
    Shade tickShade;
    double tickLineWidth = 1;
    // The title starts here and is centred vertically on the bounds.
    double titleX = 0;
    Shade titleShade;
    double titleFontSize = 13;
    // A rounded outline along this rectangle when the box has the focus.
    std::optional<Rect> focusRing;
    double focusRingRadius = 0;
    Shade focusRingShade;
};

using CheckBoxPainter = std::function<CheckBoxDrawing(const CheckBoxLook&)>;

class CheckBox : public SettingsView {
public:
    virtual std::string title() const = 0;
    virtual void setOn(bool on) = 0;
    virtual bool isOn() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // Called after the user toggles the box, with the new state already set.
    virtual void setAction(std::function<void(CheckBox&)> action) = 0;
    // Toggles the box and calls the action, as a click would.
    virtual void sendAction() = 0;
};

class Button : public SettingsView {
public:
    virtual std::string title() const = 0;
    virtual void setAction(std::function<void(Button&)> action) = 0;
    virtual void sendAction() = 0;
};

struct Insets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    friend bool operator==(const Insets&, const Insets&) = default;
};

struct StackSpec {
    enum class Orientation { vertical, horizontal };
    // Leading: children at the start of the cross axis (the left of a
    // vertical stack). Centred: in the middle of it (rows of a label and a
    // control, centred vertically).
    enum class Alignment { leading, centred };
    Orientation orientation = Orientation::vertical;
    double spacing = 8;
    Alignment alignment = Alignment::leading;
};

class Stack : public SettingsView {
public:
    virtual const StackSpec& spec() const = 0;
    virtual void addView(std::shared_ptr<SettingsView> view) = 0;
    virtual const std::vector<std::shared_ptr<SettingsView>>& views() const = 0;
    // The height the stack needs for its children at its current width.
    virtual double fittingHeight() const = 0;
};

// Scrolls vertically over one document that holds one stack, placed at the
// given insets from the document's edges; the document is as wide as the
// visible area and as tall as it is told.
class ScrollView : public SettingsView {
public:
    virtual void setDocument(std::shared_ptr<Stack> stack, Insets insets) = 0;
    virtual std::shared_ptr<Stack> document() const = 0;
    virtual void setDocumentHeight(double height) = 0;
    virtual double documentHeight() const = 0;
    virtual double visibleHeight() const = 0;
    virtual void scrollToTop() = 0;
};

struct SettingsWindowSpec {
    std::string title;
    // The content's size at the first opening, until setContentSize().
    Size contentSize;
    // The user may make the window no narrower than its controls and its
    // content no lower than this; the document then scrolls.
    double minimumContentHeight = 0;
};

// A dark, tinted window that the user can move, resize and close from its
// title bar. Closing hides it; the window and its controls
// stay alive until the object is destroyed. Opened while a floating window
// of the same application (the capsule) is shown, it stays above that one.
class SettingsWindow {
public:
    virtual ~SettingsWindow() = default;

    virtual const SettingsWindowSpec& spec() const = 0;
    // The scroll view fills the window and resizes with it.
    virtual void setContent(std::shared_ptr<ScrollView> content) = 0;
    virtual std::shared_ptr<ScrollView> content() const = 0;
    // The content's size at the first opening: what it needs, cut to the
    // work area of the screen it opens on. Later openings keep the size the
    // user gave it.
    virtual void setContentSize(Size size) = 0;
    virtual Size contentSize() const = 0;

    // Centres the window on the primary screen.
    virtual void centre() = 0;
    virtual void show() = 0;
    // Raises the window and gives it the keyboard focus, taking it from other
    // applications, with or without a window manager.
    virtual void present() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isKey() const = 0;
    virtual void close() = 0;

    // Every control under the content, depth first in the order added.
    std::vector<SettingsView*> allViews() const;
    // The first control of this kind with this tag, for the self-test.
    SettingsView* findView(ControlKind kind, std::int64_t tag) const;
    Slider* findSlider(std::int64_t tag) const;
};

// Makes the window and its controls.
class SettingsToolkit {
public:
    virtual ~SettingsToolkit() = default;

    virtual std::unique_ptr<SettingsWindow> makeWindow(SettingsWindowSpec spec) = 0;
    virtual std::shared_ptr<ScrollView> makeScrollView() = 0;
    virtual std::shared_ptr<Stack> makeStack(StackSpec spec) = 0;
    virtual std::shared_ptr<Label> makeLabel(std::string text, LabelStyle style) = 0;
    virtual std::shared_ptr<PopUp> makePopUp(std::int64_t tag) = 0;
    virtual std::shared_ptr<Slider> makeSlider(SliderSpec spec) = 0;
    // The check box is drawn entirely by `painter`.
    virtual std::shared_ptr<CheckBox> makeCheckBox(std::string title, std::int64_t tag,
                                                   CheckBoxPainter painter) = 0;
    virtual std::shared_ptr<Button> makeButton(std::string title) = 0;
};

}  // namespace velmora::platform
