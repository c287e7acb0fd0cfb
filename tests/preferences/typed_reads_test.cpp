/*
 * Checks the typed reads of the defaults store, and what its setters refuse, on the in-memory
 * version. Each row puts at most one value under the key "k" and reads it as an integer, a real, a
 * boolean, a string and a plain object. A value that does not convert gives zero, false or no
 * string. The setters are tested apart, because they turn away values such as NaN that the integer
 * conversion still has to handle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Velmora/platform/defaults.h"
#include "tests/support/memory_defaults.h"

namespace velmora::platform {
namespace {

// stored is what the map holds, empty for no entry, and the fields after it are what each read
// should return.
struct ReadCase {
    const char* name;
    std::optional<DefaultsValue> stored;
    std::int64_t integer;
    double number;
    bool boolean;
    std::optional<std::string> string;
};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// This helper and the three below name the variant's alternative, so the compiler cannot pick
// another, such as bool for a string literal.
DefaultsValue d(double v) {
    return DefaultsValue{std::in_place_type<double>, v};
}
DefaultsValue i(std::int64_t v) {
    return DefaultsValue{std::in_place_type<std::int64_t>, v};
}
DefaultsValue b(bool v) {
    return DefaultsValue{std::in_place_type<bool>, v};
}
DefaultsValue s(const char* v) {
    return DefaultsValue{std::in_place_type<std::string>, v};
}

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class TypedReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TypedReadTest, FollowsTheAbsentValueRules) {
    const auto& c = GetParam();
    MemoryDefaults store;
    if (c.stored) store.values.insert_or_assign("k", *c.stored);
    EXPECT_EQ(store.integerForKey("k"), c.integer);
    EXPECT_EQ(store.doubleForKey("k"), c.number);
    EXPECT_EQ(store.boolForKey("k"), c.boolean);
    EXPECT_EQ(store.stringForKey("k"), c.string);
    EXPECT_EQ(store.objectForKey("k"), c.stored);
}

// Reals are cut toward zero for integers, so 0.25 reads as 0 but still as true, and 1e300
// saturates at the largest integer. Strings are not parsed: "12" reads as 0 and false. Numbers are
// not turned into strings.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TypedReadTest,
    ::testing::Values(ReadCase{"absent", std::nullopt, 0, 0.0, false, std::nullopt},
                      ReadCase{"integer", i(7), 7, 7.0, true, std::nullopt},
                      ReadCase{"zero", i(0), 0, 0.0, false, std::nullopt},
                      ReadCase{"doubleTruncatesTowardZero", d(2.9), 2, 2.9, true, std::nullopt},
                      ReadCase{"negativeDouble", d(-2.9), -2, -2.9, true, std::nullopt},
                      ReadCase{"smallDoubleIsTrue", d(0.25), 0, 0.25, true, std::nullopt},
                      ReadCase{"hugeDoubleSaturates", d(1e300), kMax, 1e300, true, std::nullopt},
                      ReadCase{"hugeNegativeDouble", d(-1e300), kMin, -1e300, true, std::nullopt},
                      ReadCase{"true", b(true), 1, 1.0, true, std::nullopt},
                      ReadCase{"false", b(false), 0, 0.0, false, std::nullopt},
                      ReadCase{"numericText", s("12"), 0, 0.0, false, std::string("12")},
                      ReadCase{"emptyText", s(""), 0, 0.0, false, std::string("")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TypedReadTest, NaNReadsAsIntegerZero) {
    // NaN has no row above because it is not equal to itself, so the comparisons of the real and
    // the object could not pass.
    EXPECT_EQ(integerValue(d(std::numeric_limits<double>::quiet_NaN())), 0);
}

TEST(StorableTest, RefusesWhatAFileCannotCarry) {
    MemoryDefaults store;
    EXPECT_FALSE(store.setDouble(std::numeric_limits<double>::infinity(), "k"));
    EXPECT_FALSE(store.setDouble(std::numeric_limits<double>::quiet_NaN(), "k"));
    EXPECT_FALSE(store.setString("\xC3\x28", "k"));          // broken sequence
    EXPECT_FALSE(store.setString("\xC0\xAF", "k"));          // overlong slash
    EXPECT_FALSE(store.setString("\xED\xA0\x80", "k"));      // surrogate
    EXPECT_FALSE(store.setString("\xF4\x90\x80\x80", "k"));  // beyond U+10FFFF
    EXPECT_FALSE(store.setString("abc\xE2\x82", "k"));       // cut short
    // None of the refused values left an entry behind.
    EXPECT_TRUE(store.values.empty());
    EXPECT_TRUE(store.setString("Grüße \xF0\x9F\x8E\xB5", "k"));
    // Negative zero is finite, so it is accepted.
    EXPECT_TRUE(store.setDouble(-0.0, "z"));
}

}  // namespace
}  // namespace velmora::platform
