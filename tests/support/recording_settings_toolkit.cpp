/*
 * Builds settings controls that live in memory as plain state, so a test can read back what was
 * set and fire the actions a user would. The toolkit's make functions return private classes
 * behind the public interfaces, and the control classes share one template for kind, tag and fixed
 * width. Setters store values without calling an action; sendAction calls it, and the helper
 * functions at the end go through sendAction. Make the window before its scroll view, because the
 * visible height is taken from the newest window.
 */
#include "tests/support/recording_settings_toolkit.h"

#include <stdexcept>

namespace velmora::platform {

namespace {

// Supplies the part of the interface that is the same for the controls here. Each class below
// pairs a widget interface with its own kind, and findTitled relies on that pairing when it casts
// by kind.
template <class Base, ControlKind Kind>
class Recorded : public Base {
public:
    explicit Recorded(std::int64_t tag = 0) : tag_(tag) {}
    ControlKind kind() const override { return Kind; }
    std::int64_t tag() const override { return tag_; }
    void setFixedWidth(double width) override { width_ = width; }
    std::optional<double> fixedWidth() const override { return width_; }

private:
    std::int64_t tag_;
    // Empty until a width is set, so an unset width can be told from a width of 0.
    std::optional<double> width_;
};

class RecordedLabel final : public Recorded<Label, ControlKind::label> {
public:
    RecordedLabel(std::string text, LabelStyle style) : text_(std::move(text)), style_(style) {
        // A width in the style shows up in fixedWidth() too; without one, fixedWidth() stays
        // empty.
        if (style_.width) setFixedWidth(*style_.width);
    }
    void setText(std::string text) override { text_ = std::move(text); }
    std::string text() const override { return text_; }
    LabelStyle style() const override { return style_; }

private:
    std::string text_;
    LabelStyle style_;
};

// Keeps the selection as an index into the items, not as a tag. Adding an item leaves it alone, so
// a fresh pop-up has nothing selected until one of the select methods runs.
class RecordedPopUp final : public Recorded<PopUp, ControlKind::popUp> {
public:
    using Recorded::Recorded;
    void addItem(std::string title, std::int64_t tag) override { items_.push_back({std::move(title), tag}); }
    void removeAllItems() override {
        items_.clear();
        // Otherwise the index would point past the emptied list.
        selected_.reset();
    }
    std::size_t itemCount() const override { return items_.size(); }
    PopUpItem item(std::size_t index) const override { return items_.at(index); }
    bool selectItemWithTag(std::int64_t tag) override {
        // The first match wins when tags repeat: with tags 5, 7, 7, asking for 7 selects index 1.
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].tag == tag) {
                selected_ = i;
                return true;
            }
        }
        // An unknown tag clears the earlier selection instead of keeping it, so after false
        // selectedIndex() is empty.
        selected_.reset();
        return false;
    }
    void selectItemAtIndex(std::optional<std::size_t> index) override {
        // An empty index passes and clears the selection. With three items, 2 is accepted and 3
        // throws before selected_ changes.
        if (index && *index >= items_.size()) throw std::out_of_range("pop-up index");
        selected_ = index;
    }
    std::optional<std::size_t> selectedIndex() const override { return selected_; }
    void setAction(std::function<void(PopUp&)> action) override { action_ = std::move(action); }
    void sendAction() override {
        // Without an action this does nothing; calling an empty std::function would throw.
        if (action_) action_(*this);
    }

private:
    std::vector<PopUpItem> items_;
    std::optional<std::size_t> selected_;
    std::function<void(PopUp&)> action_;
};

class RecordedSlider final : public Recorded<Slider, ControlKind::slider> {
public:
    // The base is initialised before the members, so the tag is read before spec is moved from.
    explicit RecordedSlider(SliderSpec spec) : Recorded(spec.tag), spec_(std::move(spec)) {}
    const SliderSpec& spec() const override { return spec_; }
    // A slider holds its value inside its range, as the real one does.
    void setValue(double value) override {
        // With a range of 0 to 10, -3 is stored as 0 and 12 as 10.
        value_ = value < spec_.minimum ? spec_.minimum : value > spec_.maximum ? spec_.maximum : value;
    }
    double value() const override { return value_; }
    void setAction(std::function<void(Slider&)> action) override { action_ = std::move(action); }
    void sendAction() override {
        if (action_) action_(*this);
    }

private:
    SliderSpec spec_;
    double value_ = 0;
    std::function<void(Slider&)> action_;
};

class RecordedCheckBox final : public Recorded<CheckBox, ControlKind::checkBox> {
public:
    RecordedCheckBox(std::string title, std::int64_t tag, CheckBoxPainter painter)
        : Recorded(tag), title_(std::move(title)), painter_(std::move(painter)) {}
    std::string title() const override { return title_; }
    void setOn(bool on) override { on_ = on; }
    bool isOn() const override { return on_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    void setAction(std::function<void(CheckBox&)> action) override { action_ = std::move(action); }
    void sendAction() override {
        // The state flips before the action runs, so a callback that reads isOn() sees the new
        // value.
        on_ = !on_;
        if (action_) action_(*this);
    }

private:
    std::string title_;
    CheckBoxPainter painter_;
    bool on_ = false;
    bool enabled_ = true;
    std::function<void(CheckBox&)> action_;
};

class RecordedButton final : public Recorded<Button, ControlKind::button> {
public:
    explicit RecordedButton(std::string title) : title_(std::move(title)) {}
    std::string title() const override { return title_; }
    void setAction(std::function<void(Button&)> action) override { action_ = std::move(action); }
    void sendAction() override {
        if (action_) action_(*this);
    }

private:
    std::string title_;
    std::function<void(Button&)> action_;
};

class RecordedStack final : public Recorded<Stack, ControlKind::stack> {
public:
    RecordedStack(StackSpec spec, double rowHeight) : spec_(spec), rowHeight_(rowHeight) {}
    const StackSpec& spec() const override { return spec_; }
    void addView(std::shared_ptr<SettingsView> view) override { views_.push_back(std::move(view)); }
    const std::vector<std::shared_ptr<SettingsView>>& views() const override { return views_; }
    double fittingHeight() const override {
        // Must come first: size() is unsigned, so size() - 1 would wrap to a huge number for an
        // empty stack.
        if (views_.empty()) return 0;
        if (spec_.orientation == StackSpec::Orientation::horizontal) return rowHeight_;
        // Counts rows, not the views' own heights: three views at 24 with a spacing of 8 give 3 *
        // 24 + 2 * 8 = 88.
        return static_cast<double>(views_.size()) * rowHeight_ +
               static_cast<double>(views_.size() - 1) * spec_.spacing;
    }

private:
    StackSpec spec_;
    double rowHeight_;
    std::vector<std::shared_ptr<SettingsView>> views_;
};

class RecordedScrollView final : public Recorded<ScrollView, ControlKind::scrollView> {
public:
    explicit RecordedScrollView(double visibleHeight) : visibleHeight_(visibleHeight) {}
    void setDocument(std::shared_ptr<Stack> stack, Insets insets) override {
        document_ = std::move(stack);
        insets_ = insets;
    }
    std::shared_ptr<Stack> document() const override { return document_; }
    void setDocumentHeight(double height) override { documentHeight_ = height; }
    double documentHeight() const override { return documentHeight_; }
    double visibleHeight() const override { return visibleHeight_; }
    void scrollToTop() override { scrolledToTop_ = true; }

private:
    std::shared_ptr<Stack> document_;
    Insets insets_;
    double documentHeight_ = 0;
    double visibleHeight_;
    bool scrolledToTop_ = false;
};

}  // namespace

std::unique_ptr<SettingsWindow> RecordingSettingsToolkit::makeWindow(SettingsWindowSpec spec) {
    auto window = std::make_unique<Window>(std::move(spec));
    // The caller gets the ownership and the list a plain pointer, so an entry is usable only while
    // the caller keeps that window.
    windows.push_back(window.get());
    return window;
}

// The scroll view fills the window, so it sees the height of the last window
// made.
std::shared_ptr<ScrollView> RecordingSettingsToolkit::makeScrollView() {
    // The height is read once, here, and is 0 when no window was made. The newest window must
    // still exist, since its spec is read through the recorded pointer.
    return std::make_shared<RecordedScrollView>(windows.empty() ? 0
                                                                : windows.back()->spec().contentSize.height);
}

std::shared_ptr<Stack> RecordingSettingsToolkit::makeStack(StackSpec spec) {
    // The row height is copied, so a later change to rowHeight affects only stacks made
    // afterwards.
    return std::make_shared<RecordedStack>(spec, rowHeight);
}

std::shared_ptr<Label> RecordingSettingsToolkit::makeLabel(std::string text, LabelStyle style) {
    return std::make_shared<RecordedLabel>(std::move(text), style);
}

std::shared_ptr<PopUp> RecordingSettingsToolkit::makePopUp(std::int64_t tag) {
    return std::make_shared<RecordedPopUp>(tag);
}

std::shared_ptr<Slider> RecordingSettingsToolkit::makeSlider(SliderSpec spec) {
    return std::make_shared<RecordedSlider>(std::move(spec));
}

std::shared_ptr<CheckBox> RecordingSettingsToolkit::makeCheckBox(std::string title, std::int64_t tag,
                                                                 CheckBoxPainter painter) {
    return std::make_shared<RecordedCheckBox>(std::move(title), tag, std::move(painter));
}

std::shared_ptr<Button> RecordingSettingsToolkit::makeButton(std::string title) {
    return std::make_shared<RecordedButton>(std::move(title));
}

bool select(PopUp& popUp, const std::string& title) {
    for (std::size_t i = 0; i < popUp.itemCount(); ++i) {
        if (popUp.item(i).title == title) {
            // Selecting comes before the action so that the callback sees the new selection.
            // Titles are compared exactly, the first match wins, and without a match no action is
            // sent.
            popUp.selectItemAtIndex(i);
            popUp.sendAction();
            return true;
        }
    }
    return false;
}

void drag(Slider& slider, const std::vector<double>& values) {
    for (double value : values) {
        // Each step is clamped by this toolkit's slider: dragging through 5 and 12 on a range of 0
        // to 10 sends two actions, with value() at 5 and then at 10.
        slider.setValue(value);
        slider.sendAction();
    }
}

void toggle(CheckBox& box) {
    // sendAction flips the box itself; a setOn before it would cancel the change.
    box.sendAction();
}

void press(Button& button) {
    button.sendAction();
}

SettingsView* findTitled(const SettingsWindow& window, ControlKind kind, const std::string& title) {
    for (auto* view : window.allViews()) {
        // This check makes the casts below valid, because the kind tells which interface the view
        // has. The result is a plain pointer that owns nothing.
        if (view->kind() != kind) continue;
        std::string text;
        if (kind == ControlKind::button) text = static_cast<Button*>(view)->title();
        if (kind == ControlKind::checkBox) text = static_cast<CheckBox*>(view)->title();
        if (kind == ControlKind::label) text = static_cast<Label*>(view)->text();
        if (text == title) return view;
    }
    return nullptr;
}

}  // namespace velmora::platform
