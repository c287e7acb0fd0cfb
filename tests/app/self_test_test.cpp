/*
 * Drives the application shell's self-test from launch to termination against desktop doubles and
 * a scripted web page, then judges it by the written report and the exit status. launch() builds
 * the shell and waits until the page has been loaded; play() sends "ready" and advances the
 * runtime in small steps, letting the page react to clicks. The page keeps the shell's last state
 * packet and answers from it, so checks on the page see what the shell really sent. Faults must be
 * in place before play(): those on the page go between launch() and play(), those on the toolkit,
 * workspace or store before launch().
 */
#include "Velmora/app/self_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "Velmora/app/app_delegate.h"
#include "tests/app/shell_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::Packet;
using platform::ScriptResult;

// The checks of a full run, in their order.
const std::vector<std::string> kAllChecks = {
    "Bundled companion page loaded",
    "Compact loads real sculpture renderer",
    "Compact cannot take keyboard focus",
    "Capsule accepts first click without app activation",
    "Own native window shell has alpha without fading content",
    "Compact width is 220 points",
    "Custom position remains below the original top anchor",
    "Expanded panel at custom position stays reachable",
    "Collapse restores dragged capsule position",
    "Hide and show preserve dragged position",
    "A fresh controller restores saved placement",
    "Reset returns the capsule to its default top placement",
    "Native compact click opens the panel without dragging",
    "Status menu installed",
    "WK capsule button reaches native bridge",
    "Expanded native panel",
    "Expanded controls never depend on pointer polling",
    "Expanded panel receives key-window focus",
    "WebKit receives first responder",
    "Footer buttons are not covered by another web element",
    "Native hit-test reaches WebKit button connect",
    "Native hit-test reaches WebKit button capture",
    "Native hit-test reaches WebKit button settings",
    "App-local down/up reaches visual-pause through WKWebView",
    "WebGL renders existing sculpture",
    "Panel stays below menu/notch safe area",
    "WKWebView sculpture 0",
    "WKWebView sculpture 1",
    "WKWebView sculpture 2",
    "WKWebView sculpture 4",
    "WKWebView sculpture 5",
    "Visual pause independent of audio",
    "WebKit viewport remains fixed during native morph",
    "Interrupted resize settles at expanded size",
    "WK settings button reaches native bridge",
    "Native settings opens",
    "Settings exposes only five sculptures",
    "Native opacity action persists",
    "Native opacity action updates the collapsed web surface",
    "Opacity preserves the same sculpture canvas",
    "Opening Settings previews the collapsed capsule",
    "Hide removes native window",
    "Reopening expanded panel restores key focus and mouse",
    "Compact retains sculpture renderer",
    "In-process asset listener configured",
};

// The settings widgets, except that the opacity slider carries another tag.
class RetaggingToolkit final : public platform::SettingsToolkit {
public:
    // Does the actual building and recording. Apart from makeSlider() the overrides pass their
    // arguments straight through, so both toolkits give the same widgets.
    platform::RecordingSettingsToolkit inner;
    std::unique_ptr<platform::SettingsWindow> makeWindow(platform::SettingsWindowSpec spec) override {
        return inner.makeWindow(std::move(spec));
    }
    std::shared_ptr<platform::ScrollView> makeScrollView() override { return inner.makeScrollView(); }
    std::shared_ptr<platform::Stack> makeStack(platform::StackSpec spec) override {
        return inner.makeStack(spec);
    }
    std::shared_ptr<platform::Label> makeLabel(std::string text, platform::LabelStyle style) override {
        return inner.makeLabel(std::move(text), style);
    }
    std::shared_ptr<platform::PopUp> makePopUp(std::int64_t tag) override { return inner.makePopUp(tag); }
    std::shared_ptr<platform::Slider> makeSlider(platform::SliderSpec spec) override {
        // A slider requested with tag 4 is built with tag 40; other tags pass unchanged. The
        // slider still exists in the window, but a lookup by tag 4 no longer finds it.
        if (spec.tag == 4) spec.tag = 40;
        return inner.makeSlider(std::move(spec));
    }
    std::shared_ptr<platform::CheckBox> makeCheckBox(std::string title, std::int64_t tag,
                                                     platform::CheckBoxPainter painter) override {
        return inner.makeCheckBox(std::move(title), tag, std::move(painter));
    }
    std::shared_ptr<platform::Button> makeButton(std::string title) override {
        return inner.makeButton(std::move(title));
    }
};

// The companion page as the self-test sees it: it keeps the last state
// packet, answers the self-test's scripts from it, posts what its buttons
// post, and answers a little later, as a real page does. A script containing
// one of `failing` fails; one containing one of `silent` is never answered.
class ScriptedPage final : public platform::RecordingWebView {
public:
    // Measured from the page's top left. answer() gives this point to the self-test and
    // noticeClicks() compares clicks with it, so the two must share it. It must also differ from
    // the {100, 600} given for other elements, or clicks on those would count as pause clicks.
    static constexpr platform::Point kPauseButton{500, 40};

    explicit ScriptedPage(platform::MainThread& main) : main_(main) {}

    // Read each time the state script is answered, so a test may still change it after launch().
    bool hasRenderer = true;
    std::vector<std::string> failing;
    std::vector<std::string> silent;
    bool snapshotsAnswer = true;
    // Zero until launch() fills it in; say() builds the frame's URL from it.
    std::uint16_t port = 0;
    // Each new packet replaces the previous one whole. Before the first one, lookups in this empty
    // object simply find nothing.
    Packet lastPacket = Packet::object();
    // Called synchronously at the start of takeSnapshot(), even when the snapshot will stay
    // unanswered, so a test can look at the shell at that very moment.
    std::function<void()> onSnapshot;

    void evaluateJavaScript(const std::string& script,
                            std::function<void(ScriptResult)> completion) override {
        evaluated.push_back(script);
        // Silence is decided before answer() runs, so an unanswered script has no effect on the
        // page: it stores no packet and posts no message. Its completion is kept uncalled, which
        // leaves the self-test to end the wait by itself. A text listed in both vectors counts as
        // silent.
        for (const auto& text : silent) {
            if (script.find(text) != std::string::npos) {
                pendingEvaluations.emplace_back(script, std::move(completion));
                return;
            }
        }
        // Runs for failing scripts too: what the script does to the page still happens, and only
        // its result is replaced by the error below.
        ScriptResult result = answer(script);
        for (const auto& text : failing) {
            if (script.find(text) != std::string::npos)
                result = {nullptr, "TypeError: null is not an object"};
        }
        // Posting rather than calling makes the completion run after this method has returned.
        // Code that relied on an immediate answer would therefore show up here.
        main_.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
    }

    void takeSnapshot(std::function<void(std::optional<platform::Image>)> completion) override {
        if (onSnapshot) onSnapshot();
        if (!snapshotsAnswer) {
            pendingSnapshots.push_back(std::move(completion));
            return;
        }
        // 4 x 4 pixels of 4 bytes each make the 64 bytes.
        platform::Image image{4, 4, std::vector<std::uint8_t>(64, 0xff)};
        main_.post([completion = std::move(completion), image] { completion(image); });
    }

    // Calls the registered handler directly, with a body such as {"action": "expand"}, so the
    // shell has received the message when this returns. Without a handler the message is dropped.
    // The port must be set first, as it becomes part of the URL the message claims to come from.
    void say(const std::string& action) {
        platform::ScriptMessage message;
        message.name = "native";
        message.body = {{"action", action}};
        message.frameInfo.isMainFrame = true;
        message.frameInfo.url = "http://127.0.0.1:" + std::to_string(port) + "/companion/index.html";
        auto handler = handlers.find("native");
        if (handler != handlers.end()) handler->second(message);
    }

    // Answers a left click on the pause button that reached the page.
    void noticeClicks(const platform::FakeCapsuleWindow& window) {
        // seen_ survives between calls, so each delivered event is looked at once; restarting from
        // zero would post the same pause click again on every step.
        for (; seen_ < window.delivered.size(); ++seen_) {
            const auto& event = window.delivered[seen_];
            if (event.type != platform::EventType::leftMouseUp) continue;
            // Window coordinates count up from the bottom and page coordinates down from the top.
            // In a window 640 high, a click at y = 600 is 40 from the top and so lies on the pause
            // button.
            const double fromTop = window.frame().height() - event.locationInWindow.y;
            if (std::abs(event.locationInWindow.x - kPauseButton.x) < 1 &&
                std::abs(fromTop - kPauseButton.y) < 1) {
                say("visualPause");
            }
        }
    }

private:
    // Returns a reference, and the same static object whenever "app" is absent, because callers
    // compare app().find() with the end() of a second app() call. Returning a copy would make
    // those iterators belong to different objects.
    const Packet& app() const {
        static const Packet none = Packet::object();
        auto found = lastPacket.find("app");
        return found != lastPacket.end() ? *found : none;
    }
    // Gives null when the packet has no settings or lacks the key.
    Packet setting(const char* key) const {
        auto settings = app().find("settings");
        if (settings == app().end()) return nullptr;
        auto found = settings->find(key);
        return found != settings->end() ? *found : Packet(nullptr);
    }

    ScriptResult answer(const std::string& script) {
        const std::string receive = "window.receiveNative?.(";
        if (script.rfind(receive, 0) == 0) {
            // Strips the call around the packet: the prefix in front and one closing parenthesis
            // at the end. From window.receiveNative?.({"app":{}}) this leaves {"app":{}}. A script
            // ending in anything more, such as a semicolon, would not parse.
            lastPacket = Packet::parse(script.substr(receive.size(), script.size() - receive.size() - 1));
            return {};
        }
        if (script == SelfTest::kStateScript) {
            // The pause state and the shape come from the last packet, so a change made in the
            // shell is visible here only once it has been sent to the page. A missing value reads
            // as not paused.
            auto paused = app().find("visualPaused");
            return {{{"ready", true},
                     {"hasRenderer", hasRenderer},
                     {"visualPaused", paused != app().end() && *paused == true},
                     {"effect", {{"shape", setting("shape")}, {"available", true}}}},
                    ""};
        }
        if (script.find("getElementById('open').click()") != std::string::npos) {
            // The shell handles the message before the click script's own result is posted.
            say("expand");
            return {true, ""};
        }
        if (script.find("getElementById('settings').click()") != std::string::npos) {
            say("settings");
            return {true, ""};
        }
        // Must stay ahead of the general rectangle case below: a script matching both has to get
        // the pause button's point, or noticeClicks() would not recognise the click that follows.
        if (script.find("getElementById('visual-pause')") != std::string::npos) {
            return {{{"x", kPauseButton.x}, {"y", kPauseButton.y}}, ""};
        }
        if (script.find("getBoundingClientRect();return {x:") != std::string::npos) {
            return {{{"x", 100}, {"y", 600}}, ""};
        }
        if (script.find("backgroundColor") != std::string::npos) {
            // Echoes the opacity last sent, for example rgba(12, 12, 14, 0.1); without that
            // setting the last component is the word null.
            return {"rgba(12, 12, 14, " + setting("capsuleOpacity").dump() + ")", ""};
        }
        if (script.find("elementFromPoint") != std::string::npos ||
            script.find("opacityCanvas") != std::string::npos) {
            return {true, ""};
        }
        // A script not covered above fails instead of succeeding by default, so a script added to
        // the self-test needs a case here.
        return {nullptr, "ReferenceError: unknown script"};
    }

    // Held by reference, so the main thread must outlive the page.
    platform::MainThread& main_;
    std::size_t seen_ = 0;
};

struct SelfTestRun : ::testing::Test, ShellDoubles {
    RetaggingToolkit retagging;
    // Looked up each time the toolkit is asked for, so setting it after SetUp() but before
    // launch() is enough.
    bool sliderMissing = false;
    // The first web view made, the one the tests steer. Later ones are ScriptedPages as well, but
    // keep port 0 and are not passed to noticeClicks().
    std::shared_ptr<ScriptedPage> page;
    std::shared_ptr<AppDelegate> shell;

    void SetUp() override {
        makeFolder("velmora-selftest-");
        makeWebView = [this]() -> std::shared_ptr<platform::WebView> {
            auto made = std::make_shared<ScriptedPage>(runtime.mainThread());
            if (!page) page = made;
            return made;
        };
        // Each byte of the 220 x 56 x 4 image is 25, and 25 / 255 is about 0.098, hence the 10 %.
        // The hit result is the same for every point, so hit-tests do not depend on where an
        // element lies.
        prepareWindow = [](platform::FakeCapsuleWindow& window, platform::RecordingClippingView& clipping) {
            // What the desktop composes: the page's background at 10 %.
            window.image = platform::Image{220, 56, std::vector<std::uint8_t>(220 * 56 * 4, 25)};
            // Every point of the window is in the web view.
            clipping.hit = [](platform::Point) { return platform::ViewHit{"WebKitWebView", true}; };
        };
        settingsToolkit = [this]() -> platform::SettingsToolkit& {
            return sliderMissing ? static_cast<platform::SettingsToolkit&>(retagging) : toolkit;
        };
    }
    // The shell is shut down and released first, then work still posted is run, and the folder
    // goes last so that it still exists while that work runs.
    void TearDown() override {
        if (shell) shell->shutdown();
        shell.reset();
        runtime.runUntilIdle();
        removeFolder();
    }

    // The first window is the capsule's; a later one belongs to a second
    // controller.
    platform::FakeCapsuleWindow& window() const { return *windows.front(); }
    fs::path support() const { return folder / "support"; }

    void launch() {
        AppParts parts = ShellDoubles::parts(std::make_shared<AppPreferences>(store),
                                             std::make_shared<music::FakeMusicAXClient>(),
                                             std::make_shared<platform::StampImaging>());
        parts.statusBar = std::make_shared<platform::FakeStatusBar>();
        shell = std::make_shared<AppDelegate>(std::move(parts), CommandLine({"--self-test"}));
        // The delegate has to be set before launch() so that it is there to receive the launch.
        application.setDelegate(shell);
        application.launch();
        // The server reports its port from its own thread.
        for (int i = 0; i < 1000 && page->loads.empty(); ++i) {
            // This waits in real time, up to about 10 seconds (1000 tries of 10 ms), because the
            // server's thread does not follow the runtime's clock. play() advances that clock
            // itself and needs no sleep.
            runtime.runUntilIdle();
            if (page->loads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(page->loads.empty());
        // Has to happen before the first say(), which puts the port into the message's URL.
        page->port = shell->pagePort();
    }

    // Says "ready" and plays the page until the application has terminated
    // (or a minute has passed).
    void play() {
        page->say("ready");
        // 6000 steps of 0.01 s are the minute, counted on the runtime's clock.
        for (int step = 0; step < 6000 && !application.terminated; ++step) {
            runtime.advance(0.01);
            // Clicks are looked for after each step, so the page reacts to one within the step
            // that delivered it.
            page->noticeClicks(window());
        }
        ASSERT_TRUE(application.terminated);
    }
    void run() {
        launch();
        play();
    }

    // Gives null when no report was written. Malformed text yields a discarded value rather than
    // an exception, so reading "checks" from it is what fails.
    Packet report() const {
        std::ifstream file(support() / SelfTest::kReportName);
        if (!file) return nullptr;
        return Packet::parse(file, nullptr, false);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        // Kept in a variable because at() returns a reference into it; looping over
        // report().at("checks") directly would leave that reference dangling.
        const Packet written = report();
        for (const auto& check : written.at("checks")) found.push_back(check.at("name"));
        return found;
    }
    std::vector<std::string> failed() const {
        std::vector<std::string> found;
        const Packet written = report();
        for (const auto& check : written.at("checks")) {
            // Anything but true counts as failed, and a check without "passed" throws instead of
            // slipping through.
            if (check.at("passed") != true) found.push_back(check.at("name"));
        }
        return found;
    }
};

TEST_F(SelfTestRun, EverythingAnsweringPassesAllChecksAndReportsThem) {
    run();
    EXPECT_EQ(names(), kAllChecks);
    EXPECT_EQ(failed(), std::vector<std::string>{});
    EXPECT_EQ(shell->exitStatus(), 0);

    Packet written = report();
    std::set<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.insert(key);
    // Compared as an exact set, so adding or dropping a top-level report key has to be matched
    // here.
    EXPECT_EQ(keys, (std::set<std::string>{"bundlePath", "system", "checks", "app", "web", "port", "motion",
                                           "transitions", "focusAtExpanded", "hitTests", "note"}));
    EXPECT_EQ(written["note"], SelfTest::kNote);
    EXPECT_EQ(written["bundlePath"], folder.string());
    EXPECT_EQ(written["system"], application.osVersion);
    EXPECT_EQ(written["port"], shell->pagePort());
    EXPECT_EQ(written["web"]["hasRenderer"], true);
    // The run ends collapsed, whereas focusAtExpanded below still holds the values recorded while
    // the panel was open.
    EXPECT_EQ(written["app"]["expanded"], false);
    EXPECT_EQ(written["focusAtExpanded"]["expanded"], true);
    EXPECT_EQ(written["focusAtExpanded"]["isKeyWindow"], true);
    for (const char* id : {"connect", "capture", "settings"})
        EXPECT_EQ(written["hitTests"][id]["inWebTree"], true);
    EXPECT_TRUE(written["transitions"]["opening"].contains("durationMs"));
    EXPECT_TRUE(written["transitions"]["interrupted"].contains("frames"));

    // Pretty-printed, and the three pictures beside it.
    std::ifstream file(support() / SelfTest::kReportName);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An opening brace, a newline and two spaces show that the report is indented by two.
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    for (const char* picture : {"native-compact.png", "native-expanded.png", "native-transparency.png"}) {
        EXPECT_TRUE(fs::exists(support() / picture)) << picture;
    }
}

TEST_F(SelfTestRun, WithoutTheRendererOnlyTheRendererChecksFail) {
    launch();
    page->hasRenderer = false;
    play();
    // The names are unchanged: a failed check is recorded and the run carries on to the end.
    EXPECT_EQ(names(), kAllChecks);
    EXPECT_EQ(failed(), (std::vector<std::string>{"Compact loads real sculpture renderer",
                                                  "WebGL renders existing sculpture",
                                                  "Compact retains sculpture renderer"}));
    EXPECT_EQ(shell->exitStatus(), 1);
}

TEST_F(SelfTestRun, AMissingOpacitySliderIsOneFailedCheckInPlaceOfFive) {
    sliderMissing = true;
    run();
    // The first 36 names, indices 0 to 35, end with "Native settings opens". The single failed
    // check stands in for indices 36 to 40, and the list resumes at 41 with "Hide removes native
    // window", giving 41 names instead of 45.
    std::vector<std::string> expected(kAllChecks.begin(), kAllChecks.begin() + 36);
    expected.push_back("Native opacity slider exists");
    expected.insert(expected.end(), kAllChecks.begin() + 41, kAllChecks.end());
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(failed(), std::vector<std::string>{"Native opacity slider exists"});
    EXPECT_EQ(shell->exitStatus(), 1);
}

struct Unanswered {
    const char* script;               // part of the script, or "" for the snapshots
    bool never;                       // never answers, rather than failing
    std::vector<std::string> checks;  // the only ones that fail
};

class UnansweredRun : public SelfTestRun, public ::testing::WithParamInterface<Unanswered> {};

// Each case disables one kind of answer and expects the full list of checks with just the
// dependent ones failed, so a lost answer must neither stop the run nor spill over into other
// checks.
TEST_P(UnansweredRun, FailsOnlyTheChecksOnIt) {
    const Unanswered& c = GetParam();
    launch();
    // Snapshots have no script text to match, so they are switched off by their own flag.
    if (*c.script == 0) {
        page->snapshotsAnswer = false;
    } else {
        (c.never ? page->silent : page->failing).push_back(c.script);
    }
    play();
    EXPECT_EQ(names(), kAllChecks);
    EXPECT_EQ(failed(), c.checks);
    EXPECT_EQ(shell->exitStatus(), 1);
    // Given up on at the limit, and still unanswered.
    if (c.never) {
        // One of the two lists must still hold a completion, which shows that the run finished
        // without that answer ever arriving.
        EXPECT_FALSE(page->pendingEvaluations.empty() && page->pendingSnapshots.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Evaluations, UnansweredRun,
    ::testing::Values(
        Unanswered{"elementFromPoint", false, {"Footer buttons are not covered by another web element"}},
        Unanswered{"getElementById('capture')", true, {"Native hit-test reaches WebKit button capture"}},
        Unanswered{"backgroundColor", true, {"Native opacity action updates the collapsed web surface"}},
        Unanswered{"",
                   true,
                   {"Own native window shell has alpha without fading content",
                    "Panel stays below menu/notch safe area"}}));

// Reads the shell right after the pause click, in the middle of the run, since the end state alone
// would not show what the click changed.
TEST_F(SelfTestRun, WithReducedMotionThePauseClickCountsAndIsUndone) {
    workspace->setAccessibilityDisplayOptions({.reduceMotion = true});
    launch();
    // Optionals, so that a snapshot that never came after the click stays empty and fails the
    // comparison with false below.
    std::optional<bool> preferenceAfterClick, overrideAfterClick;
    page->onSnapshot = [&] {
        // The expanded snapshot is the first after the pause click.
        const bool clicked =
            std::any_of(page->evaluated.begin(), page->evaluated.end(),
                        [](const std::string& s) { return s.find("visual-pause") != std::string::npos; });
        // Skips snapshots taken before the pause script was evaluated, and later ones once the
        // values are recorded.
        if (!clicked || preferenceAfterClick) return;
        preferenceAfterClick = shell->preferences().visualPaused();
        overrideAfterClick = shell->motionOverride();
    };
    play();
    EXPECT_EQ(failed(), std::vector<std::string>{});
    // With reduced motion the click leaves the saved pause preference at false and sets the motion
    // override to false instead.
    EXPECT_EQ(preferenceAfterClick, false);
    EXPECT_EQ(overrideAfterClick, false);
}

// Starts from a store holding a leftover position and an unrelated key, then compares the complete
// set of keys after the run: the position must be gone, the unrelated key kept and nothing
// unexpected added.
TEST_F(SelfTestRun, TouchesOnlyItsOwnKeysAndForgetsARememberedPosition) {
    // A run stopped after it moved the capsule left its position behind.
    store->setDouble(300, "floatingAnchorX");
    store->setDouble(700, "floatingAnchorTop");
    store->setString("kept", "somethingElse");
    launch();
    // Checked before "ready" is sent, so the old position must already be ignored at launch, not
    // just cleared by the checks that move the capsule.
    EXPECT_FALSE(shell->controller()->anchor().has_value());
    play();
    EXPECT_EQ(failed(), std::vector<std::string>{});
    std::set<std::string> keys;
    for (const auto& [key, value] : store->values) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"shape", "quality", "sensitivity", "intensity", "visualPaused",
                                           "baseMotion", "musicEnabled", "autoCapture", "capsuleOpacity",
                                           "displayID", "somethingElse"}));
    // The run changes the opacity along the way, so its final value is checked as well as the
    // presence of its key.
    EXPECT_EQ(store->doubleForKey("capsuleOpacity"), 0.1);
}

}  // namespace
}  // namespace velmora
