#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Velmora/platform/settings_toolkit.h"

namespace velmora::platform {

// Settings-window widgets held in memory. Every control remembers what it was
// given; the window records what was done to it in `events`. A test plays the
// user with select, drag, toggle and press, which change the control and call
// its action, while the setters the code under test uses never do.
class RecordingSettingsToolkit final : public SettingsToolkit {
public:
    class Window;

    std::unique_ptr<SettingsWindow> makeWindow(SettingsWindowSpec spec) override;
    std::shared_ptr<ScrollView> makeScrollView() override;
    std::shared_ptr<Stack> makeStack(StackSpec spec) override;
    std::shared_ptr<Label> makeLabel(std::string text, LabelStyle style) override;
    std::shared_ptr<PopUp> makePopUp(std::int64_t tag) override;
    std::shared_ptr<Slider> makeSlider(SliderSpec spec) override;
    std::shared_ptr<CheckBox> makeCheckBox(std::string title, std::int64_t tag,
                                           CheckBoxPainter painter) override;
    std::shared_ptr<Button> makeButton(std::string title) override;

    // The windows made so far (owned by whoever asked for them).
    std::vector<Window*> windows;
    // How a fitted stack answers fittingHeight(): this many points per row of
    // a vertical stack, plus the spacing between them.
    double rowHeight = 24;
};

class RecordingSettingsToolkit::Window final : public SettingsWindow {
public:
    explicit Window(SettingsWindowSpec spec) : spec_(std::move(spec)), contentSize_(spec_.contentSize) {}

    const SettingsWindowSpec& spec() const override { return spec_; }
    void setContent(std::shared_ptr<ScrollView> content) override { content_ = std::move(content); }
    std::shared_ptr<ScrollView> content() const override { return content_; }
    void setContentSize(Size size) override { contentSize_ = size; }
    Size contentSize() const override { return contentSize_; }
    void centre() override { events.push_back("centre"); }
    void show() override {
        events.push_back("show");
        visible_ = true;
    }
    void present() override {
        events.push_back("present");
        visible_ = true;
        key_ = true;
    }
    bool isVisible() const override { return visible_; }
    bool isKey() const override { return key_; }
    void close() override {
        events.push_back("close");
        visible_ = key_ = false;
    }

    std::vector<std::string> events;

private:
    SettingsWindowSpec spec_;
    Size contentSize_;
    std::shared_ptr<ScrollView> content_;
    bool visible_ = false;
    bool key_ = false;
};

// The user's side.
// Picks the item with this title; false when there is none.
bool select(PopUp& popUp, const std::string& title);
// Moves the knob through `values`, one action per step.
void drag(Slider& slider, const std::vector<double>& values);
void toggle(CheckBox& box);
void press(Button& button);

// The first control of a kind whose title (button, check box) or text (label)
// is `title`, under a window's content.
SettingsView* findTitled(const SettingsWindow& window, ControlKind kind, const std::string& title);

}  // namespace velmora::platform
