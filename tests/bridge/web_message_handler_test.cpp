#include "Velmora/bridge/web_message_handler.h"

#include <gtest/gtest.h>

#include "tests/support/manual_runtime.h"

namespace velmora {
namespace {

using platform::Packet;
using platform::ScriptMessage;

constexpr std::uint16_t kPort = 5123;

// The shell's, the music session's and the artwork's side in one, each call
// recorded.
class RecordingTarget : public WebMessageTarget, public MusicMessageTarget, public presentation::ArtworkSource {
public:
    explicit RecordingTarget(platform::MainThread& main) : main_(main) {}
    std::vector<std::string> calls;
    std::uint16_t port = kPort;
    bool quitting = false;
    bool reduce = false;
    bool acceptPreference = true;
    std::optional<bool> motionOverride;
    presentation::PresentedTrack presented{7, true, "A | B | C"};
    std::vector<platform::Rect> images = {{10, 10, 50, 50}};
    std::function<void(std::optional<std::string>)> coverDone;

    std::uint16_t pagePort() const override { return port; }
    bool isQuitting() const override { return quitting; }
    void pageReady() override { calls.push_back("ready"); }
    void setExpanded(bool expanded) override { calls.push_back(expanded ? "expand" : "collapse"); }
    void hidePanel() override { calls.push_back("hide"); }
    void openSettings() override { calls.push_back("settings"); }
    void openMusicPermissions() override { calls.push_back("musicPermissions"); }
    void openAudioPermissions() override { calls.push_back("audioPermissions"); }
    void connectMusic() override { calls.push_back("connectMusic"); }
    void performMusic(const std::string& command) override { calls.push_back("perform " + command); }
    void startCapture() override { calls.push_back("startCapture"); }
    void stopCapture() override { calls.push_back("stopCapture"); }
    void toggleVisualPause() override { calls.push_back("toggleVisualPause"); }
    bool setPreference(const std::string& key, const Packet&) override {
        calls.push_back("set " + key);
        return acceptPreference;
    }
    bool reduceMotion() const override { return reduce; }
    void setMotionOverride(bool value) override { motionOverride = value; }
    void preferenceApplied() override { calls.push_back("preferenceApplied"); }
    presentation::PresentedTrack presentedTrack() const override { return presented; }
    std::vector<platform::Rect> presentationImages() const override { return images; }
    platform::Task<std::optional<std::string>> captureCover(platform::Rect) override {
        calls.push_back("captureCover");
        // Named, not temporaries of the co_await expression: GCC 12 destroys
        // those twice.
        std::function<void(std::function<void(std::optional<std::string>)>)> start =
            [this](std::function<void(std::optional<std::string>)> done) { coverDone = std::move(done); };
        auto capture = platform::completion<std::optional<std::string>>(main_, std::move(start));
        co_return co_await capture;
    }
    void runValidation() override { calls.push_back("runValidation"); }
    void runLiveCheck() override { calls.push_back("runLiveCheck"); }
    void snapshotUI() override { calls.push_back("snapshotUI"); }

private:
    platform::MainThread& main_;
};

ScriptMessage message(Packet body, std::string url = "http://127.0.0.1:5123/companion/index.html",
                      bool mainFrame = true) {
    ScriptMessage m;
    m.name = "native";
    m.body = std::move(body);
    m.frameInfo.isMainFrame = mainFrame;
    m.frameInfo.url = std::move(url);
    return m;
}

ScriptMessage action(const std::string& name, Packet value = nullptr) {
    Packet body = {{"action", name}};
    if (!value.is_null()) body["value"] = std::move(value);
    return message(std::move(body));
}

struct HandlerFixture : ::testing::Test {
    platform::ManualRuntime runtime;
    RecordingTarget target{runtime.mainThread()};
    RunModes modes;
    std::unique_ptr<presentation::ArtworkRequests> artwork;
    std::unique_ptr<WebMessageHandler> handler;
    void SetUp() override { make(); }
    void make() {
        handler.reset();
        artwork = std::make_unique<presentation::ArtworkRequests>(runtime.mainThread(), runtime.clock(), target);
        artwork->onChange = [this] { target.calls.push_back("publish"); };
        handler = std::make_unique<WebMessageHandler>(target, target, *artwork, runtime.mainThread(),
                                                      runtime.clock(), modes);
    }
    void send(const ScriptMessage& m) {
        handler->receive(m);
        runtime.runUntilIdle();
    }
};

TEST_F(HandlerFixture, MessagesFromElsewhereLeaveNoTrace) {
    struct Case {
        const char* what;
        ScriptMessage message;
        std::uint16_t port = kPort;
    };
    const Case cases[] = {
        {"iframe", message({{"action", "hide"}}, "http://127.0.0.1:5123/", false)},
        {"other port", message({{"action", "hide"}}, "http://127.0.0.1:5124/")},
        {"localhost", message({{"action", "hide"}}, "http://localhost:5123/")},
        {"userinfo", message({{"action", "hide"}}, "http://127.0.0.1:5123@other.example/")},
        {"no port", message({{"action", "hide"}}, "http://127.0.0.1/")},
        {"port 0", message({{"action", "hide"}}, "http://127.0.0.1:0/"), 0},
        {"https", message({{"action", "hide"}}, "https://127.0.0.1:5123/")},
        {"array body", message(Packet::array({"hide"}))},
        {"string body", message("hide")},
        {"no action", message({{"value", 1}})},
        {"numeric action", message({{"action", 3}})},
    };
    for (const auto& c : cases) {
        target.port = c.port;
        send(c.message);
        EXPECT_TRUE(target.calls.empty()) << c.what;
        EXPECT_EQ(handler->lastUserAction(), "none") << c.what;
        EXPECT_EQ(handler->userActionCount(), 0) << c.what;
    }
}

TEST_F(HandlerFixture, EachActionReachesItsOperation) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"expand", {"expand"}},
        {"collapse", {"collapse"}},
        {"hide", {"hide"}},
        {"settings", {"collapse", "settings"}},
        {"connectMusic", {"connectMusic"}},
        {"accessibilitySettings", {"collapse", "musicPermissions"}},
        {"audioSettings", {"collapse", "audioPermissions"}},
        {"openMusic", {"connectMusic"}},
        {"start", {"startCapture"}},
        {"stop", {"stopCapture"}},
        {"visualPause", {"toggleVisualPause"}},
        {"Expand", {}},
    };
    for (const auto& [name, expected] : cases) {
        target.calls.clear();
        send(action(name));
        EXPECT_EQ(target.calls, expected) << name;
        EXPECT_EQ(handler->lastUserAction(), name);
    }
    EXPECT_EQ(handler->userActionCount(), 12);

    target.calls.clear();
    send(action("music", "nextTrack"));
    send(action("music", 4));
    EXPECT_EQ(target.calls, std::vector<std::string>{"perform nextTrack"});
}

TEST_F(HandlerFixture, QuittingStopsEveryAction) {
    target.quitting = true;
    send(action("start"));
    send(action("connectMusic"));
    EXPECT_TRUE(target.calls.empty());
}

TEST_F(HandlerFixture, ReadyStatsAndInputsAreNotUserActions) {
    send(action("visualStats", {{"fps", 60}}));
    for (int i = 0; i < 30; ++i) send(action("inputDiagnostics", {{"id", "b" + std::to_string(i)}}));
    send(action("ready"));
    EXPECT_EQ(handler->lastUserAction(), "none");
    EXPECT_EQ(handler->userActionCount(), 0);
    ASSERT_EQ(handler->webInputCount(), 24u);
    auto history = handler->webInputHistory();
    EXPECT_EQ(history.front()["id"], "b6");
    EXPECT_EQ(history.back()["id"], "b29");
    EXPECT_EQ(handler->lastWebInput()["id"], "b29");
    EXPECT_EQ(target.calls, std::vector<std::string>{"ready"});

    send(action("inputDiagnostics", "not an object"));
    EXPECT_EQ(handler->lastWebInput(), Packet::object());
}

TEST_F(HandlerFixture, VisualStatsReplaceAndMeasureTheRoundTrip) {
    const double now = runtime.clock().uptime();
    send(action("visualStats", {{"nativeTime", now - 0.012}, {"fps", 58}}));
    EXPECT_NEAR(handler->visual()["bridgeRoundTripMs"].get<double>(), 12.0, 1e-6);
    send(action("visualStats", {{"audioField", 0.5}}));
    EXPECT_EQ(handler->visual(), (Packet{{"audioField", 0.5}}));
    send(action("visualStats", {{"nativeTime", 1e308}}));
    EXPECT_FALSE(handler->visual().contains("bridgeRoundTripMs"));
    send(action("visualStats", 3));
    EXPECT_EQ(handler->visual(), Packet::object());
}

TEST_F(HandlerFixture, ReadyRunModesTakePrecedenceAndRunOnce) {
    struct Case {
        RunModes modes;
        std::vector<std::string> first;
    } cases[] = {
        {{true, true, true, true, true}, {"ready", "runValidation"}},
        {{false, true, true, true, true}, {"ready", "snapshotUI", "runLiveCheck"}},
        {{false, false, false, true, true}, {"ready", "expand", "connectMusic"}},
        {{false, false, false, false, true}, {"ready", "expand", "startCapture"}},
        {{false, false, false, false, false}, {"ready"}},
    };
    for (const auto& c : cases) {
        modes = c.modes;
        make();
        target.calls.clear();
        send(action("ready"));
        EXPECT_EQ(target.calls, c.first);
        target.calls.clear();
        send(action("ready"));
        std::vector<std::string> again = {"ready"};
        if (c.modes.snapshotUI && !c.modes.selfTest) again.push_back("snapshotUI");
        EXPECT_EQ(target.calls, again);
    }
}

TEST_F(HandlerFixture, PreferenceOverrideRule) {
    target.reduce = true;
    send(action("preference", {{"key", "visualPaused"}, {"value", false}}));
    EXPECT_EQ(target.motionOverride, true);
    send(action("preference", {{"key", "visualPaused"}, {"value", true}}));
    EXPECT_EQ(target.motionOverride, false);
    target.reduce = false;
    send(action("preference", {{"key", "visualPaused"}, {"value", false}}));
    EXPECT_EQ(target.motionOverride, false);
    EXPECT_EQ(target.calls.back(), "preferenceApplied");

    target.motionOverride.reset();
    send(action("preference", {{"key", "shape"}, {"value", 2}}));
    EXPECT_FALSE(target.motionOverride);
}

TEST_F(HandlerFixture, ARejectedOrMalformedPreferenceChangesNothing) {
    target.acceptPreference = false;
    target.reduce = true;
    send(action("preference", {{"key", "visualPaused"}, {"value", "no"}}));
    EXPECT_EQ(target.calls, std::vector<std::string>{"set visualPaused"});
    EXPECT_FALSE(target.motionOverride);
    target.calls.clear();
    send(action("preference", {{"key", 1}, {"value", 1}}));
    send(action("preference", {{"key", "shape"}}));
    send(action("preference", "shape"));
    EXPECT_TRUE(target.calls.empty());
}

struct ArtworkFixture : HandlerFixture {
    Packet request = {{"index", 0}, {"key", "A | B | C"}, {"revision", 7}};
};

TEST_F(ArtworkFixture, EachGuardAloneDropsTheRequest) {
    struct Case {
        const char* what;
        std::function<void(ArtworkFixture&)> spoil;
    };
    const Case cases[] = {
        {"value not an object", [](ArtworkFixture& f) { f.request = "art"; }},
        {"index not integer", [](ArtworkFixture& f) { f.request["index"] = 0.5; }},
        {"key not string", [](ArtworkFixture& f) { f.request["key"] = 1; }},
        {"revision missing", [](ArtworkFixture& f) { f.request.erase("revision"); }},
        {"stale revision", [](ArtworkFixture& f) { f.request["revision"] = 6; }},
        {"other track", [](ArtworkFixture& f) { f.request["key"] = "X | Y | Z"; }},
        {"track not read", [](ArtworkFixture& f) { f.target.presented.trackKey.reset(); }},
        {"index below", [](ArtworkFixture& f) { f.request["index"] = -1; }},
        {"index beyond", [](ArtworkFixture& f) { f.request["index"] = 1; }},
        {"inspector not ready", [](ArtworkFixture& f) { f.target.presented.ready = false; }},
    };
    const Packet goodRequest = request;
    const presentation::PresentedTrack goodPresentation = target.presented;
    for (const auto& c : cases) {
        request = goodRequest;
        target.presented = goodPresentation;
        target.calls.clear();
        make();
        c.spoil(*this);
        send(action("artwork", request));
        EXPECT_FALSE(artwork->cover().busy) << c.what;
        EXPECT_TRUE(target.calls.empty()) << c.what;
    }
}

TEST_F(ArtworkFixture, ACaptureStoresItsResultAndRequestsAreRateLimited) {
    send(action("artwork", request));
    ASSERT_TRUE(artwork->cover().busy);
    EXPECT_EQ(artwork->cover().trackKey, "A | B | C");
    ASSERT_TRUE(target.coverDone);
    send(action("artwork", request));  // busy
    EXPECT_EQ(target.calls, std::vector<std::string>{"captureCover"});
    target.coverDone("data:image/jpeg;base64,AA");
    runtime.runUntilIdle();
    EXPECT_FALSE(artwork->cover().busy);
    EXPECT_EQ(artwork->cover().uri, "data:image/jpeg;base64,AA");
    EXPECT_EQ(target.calls.back(), "publish");

    runtime.advance(2.0);
    target.calls.clear();
    send(action("artwork", request));
    EXPECT_TRUE(target.calls.empty());
    runtime.advance(2.5);
    send(action("artwork", request));
    EXPECT_EQ(target.calls, std::vector<std::string>{"captureCover"});
}

TEST_F(ArtworkFixture, ATrackChangeDuringTheCaptureKeepsTheArtworkEmpty) {
    send(action("artwork", request));
    target.presented.trackKey = "X | Y | Z";
    target.coverDone("data:image/jpeg;base64,AA");
    runtime.runUntilIdle();
    EXPECT_EQ(artwork->cover().uri, "");
    EXPECT_FALSE(artwork->cover().busy);
}

TEST_F(ArtworkFixture, ACaptureEndingAfterTheRequestsAreGoneTouchesNothing) {
    send(action("artwork", request));
    auto done = target.coverDone;
    handler.reset();
    artwork.reset();
    target.calls.clear();
    done("data:image/jpeg;base64,AA");
    runtime.runUntilIdle();
    EXPECT_TRUE(target.calls.empty());
}

}  // namespace
}  // namespace velmora
