#include "Velmora/bridge/state_packets.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using platform::Packet;

struct MusicFixture : ::testing::Test {
    Packet control = {{"state", "ready"}, {"authorized", true}, {"title", "From control"}};
    Packet presentation = {
        {"state", "ready"},
        {"revision", 3},
        {"metadata", {{"title", "Song"}, {"artist", "Band"}, {"trackKey", "Song | Band | "}}}};
    MusicInputs inputs() const {
        return {false, "", control, presentation, "Song | Band | ", "data:image/jpeg;base64,AAAA", true, ""};
    }
};

TEST_F(MusicFixture, LaunchingAndLaunchErrorFormsAreExact) {
    auto launching = inputs();
    launching.launchingMusic = true;
    launching.launchError = "Could not open Music: gone";
    EXPECT_EQ(
        musicValue(launching),
        (Packet{{"state", "launching"}, {"authorized", false}, {"description", "Opening Music…"}}));
    auto failed = inputs();
    failed.launchError = "Could not open Music: gone";
    EXPECT_EQ(musicValue(failed), (Packet{{"state", "unavailable"},
                                          {"authorized", false},
                                          {"description", "Could not open Music: gone"}}));
}

TEST_F(MusicFixture, MetadataOverridesTheControlPacket) {
    auto music = musicValue(inputs());
    EXPECT_EQ(music["title"], "Song");
    EXPECT_EQ(music["artist"], "Band");
    EXPECT_EQ(music["metadataAvailable"], true);
    EXPECT_EQ(music["state"], "ready");
    EXPECT_EQ(music["presentation"], presentation);
    EXPECT_EQ(music["artworkSource"], "Music toolbar thumbnail");
    EXPECT_EQ(music["artworkBusy"], true);
    EXPECT_EQ(music["artworkDetail"], "");
    EXPECT_EQ(music["artworkTrackKey"], "Song | Band | ");
}

TEST_F(MusicFixture, MetadataWithoutTitleOrMissingOrIllTyped) {
    presentation["metadata"] = {{"artist", "Band"}};
    EXPECT_EQ(musicValue(inputs())["metadataAvailable"], false);

    presentation.erase("metadata");
    control["metadataAvailable"] = "kept";
    auto music = musicValue(inputs());
    EXPECT_EQ(music["metadataAvailable"], "kept");
    EXPECT_EQ(music["title"], "From control");

    presentation["metadata"] = {{"title", 5}};
    EXPECT_EQ(musicValue(inputs())["title"], "From control");
}

TEST(AppValue, AddsTheShellsKeysOverThePanelPacket) {
    AppInputs in{{{"expanded", true}, {"native", false}}, {{"shape", 1}}, true, false, "development", true};
    auto app = appValue(in);
    EXPECT_EQ(app["expanded"], true);
    EXPECT_EQ(app["native"], true);
    EXPECT_EQ(app["settings"], (Packet{{"shape", 1}}));
    EXPECT_EQ(app["visualPaused"], true);
    EXPECT_EQ(app["captureBusy"], true);
    EXPECT_EQ(app["version"], "development");
    EXPECT_EQ(app["settingsProblem"], "") << "present and empty while all is well";
    EXPECT_EQ(app["diagnosticsProblem"], "");

    in.settingsProblem = "Could not save the settings to /s.json (write: No space left on device).";
    in.diagnosticsProblem = "Could not write diagnostics to /d (Read-only file system).";
    app = appValue(in);
    EXPECT_EQ(app["settingsProblem"], in.settingsProblem);
    EXPECT_EQ(app["diagnosticsProblem"], in.diagnosticsProblem);
    // The status report carries the app entry as it is.
    StatusInputs status;
    status.app = app;
    EXPECT_EQ(statusRecord(status)["app"]["settingsProblem"], in.settingsProblem);
}

TEST(AppValue, CarriesHasListenedBesideTheSettings) {
    AppInputs in{Packet::object(), {{"shape", 1}, {"musicEnabled", true}, {"hasListened", true}}};
    auto app = appValue(in);
    EXPECT_EQ(app["hasListened"], true);
    EXPECT_EQ(app["settings"], (Packet{{"shape", 1}, {"musicEnabled", true}})) << "not one of the settings";

    in.settings = {{"shape", 1}};
    EXPECT_FALSE(appValue(in).contains("hasListened")) << "nothing made up where the preferences say nothing";
}

TEST(EffectivePause, ReduceMotionPausesUnlessOverridden) {
    EXPECT_TRUE(effectivePause(true, false, false));
    EXPECT_TRUE(effectivePause(false, true, false));
    EXPECT_FALSE(effectivePause(false, true, true));
    EXPECT_TRUE(effectivePause(true, true, true));
    EXPECT_FALSE(effectivePause(false, false, false));
}

TEST(Records, HealthHasItsKeysAndFallbacks) {
    HealthInputs in;
    in.audio = Packet::object();
    in.music = Packet::object();
    auto health = healthRecord(in);
    EXPECT_EQ(health.size(), 22u);
    EXPECT_EQ(health["captureState"], "unknown");
    EXPECT_EQ(health["captureDetail"], "");
    EXPECT_EQ(health["buffers"], 0);
    EXPECT_EQ(health["musicState"], "unknown");
    EXPECT_EQ(health["authorized"], false);
    EXPECT_EQ(health["playbackState"], "unknown");
    EXPECT_EQ(health["capabilities"], Packet::object());
    EXPECT_EQ(health["controlBackend"], "accessibility");
}

// What is really used: a player is driven over MPRIS and its cover is its
// artUrl, Music's are its user interface and the toolbar thumbnail.
TEST_F(MusicFixture, TheBackendAndArtworkSourceAreTheOnesInUse) {
    struct Case {
        const char* name;
        Packet backend;
        const char* artworkSource;
        const char* controlBackend;
        const char* sourceName;
    };
    const Case cases[] = {
        {"Music", "accessibility", "Music toolbar thumbnail", "accessibility", "Music"},
        {"a player", "mpris", "mpris:artUrl", "mpris", "VLC media player"},
        {"no backend said", nullptr, "Music toolbar thumbnail", "accessibility", "Music"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control = Packet{{"state", "playing"}};
        if (!c.backend.is_null()) control["backend"] = c.backend;
        auto in = inputs();
        in.sourceName = c.sourceName;
        auto music = musicValue(in);
        EXPECT_EQ(music["artworkSource"], c.artworkSource);
        EXPECT_EQ(music["sourceName"], c.sourceName);
        HealthInputs health;
        health.music = music;
        EXPECT_EQ(healthRecord(health)["controlBackend"], c.controlBackend);
    }
}

TEST(Records, StatusCarriesTheArtworkLengthNeverItsData) {
    StatusInputs in;
    in.music = {{"state", "ready"}, {"artwork", "data:image/jpeg;base64,QUJD"}};
    auto status = statusRecord(in);
    EXPECT_EQ(status.size(), 12u);
    EXPECT_FALSE(status["music"].contains("artwork"));
    EXPECT_EQ(status["music"]["artworkDataLength"], 27);
    EXPECT_EQ(status["resourcesLocal"], true);

    in.music = {{"state", "launching"}};
    auto withoutURI = statusRecord(in);
    EXPECT_FALSE(withoutURI["music"].contains("artworkDataLength"));
    EXPECT_FALSE(withoutURI["music"].contains("artwork"));
}

}  // namespace
}  // namespace velmora
