#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/image.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/task.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/imaging.h"
#include "Velmora/platform/web_view.h"

namespace velmora {

class AppPreferences;
class FloatingPanelController;
class SettingsController;
class StatusMenu;

// What the self-test looks at and works: the shell's parts and the few
// operations it checks. Main thread.
class SelfTestSubject {
public:
    virtual ~SelfTestSubject() = default;

    // The run stops once this holds.
    virtual bool isQuitting() const = 0;
    virtual platform::Runtime& runtime() const = 0;
    virtual AppPreferences& preferences() const = 0;
    // None before the launch.
    virtual FloatingPanelController* panelController() const = 0;
    virtual std::shared_ptr<platform::WebView> webView() const = 0;
    virtual SettingsController* settingsWindow() const = 0;
    virtual StatusMenu* statusMenu() const = 0;
    // Another controller over the same store, as the next launch makes it.
    virtual std::unique_ptr<FloatingPanelController> freshController() const = 0;
    virtual std::string lastUserAction() const = 0;
    virtual bool effectivePause() const = 0;
    virtual bool motionOverride() const = 0;
    virtual void setMotionOverride(bool override) = 0;
    virtual void publishNow() = 0;
    // Whether the page server runs, on which port.
    virtual bool serving() const = 0;
    virtual std::uint16_t pagePort() const = 0;
    // Encodes the pictures; none: no picture is written.
    virtual platform::Imaging* imaging() const = 0;
    virtual const std::filesystem::path& support() const = 0;
    virtual const std::string& bundlePath() const = 0;
    virtual std::string systemVersion() const = 0;
    virtual void endRun(int status) = 0;
};

// The self-test of a "--self-test" run: 45 checks of the capsule, the page,
// the status menu, the settings window and the page server, made in a fixed
// order on the validation settings, then "native-validation.json" and the
// pictures "native-compact.png", "native-expanded.png" and
// "native-transparency.png" in the support folder, and the application asked
// to terminate. The exit status is 0 only when the report was written and
// every check passed. No step waits for ever: an evaluation or a snapshot
// that has not answered after `kAnswerLimit` fails its check and the run goes
// on. Main thread only.
class SelfTest {
public:
    static constexpr double kAnswerLimit = 5.0;
    static constexpr const char* kReportName = "native-validation.json";
    static constexpr const char* kNote =
        "Native API and app-local down/up dispatch; no global HID, no physical click claim, no Music "
        "commands or permission requested.";
    static constexpr const char* kStateScript = "window.companionState?.()";

    // The whole run. It ends early, without a report, once the shell is gone
    // or quitting.
    static platform::Task<> run(std::weak_ptr<SelfTestSubject> shell);

    // A point of the page (top-left origin) in the coordinates of the window
    // (bottom-left origin) that holds the web view at `webFrame`.
    static platform::Point windowPoint(platform::Point pagePoint, const platform::Rect& webFrame,
                                       bool flipped);

private:
    explicit SelfTest(std::weak_ptr<SelfTestSubject> shell);

    platform::Task<> sequence();
    // Writes the report, sets the exit status and asks to terminate.
    void finish();
    // Refreshes `app_` after a suspension; false once the run must stop.
    bool alive();
    SelfTestSubject& app() const { return *app_; }
    FloatingPanelController& controller() const { return *app_->panelController(); }

    void check(const std::string& name, bool passed);
    platform::Task<platform::ScriptResult> evaluate(std::string script);
    platform::Task<platform::Packet> state();
    platform::Task<> wait(double seconds);
    // False when the web view did not answer in time; a missing image is
    // no failure, it only writes nothing.
    platform::Task<bool> snapshot(std::string name);
    // The centre of a page element as the page reports it.
    platform::Task<std::optional<platform::Point>> elementCentre(const std::string& id);
    void writePicture(const std::string& name, const platform::Image& image);
    platform::Task<> click(platform::Point point, std::int64_t firstEventNumber, double interval,
                           bool postRelease);
    platform::Task<> opacityChecks();

    std::weak_ptr<SelfTestSubject> shell_;
    SelfTestSubject* app_ = nullptr;
    platform::Packet checks_ = platform::Packet::array();
    platform::Packet hitTests_ = platform::Packet::object();
    platform::Packet transitions_ = platform::Packet::object();
    platform::Packet focusAtExpanded_ = platform::Packet::object();
    platform::Packet finalState_ = platform::Packet::object();
};

}  // namespace velmora
