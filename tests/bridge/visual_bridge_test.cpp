#include "Velmora/bridge/visual_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/recording_web_view.h"

namespace velmora {
namespace {

using platform::Packet;
using platform::RecordingWebView;

std::string script(int n) {
    return "window.receiveNative?.({\"n\":" + std::to_string(n) + "})";
}

struct BridgeFixture : ::testing::Test {
    std::shared_ptr<RecordingWebView> web = std::make_shared<RecordingWebView>();
    std::shared_ptr<VisualBridge> bridge = std::make_shared<VisualBridge>();
    void SetUp() override { bridge->webView = web; }
};

TEST_F(BridgeFixture, ABurstCollapsesToTheNewestPacket) {
    bridge->send({{"n", 1}});
    bridge->send({{"n", 2}});
    bridge->send({{"n", 3}});
    ASSERT_EQ(web->evaluated, std::vector<std::string>{script(1)});
    EXPECT_TRUE(bridge->inFlight());
    ASSERT_TRUE(web->completeEvaluation());
    EXPECT_EQ(web->evaluated, (std::vector<std::string>{script(1), script(3)}));
    ASSERT_TRUE(web->completeEvaluation());
    EXPECT_FALSE(bridge->inFlight());
    EXPECT_FALSE(bridge->pending());
    EXPECT_EQ(web->evaluated.size(), 2u);
}

TEST_F(BridgeFixture, AFailingEvaluationFreesTheBridge) {
    bridge->send({{"n", 1}});
    web->completeEvaluation({nullptr, "TypeError: the page threw"});
    EXPECT_FALSE(bridge->inFlight());
    bridge->send({{"n", 2}});
    EXPECT_EQ(web->evaluated.back(), script(2));
}

TEST_F(BridgeFixture, PacketsAreDroppedWhileTheViewIsGone) {
    web.reset();
    bridge->send({{"n", 1}});
    EXPECT_FALSE(bridge->inFlight());
    EXPECT_FALSE(bridge->pending());
}

TEST_F(BridgeFixture, TextThatIsNotUtf8IsDroppedAndTheBridgeStaysIdle) {
    bridge->send({{"title", std::string("caf\xE9")}});
    EXPECT_TRUE(web->evaluated.empty());
    EXPECT_FALSE(bridge->inFlight());
    bridge->send({{"n", 1}});
    EXPECT_EQ(web->evaluated.size(), 1u);
}

TEST_F(BridgeFixture, TheScriptIsAsciiAndCarriesTheSameText) {
    const std::string title = "Caf\u00e9 \u00b7 Opening Apple Music\u2026 \U0001F3B5";
    bridge->send({{"title", title}});
    ASSERT_EQ(web->evaluated.size(), 1u);
    const std::string& evaluated = web->evaluated.front();
    for (unsigned char c : evaluated) ASSERT_LT(c, 0x80) << evaluated;
    const std::string prefix = "window.receiveNative?.(";
    ASSERT_EQ(evaluated.rfind(prefix, 0), 0u);
    const auto body = evaluated.substr(prefix.size(), evaluated.size() - prefix.size() - 1);
    EXPECT_EQ(Packet::parse(body), (Packet{{"title", title}}));
}

// What a packet with music looks like, and what the page saw of it.
Packet musicPacket(int n, const std::string& artwork) {
    return {{"n", n}, {"music", {{"artwork", artwork}, {"title", "T"}}}};
}
Packet seenByPage(const std::string& script) {
    const std::string prefix = "window.receiveNative?.(";
    return Packet::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
}
bool crossedWithArtwork(const RecordingWebView::Posted& posted) {
    return Packet::parse(posted.json)["music"].contains("artwork");
}

TEST_F(BridgeFixture, TheArtworkCrossesOnlyWhenItChangesAndThePageSeesItInEveryPacket) {
    const std::string a = "data:image/png;base64,AAAA", b = "data:image/jpeg;base64,BBBB";
    const std::vector<std::pair<std::string, bool>> steps = {
        {a, true}, {a, false}, {a, false}, {b, true}, {b, false}, {"", true}, {"", false}, {a, true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& [artwork, crosses] = steps[i];
        bridge->send(musicPacket(static_cast<int>(i), artwork));
        ASSERT_EQ(web->posted.size(), i + 1);
        EXPECT_EQ(crossedWithArtwork(web->posted.back()), crosses) << i;
        EXPECT_EQ(web->posted.back().reuseArtwork, !crosses) << i;
        ASSERT_TRUE(web->completeEvaluation());
        EXPECT_EQ(seenByPage(web->evaluated.back()), musicPacket(static_cast<int>(i), artwork)) << i;
    }
    EXPECT_EQ(web->evaluated.size(), steps.size());
}

// The page's side puts back everything it holds that a reused packet leaves
// out, so a packet without an entry the page holds must not ask for reuse:
// the page would see the old entry where the packet has none.
TEST_F(BridgeFixture, APacketWithoutAHeldEntryGoesWholeAndThePageSeesItAsItIs) {
    const std::string a = "data:image/png;base64,AAAA";
    const std::vector<Packet> packets = {
        musicPacket(1, a),
        {{"n", 2}, {"music", {{"title", "T"}}}},
        musicPacket(3, a),
    };
    for (const auto& packet : packets) {
        bridge->send(packet);
        ASSERT_TRUE(web->completeEvaluation());
        EXPECT_EQ(seenByPage(web->evaluated.back()), packet);
    }
    EXPECT_FALSE(web->posted[1].reuseArtwork);
    EXPECT_TRUE(web->posted[2].reuseArtwork) << "the page still holds the artwork";
    EXPECT_FALSE(crossedWithArtwork(web->posted[2]));
}

TEST_F(BridgeFixture, APacketWhileTheFirstArtworkIsUnconfirmedStillCarriesIt) {
    bridge->send(musicPacket(1, "data:image/png;base64,AAAA"));
    bridge->send(musicPacket(2, "data:image/png;base64,AAAA"));
    ASSERT_TRUE(web->completeEvaluation({nullptr, "TypeError: the page threw"}));
    ASSERT_EQ(web->posted.size(), 2u);
    EXPECT_TRUE(crossedWithArtwork(web->posted[1]));
}

TEST_F(BridgeFixture, ANewPageOrAFailedPacketGetsTheArtworkAgain) {
    const std::string a = "data:image/png;base64,AAAA";
    const std::vector<std::pair<const char*, std::function<void(RecordingWebView&)>>> cases = {
        {"reloaded", [](RecordingWebView& web) { web.reload(); }},
        {"process ended", [](RecordingWebView& web) { web.terminateWebContentProcess(); }},
        {"navigated", [](RecordingWebView& web) { web.load("http://127.0.0.1:1/companion/index.html", 5); }},
    };
    for (const auto& [what, lose] : cases) {
        auto page = std::make_shared<RecordingWebView>();
        auto fresh = std::make_shared<VisualBridge>();
        fresh->webView = page;
        fresh->send(musicPacket(1, a));
        ASSERT_TRUE(page->completeEvaluation());
        lose(*page);
        // Asked to reuse what the new page does not hold: the same packet goes again, whole.
        fresh->send(musicPacket(2, a));
        ASSERT_EQ(page->posted.size(), 3u) << what;
        EXPECT_TRUE(page->posted[1].reuseArtwork) << what;
        EXPECT_TRUE(crossedWithArtwork(page->posted[2])) << what;
        ASSERT_EQ(page->evaluated.size(), 2u) << what;
        EXPECT_EQ(seenByPage(page->evaluated[1]), musicPacket(2, a)) << what;
        ASSERT_TRUE(page->completeEvaluation());
        fresh->send(musicPacket(3, a));
        EXPECT_TRUE(page->posted.back().reuseArtwork) << what;
    }

    // A packet the page did not take leaves what the page holds unknown.
    bridge->send(musicPacket(1, a));
    ASSERT_TRUE(web->completeEvaluation());
    bridge->send(musicPacket(2, a));
    ASSERT_TRUE(web->completeEvaluation({nullptr, "TypeError: the page threw"}));
    bridge->send(musicPacket(3, a));
    EXPECT_TRUE(crossedWithArtwork(web->posted.back()));
}

TEST_F(BridgeFixture, PacketsWithoutArtworkTextPassAsTheyAre) {
    const std::vector<Packet> packets = {
        {{"n", 1}},
        {{"music", {{"title", "T"}}}},
        {{"music", {{"artwork", nullptr}}}},
        {{"music", "not an object"}},
    };
    for (const auto& packet : packets) {
        bridge->send(packet);
        EXPECT_FALSE(web->posted.back().reuseArtwork) << packet;
        EXPECT_EQ(Packet::parse(web->posted.back().json), packet);
        ASSERT_TRUE(web->completeEvaluation());
    }
}

TEST_F(BridgeFixture, ACompletionAfterTheBridgeIsGoneDoesNothing) {
    bridge->send({{"n", 1}});
    bridge.reset();
    EXPECT_TRUE(web->completeEvaluation());
}

}  // namespace
}  // namespace velmora
