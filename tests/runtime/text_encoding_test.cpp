/*
 * Pins down percentDecode and isValidUtf8 with tables of input and expected outcome. The decoder
 * is checked on three results at once: the decoded text, the fault it names and its conversion to
 * bool, which is true just when there is no fault. Unusual bytes are written as hex escapes, so
 * the tables do not depend on how the source is encoded.
 */
#include "Velmora/platform/text_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using Fault = PercentDecoded::Fault;

TEST(PercentDecode, DecodesEscapesAndNamesTheFault) {
    struct Case {
        std::string input;
        std::string text;  // what it decodes to (empty after a bad escape)
        Fault fault;
    };
    // Built by count, because a string made from the literal "\0" would end at the NUL and come
    // out empty.
    const std::string nul(1, '\0');
    // Decoding goes over the input once: %2B%25 gives +%, and the new percent sign is not read as
    // another escape. In %%41 the first percent sign is followed by %4, which is no pair of hex
    // digits. Text that fails the UTF-8 or NUL check is still handed back, while a bad escape
    // yields none.
    const std::vector<Case> cases = {
        {"", "", Fault::none},
        {"/companion/index.html", "/companion/index.html", Fault::none},
        {"/%63ompanion", "/companion", Fault::none},
        {"%4a%4A", "JJ", Fault::none},
        {"a+b", "a+b", Fault::none},  // a plus is no space in a path
        {"%2B%25", "+%", Fault::none},
        {"%C3%A9", "\xC3\xA9", Fault::none},
        {"caf\xC3\xA9%20\xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", Fault::none},
        {"%", "", Fault::badEscape},
        {"%4", "", Fault::badEscape},
        {"abc%", "", Fault::badEscape},
        {"abc%4", "", Fault::badEscape},
        {"%zz", "", Fault::badEscape},
        {"%4g", "", Fault::badEscape},
        {"%%41", "", Fault::badEscape},
        {"%FF", "\xFF", Fault::notUtf8},                // decodes, but not to UTF-8 text
        {"%C3", "\xC3", Fault::notUtf8},                // a truncated sequence
        {"%ED%A0%80", "\xED\xA0\x80", Fault::notUtf8},  // a surrogate
        {"%C0%AF", "\xC0\xAF", Fault::notUtf8},         // an overlong "/"
        {"%00", nul, Fault::holdsNul},
        {"/index.html%00.png", "/index.html" + nul + ".png", Fault::holdsNul},
        {"/index.html" + nul + ".png", "/index.html" + nul + ".png", Fault::holdsNul},
        // The order of the faults: a bad escape, then UTF-8, then a NUL.
        {"%00%FF", nul + "\xFF", Fault::notUtf8},
        {"%00%zz", "", Fault::badEscape},
        {"%FF%", "", Fault::badEscape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        const PercentDecoded decoded = percentDecode(c.input);
        EXPECT_EQ(decoded.text, c.text);
        EXPECT_EQ(decoded.fault, c.fault);
        EXPECT_EQ(static_cast<bool>(decoded), c.fault == Fault::none);
    }
}

TEST(Utf8, AcceptsTextAndRejectsMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The second row has sequences of two, three and four bytes. \x80 is a continuation byte
    // without a lead, \xC3 and \xE2\x82 stop short, and \xFF occurs nowhere in UTF-8.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},
        {"\xC3", false},
        {"\xE2\x82", false},
        {"\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace velmora::platform
