#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Velmora/settings/display_choices.h"
#include "Velmora/platform/login_item.h"
#include "Velmora/platform/settings_toolkit.h"
#include "Velmora/platform/workspace.h"
#include "Velmora/preferences/app_preferences.h"

namespace velmora {

// The settings window: one column of controls, each bound to one preference.
// Every value is read from the preferences and every change written through
// them; after a change the shell hears `changed`. One controller lives as
// long as the application; closing the window keeps it and its controls, and
// the next open() shows fresh values. Main thread only.
class SettingsController {
public:
    // One entry of the "Player" menu: its title and what choosing it stores
    // as "musicSource".
    struct SourceChoice {
        std::string title;
        std::string source;
        friend bool operator==(const SourceChoice&, const SourceChoice&) = default;
    };

    static constexpr const char* kTitle = "Velmora — Settings";
    // The window's width at its first opening; its height is what the
    // controls need. The user may make it smaller down to kMinimumHeight,
    // the document then scrolls.
    static constexpr double kWidth = 500;
    static constexpr double kMinimumHeight = 240;
    static constexpr const char* kAudioPermissionsAddress =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    static constexpr const char* kMusicPermissionsAddress =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    static constexpr std::size_t kSliderCount = 5;

    // Builds the window and every control, fills them from the preferences and
    // leaves the window closed.
    // `screens` may be null: the display menu then offers only the main
    // display. The workspace opens the two permission addresses; without one
    // their buttons do nothing. Without a login item (a self-test, the
    // settings tool) "Start at Login" is shown off and cannot be changed.
    SettingsController(std::shared_ptr<AppPreferences> preferences, platform::SettingsToolkit& toolkit,
                       std::shared_ptr<platform::Screens> screens,
                       std::shared_ptr<platform::Workspace> workspace,
                       std::shared_ptr<platform::LoginItem> loginItem = nullptr);
    ~SettingsController();
    SettingsController(const SettingsController&) = delete;
    SettingsController& operator=(const SettingsController&) = delete;

    // Refreshes, centres, shows and focuses the window.
    void open();
    // Sets every control from the preferences; writes nothing. The shell also
    // calls it when a preference changed elsewhere.
    void refresh();

    std::function<void()> changed;
    std::function<void()> connectMusic;
    // Told why "Start at Login" could not be changed; the box then shows
    // what is really registered.
    std::function<void(const std::string&)> loginItemRefused;
    // The running players the "Player" menu offers after "Automatic" and
    // "Music", in menu order; none while unset.
    std::function<std::vector<SourceChoice>()> players;

    // Rebuilds the "Player" menu when the running players changed; the rest
    // of the window is left as it is.
    void refreshPlayers();

    // Shows what the user should know about saving the settings (a save that
    // fails, a settings file moved aside) in a line under the buttons, or
    // nothing. The store learns of a failure on its own queue, later than any
    // change: the shell calls this on its ticks, refresh() does too. Touches
    // the label only when the sentence changed.
    void showProblem();

    // The controls' actions, in the user's name.
    void shapeChanged();
    void qualityChanged();
    void displayChanged();
    void sourceChanged();
    void sliderChanged(platform::Slider& slider);
    void toggleChanged(platform::CheckBox& button);
    void launchAtLoginChanged();
    void resetMaterial();
    void connect();
    void audioPermissions();
    void musicPermissions();

    // A slider's read-out for a value, in the C locale whatever the user's
    // locale: "2.0×", "85%", "0.060".
    static std::string readout(std::int64_t tag, double value);

    platform::SettingsWindow& window() const { return *window_; }
    platform::PopUp& shapePopup() const { return *shapePopup_; }
    platform::PopUp& qualityPopup() const { return *qualityPopup_; }
    platform::PopUp& displayPopup() const { return *displayPopup_; }
    platform::PopUp& sourcePopup() const { return *sourcePopup_; }
    // What each item of the "Player" menu stores, in menu order.
    const std::vector<std::string>& sources() const { return sources_; }
    platform::Slider& slider(std::size_t tag) const { return *sliders_.at(tag); }
    platform::Label& value(std::size_t tag) const { return *values_.at(tag); }
    platform::CheckBox& base() const { return *base_; }
    platform::CheckBox& paused() const { return *paused_; }
    platform::CheckBox& automatic() const { return *automatic_; }
    platform::CheckBox& launchAtLogin() const { return *launchAtLogin_; }
    platform::Label& problem() const { return *problem_; }
    const std::vector<std::string>& names() const { return names_; }

private:
    std::shared_ptr<platform::Stack> row(platform::SettingsToolkit& toolkit, const std::string& title,
                                         std::shared_ptr<platform::SettingsView> control);
    void writeReadouts();
    void fitDocument();
    std::vector<SourceChoice> sourceChoices() const;
    void fillSourcePopup(std::vector<SourceChoice> choices);
    void notifyChanged();

    std::shared_ptr<AppPreferences> preferences_;
    std::shared_ptr<platform::Screens> screens_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::LoginItem> loginItem_;
    std::unique_ptr<platform::SettingsWindow> window_;
    std::shared_ptr<platform::ScrollView> scroll_;
    std::shared_ptr<platform::Stack> stack_;
    std::shared_ptr<platform::PopUp> shapePopup_;
    std::shared_ptr<platform::PopUp> qualityPopup_;
    std::shared_ptr<platform::PopUp> displayPopup_;
    std::shared_ptr<platform::PopUp> sourcePopup_;
    std::vector<SourceChoice> shownChoices_;
    std::vector<std::string> sources_;
    std::array<std::shared_ptr<platform::Slider>, kSliderCount> sliders_;
    std::array<std::shared_ptr<platform::Label>, kSliderCount> values_;
    std::shared_ptr<platform::CheckBox> base_;
    std::shared_ptr<platform::CheckBox> paused_;
    std::shared_ptr<platform::CheckBox> automatic_;
    std::shared_ptr<platform::CheckBox> launchAtLogin_;
    std::shared_ptr<platform::Label> problem_;
    std::vector<std::string> names_;
    std::vector<int> ids_;
};

}  // namespace velmora
