/*
 * Builds the settings window once, in the constructor, and then carries values both ways between
 * its controls and the stored preferences. A control's action writes to preferences_ and then
 * tells the owner through notifyChanged, while refresh reads the preferences, screens, players and
 * login item back into the controls. Slider and check box tags are indexes into constant tables,
 * so the table order, the member arrays and the switches on a tag have to agree. The actions
 * capture this, which is why the destructor clears them before it lets the window go.
 */
#include "Velmora/settings/settings_controller.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "Velmora/settings/monochrome_checkbox.h"

namespace velmora {

namespace {

using platform::Insets;
using platform::LabelStyle;
using platform::SliderSpec;
using platform::StackSpec;

// The row's position is the slider's tag, and key is the preference name that sliderChanged
// writes. A new row also needs its own case in storedValue and, unless three decimals suit it, in
// readout.
struct SliderRow {
    const char* title;
    double minimum;
    double maximum;
    const char* key;
};

// In tag order; the ranges are the preferences' clamping ranges.
constexpr SliderRow kSliders[SettingsController::kSliderCount] = {
    {"Audio sensitivity", 0.25, 8, "sensitivity"},  {"Intensity", 0, 1, "intensity"},
    {"Surface roughness", 0.02, 0.25, "roughness"}, {"Material lighting", 0.25, 2, "light"},
    {"Capsule opacity", 0, 1, "capsuleOpacity"},
};

struct CheckRow {
    const char* title;
    const char* key;
};

// The order must match the boxes array in the constructor: tag 0 is base_, 1 is paused_, 2 is
// automatic_. Swapping rows here alone would make a box store under one key and be refreshed from
// another.
constexpr CheckRow kChecks[] = {
    {"Idle motion", "baseMotion"},
    {"Pause visual", "visualPaused"},
    {"Listen when Velmora starts", "autoCapture"},
};

constexpr const char* kLaunchAtLoginTitle = "Start at Login";
// Names the two sliders it puts back, as their rows name them.
constexpr const char* kResetMaterialTitle = "Reset Roughness and Lighting";

constexpr const char* kExplanation =
    "Opacity applies only to the collapsed capsule. Music's controls and track information come through "
    "the accessibility bus; Accessibility… opens the desktop's accessibility settings, where High "
    "Contrast keeps the background opaque. Velmora hears only the player, through PulseAudio or PipeWire "
    "(Sound Settings…), and takes Music's artwork from its window.";

constexpr double kLabelWidth = 142;
// For a slider row this width is shared: 252 less the 8 of spacing and the 46 of the readout
// leaves 198 for the slider itself.
constexpr double kControlWidth = 252;
constexpr double kReadoutWidth = 46;
constexpr Insets kDocumentInsets{22, 24, 0, 24};
// The stack's top inset and the same again below it.
constexpr double kDocumentMargins = 44;
// Provisional, used while the stack is still empty; the constructor replaces it with the measured
// height once the controls are in place.
constexpr double kInitialDocumentHeight = 760;

// std::to_chars ignores the locale, so the decimal separator is a point on every desktop. Trailing
// zeros are kept: 0.02 with precision 3 gives "0.020". A value too long for the buffer gives an
// empty string.
std::string fixed(double value, int precision) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) return "";
    return std::string(buffer, result.ptr);
}

// The percentage is truncated, not rounded, so 0.2999 reads 29%. The small
// allowance keeps values that are exactly a whole percent in decimal from
// reading one lower through binary multiplication (0.29 × 100 is 28.999...).
std::string percent(double value) {
    double scaled = std::trunc(value * 100 + 1e-9);
    return fixed(scaled, 0) + "%";
}

double storedValue(const AppPreferences& preferences, std::int64_t tag) {
    switch (tag) {
        case 0:
            return preferences.sensitivity();
        case 1:
            return preferences.intensity();
        case 2:
            return preferences.roughness();
        case 3:
            return preferences.light();
        // Tag 4, the capsule opacity, lands here, and so would any tag without a case of its own.
        default:
            return preferences.capsuleOpacity();
    }
}

}  // namespace

// Tags 1 and 4 run from 0 to 1 and read as percentages, so 0.5 gives "50%"; tag 0 is a factor such
// as "1.5×"; roughness and lighting show three decimals, such as "0.020".
std::string SettingsController::readout(std::int64_t tag, double value) {
    switch (tag) {
        case 0:
            return fixed(value, 1) + "×";
        case 1:
        case 4:
            return percent(value);
        default:
            return fixed(value, 3);
    }
}

// The toolkit is used only during construction, whereas screens, workspace and loginItem are kept
// and may each be null; the code checks them before use. The preferences are dereferenced without
// a check and must not be null.
SettingsController::SettingsController(std::shared_ptr<AppPreferences> preferences,
                                       platform::SettingsToolkit& toolkit,
                                       std::shared_ptr<platform::Screens> screens,
                                       std::shared_ptr<platform::Workspace> workspace,
                                       std::shared_ptr<platform::LoginItem> loginItem)
    : preferences_(std::move(preferences)),
      screens_(std::move(screens)),
      workspace_(std::move(workspace)),
      loginItem_(std::move(loginItem)),
      names_{"Fluid", "Fusion", "Fold", "Black Hole", "Möbius Strip"},
      ids_{0, 1, 2, 4, 5} {
    window_ = toolkit.makeWindow({kTitle, {kWidth, kInitialDocumentHeight}, kMinimumHeight});
    auto scroll = toolkit.makeScrollView();
    window_->setContent(scroll);
    auto stack = toolkit.makeStack({StackSpec::Orientation::vertical, 14, StackSpec::Alignment::leading});
    scroll->setDocument(stack, kDocumentInsets);
    scroll->setDocumentHeight(kInitialDocumentHeight);

    shapePopup_ = toolkit.makePopUp(0);
    // The tag is what gets stored, not the position: the ids skip 3, so "Black Hole" sits at index
    // 3 but carries tag 4. names_ and ids_ must stay the same length and order.
    for (std::size_t i = 0; i < names_.size(); ++i) shapePopup_->addItem(names_[i], ids_[i]);
    shapePopup_->setAction([this](platform::PopUp&) { shapeChanged(); });
    stack->addView(row(toolkit, "Sculpture", shapePopup_));

    qualityPopup_ = toolkit.makePopUp(0);
    qualityPopup_->addItem("Full detail", 0);
    qualityPopup_->addItem("Compact", 1);
    qualityPopup_->setAction([this](platform::PopUp&) { qualityChanged(); });
    stack->addView(row(toolkit, "Rendering quality", qualityPopup_));

    // Left empty here, like the player menu below; refresh fills both, because their items depend
    // on the screens and players present at the time.
    displayPopup_ = toolkit.makePopUp(0);
    displayPopup_->setAction([this](platform::PopUp&) { displayChanged(); });
    stack->addView(row(toolkit, "Display", displayPopup_));

    for (std::size_t tag = 0; tag < kSliderCount; ++tag) {
        const auto& spec = kSliders[tag];
        auto control =
            toolkit.makeStack({StackSpec::Orientation::horizontal, 8, StackSpec::Alignment::centred});
        sliders_[tag] = toolkit.makeSlider(
            SliderSpec{spec.minimum, spec.maximum, static_cast<std::int64_t>(tag), true, spec.title});
        // A placeholder until refresh loads the stored value. It is set before the action is
        // attached, so nothing it sets off can reach sliderChanged, which would write the 0 to the
        // preferences and touch readout labels not yet made.
        sliders_[tag]->setValue(0);
        sliders_[tag]->setAction([this](platform::Slider& slider) { sliderChanged(slider); });
        LabelStyle readoutStyle;
        readoutStyle.fontSize = 12;
        readoutStyle.width = kReadoutWidth;
        readoutStyle.tabularDigits = true;
        values_[tag] = toolkit.makeLabel("", readoutStyle);
        control->addView(sliders_[tag]);
        control->addView(values_[tag]);
        stack->addView(row(toolkit, spec.title, control));
    }

    sourcePopup_ = toolkit.makePopUp(0);
    sourcePopup_->setAction([this](platform::PopUp&) { sourceChanged(); });
    stack->addView(row(toolkit, "Player", sourcePopup_));

    // Pointers to the members, so that the loop can fill them in the order of kChecks.
    std::shared_ptr<platform::CheckBox>* boxes[] = {&base_, &paused_, &automatic_};
    for (std::size_t tag = 0; tag < std::size(kChecks); ++tag) {
        *boxes[tag] = MonochromeCheckbox::make(toolkit, kChecks[tag].title, static_cast<std::int64_t>(tag));
        (*boxes[tag])->setAction([this](platform::CheckBox& box) { toggleChanged(box); });
        stack->addView(*boxes[tag]);
    }
    // Tagged after the three preference boxes; its state is the login item's.
    launchAtLogin_ =
        MonochromeCheckbox::make(toolkit, kLaunchAtLoginTitle, static_cast<std::int64_t>(std::size(kChecks)));
    launchAtLogin_->setAction([this](platform::CheckBox&) { launchAtLoginChanged(); });
    // Without a login item there is nothing to switch, so the box stays visible but disabled.
    launchAtLogin_->setEnabled(loginItem_ != nullptr);
    stack->addView(launchAtLogin_);

    auto restore = toolkit.makeButton(kResetMaterialTitle);
    restore->setAction([this](platform::Button&) { resetMaterial(); });
    stack->addView(restore);

    LabelStyle explanationStyle;
    explanationStyle.fontSize = 12;
    explanationStyle.wrappingWidth = 420;
    explanationStyle.secondary = true;
    stack->addView(toolkit.makeLabel(kExplanation, explanationStyle));

    auto buttons = toolkit.makeStack({StackSpec::Orientation::horizontal, 8, StackSpec::Alignment::centred});
    auto audio = toolkit.makeButton("Sound Settings…");
    audio->setAction([this](platform::Button&) { audioPermissions(); });
    auto music = toolkit.makeButton("Connect Music");
    music->setAction([this](platform::Button&) { connect(); });
    auto accessibility = toolkit.makeButton("Accessibility…");
    accessibility->setAction([this](platform::Button&) { musicPermissions(); });
    buttons->addView(audio);
    buttons->addView(music);
    buttons->addView(accessibility);
    stack->addView(buttons);

    LabelStyle problemStyle;
    problemStyle.fontSize = 12;
    problemStyle.wrappingWidth = 420;
    problem_ = toolkit.makeLabel("", problemStyle);
    stack->addView(problem_);
    // Both must be set before refresh, which can reach fitDocument through showProblem and uses
    // them there.
    scroll_ = scroll;
    stack_ = stack;

    refresh();
    // Needed even after refresh, since showProblem returns before fitting when the problem text
    // has not changed from the label's initial one.
    fitDocument();
    // The window opens showing every control, the hint and the buttons.
    window_->setContentSize({kWidth, stack_->fittingHeight() + kDocumentMargins});
    scroll->scrollToTop();
}

// No taller than the controls: a document taller than the window would
// leave an empty scroll range at the size the window opens with. A window
// made taller than the document still shows it whole from the top.
void SettingsController::fitDocument() {
    scroll_->setDocumentHeight(stack_->fittingHeight() + kDocumentMargins);
}

void SettingsController::showProblem() {
    std::string sentence = preferences_->problem();
    // Skips the new layout when the sentence is the same, as refresh comes through here each time.
    if (sentence == problem_->text()) return;
    problem_->setText(std::move(sentence));
    // A sentence of several lines must stay within the scrolled document.
    fitDocument();
}

// The controls' actions point back here: silence them before the window
// and its controls are torn down, since a toolkit may report changes while
// it destroys its widgets.
SettingsController::~SettingsController() {
    // The casts below rely on kind() naming the concrete type of each view. Walking the window's
    // views also reaches the buttons, which the constructor keeps only in local variables.
    for (auto* view : window_->allViews()) {
        switch (view->kind()) {
            case platform::ControlKind::popUp:
                static_cast<platform::PopUp*>(view)->setAction(nullptr);
                break;
            case platform::ControlKind::slider:
                static_cast<platform::Slider*>(view)->setAction(nullptr);
                break;
            case platform::ControlKind::checkBox:
                static_cast<platform::CheckBox*>(view)->setAction(nullptr);
                break;
            case platform::ControlKind::button:
                static_cast<platform::Button*>(view)->setAction(nullptr);
                break;
            default:
                break;
        }
    }
    // Members such as the check boxes are shared pointers and can keep their controls alive past
    // this point, by now without actions that lead back here.
    window_.reset();
}

// Label and control both get fixed widths, so the controls of all rows line up in one column,
// starting 142 + 12 = 154 from the row's left edge.
std::shared_ptr<platform::Stack> SettingsController::row(platform::SettingsToolkit& toolkit,
                                                         const std::string& title,
                                                         std::shared_ptr<platform::SettingsView> control) {
    auto stack = toolkit.makeStack({StackSpec::Orientation::horizontal, 12, StackSpec::Alignment::centred});
    LabelStyle style;
    style.fontSize = 13;
    style.width = kLabelWidth;
    stack->addView(toolkit.makeLabel(title, style));
    control->setFixedWidth(kControlWidth);
    stack->addView(std::move(control));
    return stack;
}

void SettingsController::open() {
    // Comes before the window is shown, so that changes to screens, players or preferences since
    // the last opening are already in the controls.
    refresh();
    window_->centre();
    window_->show();
    window_->present();
}

void SettingsController::refresh() {
    shapePopup_->selectItemWithTag(preferences_->shape());
    // Any stored quality other than "compact" shows as full detail.
    qualityPopup_->selectItemAtIndex(preferences_->quality() == "compact" ? 1 : 0);

    displayPopup_->removeAllItems();
    // With no screen source the list is empty, and the menu holds just "Main display".
    for (auto& item : displayMenuItems(screens_ ? screens_->screens() : std::vector<platform::Screen>{})) {
        displayPopup_->addItem(std::move(item.title), item.tag);
    }
    displayPopup_->selectItemWithTag(preferences_->displayID());

    for (std::size_t tag = 0; tag < kSliderCount; ++tag) {
        sliders_[tag]->setValue(storedValue(*preferences_, static_cast<std::int64_t>(tag)));
    }
    writeReadouts();
    fillSourcePopup(sourceChoices());

    base_->setOn(preferences_->baseMotion());
    paused_->setOn(preferences_->visualPaused());
    automatic_->setOn(preferences_->autoCapture());
    // What the session will really start, which a stale entry or another
    // program may have made differ from the stored choice.
    launchAtLogin_->setOn(loginItem_ && loginItem_->enabled());
    showProblem();
}

// Builds the list in a fixed order: the two built-in entries, the players reported now, then the
// stored source if it is still absent. fillSourcePopup depends on the stored source being in the
// result.
std::vector<SettingsController::SourceChoice> SettingsController::sourceChoices() const {
    std::vector<SourceChoice> choices{{"Automatic", ""}, {"Music", "music"}};
    if (players) {
        for (auto& player : players()) {
            // Compares with everything gathered so far, so a source reported twice, or one equal
            // to a built-in entry, keeps its first title and gets a single item.
            const bool listed = std::any_of(choices.begin(), choices.end(),
                                            [&](const SourceChoice& c) { return c.source == player.source; });
            if (!listed) choices.push_back(std::move(player));
        }
    }
    // A player chosen earlier that does not run now keeps an item of its
    // own, so that the menu shows what is stored rather than another choice.
    auto stored = preferences_->musicSource();
    if (std::none_of(choices.begin(), choices.end(),
                     [&](const SourceChoice& c) { return c.source == stored; })) {
        // No title is known for a player that is not running, so its source serves as the title
        // too.
        choices.push_back({stored, stored});
    }
    return choices;
}

// Keeps sources_ parallel to the menu: item i stands for sources_[i], which is how sourceChanged
// turns the selected index back into a source.
void SettingsController::fillSourcePopup(std::vector<SourceChoice> choices) {
    sourcePopup_->removeAllItems();
    sources_.clear();
    for (std::size_t i = 0; i < choices.size(); ++i) {
        sourcePopup_->addItem(choices[i].title, static_cast<std::int64_t>(i));
        sources_.push_back(choices[i].source);
    }
    // The search finds a match because both callers pass the result of sourceChoices, which
    // includes the stored source. Otherwise the index would be one past the last item.
    auto stored = std::find(sources_.begin(), sources_.end(), preferences_->musicSource());
    sourcePopup_->selectItemAtIndex(static_cast<std::size_t>(stored - sources_.begin()));
    // Moved only now, after the loop has read the choices; refreshPlayers compares the next list
    // with this one.
    shownChoices_ = std::move(choices);
}

void SettingsController::refreshPlayers() {
    auto choices = sourceChoices();
    // Rebuilds the menu only when the list differs, so that repeated calls do not clear and refill
    // it for nothing. An unchanged list leaves the selection untouched as well.
    if (choices != shownChoices_) fillSourcePopup(std::move(choices));
}

// Shows the stored values rather than the slider positions, so the text reflects what the
// preferences hold after a write.
void SettingsController::writeReadouts() {
    for (std::size_t tag = 0; tag < kSliderCount; ++tag) {
        auto t = static_cast<std::int64_t>(tag);
        values_[tag]->setText(readout(t, storedValue(*preferences_, t)));
    }
}

void SettingsController::notifyChanged() {
    if (changed) changed();
}

void SettingsController::shapeChanged() {
    // A pop-up with nothing selected has no tag to store.
    if (auto tag = shapePopup_->selectedTag()) preferences_->set("shape", *tag);
    // Must follow the write: refresh selects the stored shape, so running it first would put the
    // menu back on the old one.
    refresh();
    notifyChanged();
}

void SettingsController::qualityChanged() {
    // Relies on "Compact" having been added second. No selection compares unequal to 1 and is
    // stored as "detail".
    preferences_->set("quality",
                      qualityPopup_->selectedIndex() == std::optional<std::size_t>(1) ? "compact" : "detail");
    notifyChanged();
}

void SettingsController::displayChanged() {
    // Tag 0 stands for the main display; the other items carry their screen's display number.
    if (auto tag = displayPopup_->selectedTag()) preferences_->set("displayID", *tag);
    notifyChanged();
}

void SettingsController::sourceChanged() {
    auto index = sourcePopup_->selectedIndex();
    // The check covers both an empty selection and an index beyond the list; in either case
    // nothing is stored, though the owner is still notified.
    if (index && *index < sources_.size()) preferences_->set("musicSource", sources_[*index]);
    notifyChanged();
}

void SettingsController::sliderChanged(platform::Slider& slider) {
    auto tag = slider.tag();
    // Checked before the tag is used as an index into kSliders.
    if (tag >= 0 && tag < static_cast<std::int64_t>(kSliderCount)) {
        preferences_->set(kSliders[tag].key, slider.value());
    }
    writeReadouts();
    notifyChanged();
}

void SettingsController::toggleChanged(platform::CheckBox& button) {
    auto tag = button.tag();
    // The launch box carries tag 3, just outside this table, and has an action of its own, as its
    // state does not come from the preferences alone.
    if (tag >= 0 && tag < static_cast<std::int64_t>(std::size(kChecks))) {
        preferences_->set(kChecks[tag].key, button.isOn());
    }
    notifyChanged();
}

// The choice is stored only once the login item has accepted it. On refusal the preference keeps
// its old value and the reason, if there is one, goes to loginItemRefused.
void SettingsController::launchAtLoginChanged() {
    const bool on = launchAtLogin_->isOn();
    std::string failure;
    if (loginItem_ && loginItem_->setEnabled(on, failure)) {
        preferences_->set("launchAtLogin", on);
    } else if (!failure.empty() && loginItemRefused) {
        loginItemRefused(failure);
    }
    // Reads the real state back, so a box the user has just ticked loses its tick again if the
    // login item is still off.
    launchAtLogin_->setOn(loginItem_ && loginItem_->enabled());
    notifyChanged();
}

void SettingsController::resetMaterial() {
    preferences_->resetMaterial();
    // The reset changes preferences behind the sliders, so their positions and readouts have to be
    // loaded again.
    refresh();
    notifyChanged();
}

void SettingsController::connect() {
    if (connectMusic) connectMusic();
}

void SettingsController::audioPermissions() {
    // An address the desktop has no settings for opens nothing, which is all
    // the user can be offered then.
    if (workspace_) workspace_->openURL(kAudioPermissionsAddress);
}

void SettingsController::musicPermissions() {
    if (workspace_) workspace_->openURL(kMusicPermissionsAddress);
}

}  // namespace velmora
