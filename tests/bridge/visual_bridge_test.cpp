#include "Velmora/bridge/visual_bridge.h"

#include <gtest/gtest.h>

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

TEST_F(BridgeFixture, ACompletionAfterTheBridgeIsGoneDoesNothing) {
    bridge->send({{"n", 1}});
    bridge.reset();
    EXPECT_TRUE(web->completeEvaluation());
}

}  // namespace
}  // namespace velmora
