/*
 * Checks how a Packet is turned into JSON text and read back. The first tests pin the exact output
 * of the writers, then a shared table runs them over values that JSON cannot hold, where the
 * expected result is an empty optional rather than damaged text. The later tests check the depth
 * limit twice over: through parsePacket, which hands back a discarded value, and through
 * nestsDeeperThan, which scans the raw text.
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

// The refusal test walks this table, so a writer added here is held to the same rules. The name is
// there for the failure message.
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
    // U+1F3B5 lies above U+FFFF, so its escape is a surrogate pair: 0x1F3B5 - 0x10000 = 0xF3B5,
    // whose upper ten bits give d83c and lower ten dfb5.
    Packet packet = {{"title", "Beyonc\u00e9 \u00b7 \u266b \U0001F3B5"},
                     {"album", "Opening Apple Music\u2026"}};
    auto text = serializeASCII(packet);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"album":"Opening Apple Music\u2026","title":"Beyonc\u00e9 \u00b7 \u266b \ud83c\udfb5"})");
    EXPECT_EQ(Packet::parse(*text), packet);
    EXPECT_EQ(serializeASCII({{"a", 1}}), serializeCompact({{"a", 1}}));
}

TEST(PacketTest, EverySerializerRefusesWhatJsonCannotCarry) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // \xC3 must be followed by a byte from 80 to BF, and \x28 is not one; \xE2\x82 lacks its third
    // byte and sits in a key, so keys need the check as well as values. NaN and the infinities
    // have no spelling as JSON numbers.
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
            EXPECT_EQ(serialize(packet), std::nullopt)
                << name << " accepted " << packet.dump(-1, ' ', false, Packet::error_handler_t::replace);
        }
        // Valid multi-byte text and large finite numbers still pass.
        EXPECT_TRUE(serialize(Packet{{"t", "Ünïcødé ♫"}, {"n", 1e308}}).has_value()) << name;
    }
}

// Text nesting `depth` arrays (or objects) inside one another.
std::string nested(std::size_t depth, bool objects) {
    // A depth of 2 gives [[1]] or {"k":{"k":1}}; a depth of 0 gives the bare 1, which is JSON too.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

TEST(PacketTest, ParsingRefusesTextNestedDeeperThanTheLimit) {
    struct Case {
        std::size_t depth;
        bool accepted;
    };
    const Case cases[] = {
        {0, true},
        {kPacketDepthLimit - 1, true},
        {kPacketDepthLimit, true},
        {kPacketDepthLimit + 1, false},
        {150000, false},
    };
    for (bool objects : {false, true}) {
        for (const auto& [depth, accepted] : cases) {
            const std::string text = nested(depth, objects);
            const Packet parsed = parsePacket(text);
            EXPECT_EQ(!parsed.is_discarded(), accepted) << depth << (objects ? " objects" : " arrays");
            EXPECT_EQ(nestsDeeperThan(text, kPacketDepthLimit), !accepted) << depth;
            // What is accepted can be copied and written back as it came.
            if (accepted) EXPECT_EQ(Packet(parsed).dump(), Packet::parse(text).dump()) << depth;
        }
    }
}

TEST(PacketTest, DepthIsCountedOutsideStringsOnly) {
    // Two cases below nest 2001 deep and must count as too deep, so kPacketDepthLimit has to stay
    // at 2000 or less for them to hold.
    const std::string brackets(2000, '[');
    // Opens 6001 brackets in all, yet no more than 3 at a time: the outer one and two per sibling.
    std::string siblings = "[";
    for (int i = 0; i < 3000; ++i) siblings += i ? ",[[]]" : "[[]]";
    siblings += "]";
    struct Case {
        const char* name;
        std::string text;
        bool tooDeep;
    };
    // Once the C++ escapes are taken off, the second text starts with ["\" and its string is still
    // open, so the brackets are plain characters. The third starts with ["\\", where the
    // backslashes pair up and the quote closes the string, so the brackets after it count.
    const Case cases[] = {
        {"brackets inside a string", "{\"k\":\"" + brackets + "\"}", false},
        {"an escaped quote does not end the string", "[\"\\\"" + brackets + "\"]", false},
        {"an escaped backslash does", "[\"\\\\\"," + brackets, true},
        {"deep and closed again is still deep", "[" + brackets + std::string(2000, ']') + "]", true},
        {"siblings are not nested", siblings, false},
    };
    for (const auto& [name, text, tooDeep] : cases) {
        EXPECT_EQ(nestsDeeperThan(text, kPacketDepthLimit), tooDeep) << name;
    }
    EXPECT_FALSE(parsePacket(cases[0].text).is_discarded());
    EXPECT_FALSE(parsePacket(siblings).is_discarded());
    EXPECT_TRUE(parsePacket("{\"k\": [1, 2}").is_discarded()) << "text that is not JSON stays refused";
}

}  // namespace
}  // namespace velmora::platform
