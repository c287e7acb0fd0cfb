/*
 * Checks four ways of turning a JSON packet into text: key order, spacing, ASCII escapes and the
 * refusal of values JSON cannot express. The serializers share one signature, so a single table
 * sends the same bad packets through each. Refusal is an empty optional, not an exception.
 */
#include "Velmora/platform/packet.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::platform {
namespace {

using Serializer = std::optional<std::string> (*)(const Packet&);

struct SerializerCase {
    const char* name;
    Serializer serialize;
};

const SerializerCase serializers[] = {
    {"compact", serializeCompact},
    {"sorted", serializeSorted},
    {"pretty", serializePretty},
    {"ascii", serializeASCII},
};

TEST(PacketTest, CompactAndSortedWriteKeysInOrderWithoutSpaces) {
    Packet packet = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"mid", {1.5, "x"}}};
    const char* expected = R"({"alpha":{"a":null,"b":true},"mid":[1.5,"x"],"zeta":1})";
    EXPECT_EQ(serializeCompact(packet), expected);
    EXPECT_EQ(serializeSorted(packet), expected);
}

TEST(PacketTest, PrettyIndentsTwoSpacesWithSortedKeys) {
    Packet packet = {{"b", {1, 2}}, {"a", "é"}};
    EXPECT_EQ(serializePretty(packet), "{\n  \"a\": \"é\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(PacketTest, AsciiEscapesEveryOtherCharacterAndReadsBackTheSame) {
    Packet packet = {{"title", "Beyonc\u00e9 \u00b7 \u266b \U0001F3B5"},
                     {"album", "Opening Apple Music\u2026"}};
    auto text = serializeASCII(packet);
    ASSERT_TRUE(text);
    // The last character lies above 16 bits and needs a surrogate pair: 0x1F3B5 - 0x10000 =
    // 0xF3B5, whose upper bits 0x3C give d83c and whose low ten bits 0x3B5 give dfb5.
    EXPECT_EQ(*text,
              R"({"album":"Opening Apple Music\u2026","title":"Beyonc\u00e9 \u00b7 \u266b \ud83c\udfb5"})");
    EXPECT_EQ(Packet::parse(*text), packet);
    EXPECT_EQ(serializeASCII({{"a", 1}}), serializeCompact({{"a", 1}}));
}

TEST(PacketTest, EverySerializerRefusesWhatJsonCannotCarry) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // \xC3 needs a continuation byte, which \x28 is not, and \xE2\x82 lacks its third byte. Bad
    // text and non-finite numbers also sit in nested places, so a check of the top level alone
    // would fail.
    const Packet broken[] = {
        {{"title", "bad \xC3\x28 text"}},
        {{"nested", {{"deep", {"ok", "\xFF"}}}}},
        {{"key \xE2\x82", 1}},
        {{"level", nan}},
        {{"spectrum", {0.5, inf}}},
        {{"inner", {{"peak", -inf}}}},
    };
    for (const auto& [name, serialize] : serializers) {
        for (const auto& packet : broken) {
            // The replace handler is needed for the message itself, since a default dump throws on
            // invalid UTF-8.
            EXPECT_EQ(serialize(packet), std::nullopt)
                << name << " accepted " << packet.dump(-1, ' ', false, Packet::error_handler_t::replace);
        }
        // Valid multi-byte text and large finite numbers still pass.
        EXPECT_TRUE(serialize(Packet{{"t", "Ünïcødé ♫"}, {"n", 1e308}}).has_value()) << name;
    }
}

}  // namespace
}  // namespace velmora::platform
