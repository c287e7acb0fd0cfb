/*
 * Checks that prefixOfGraphemes cuts UTF-8 text after a number of user-perceived characters and
 * not inside one, with a table of texts, limits and expected prefixes.
 */
#include "Velmora/platform/text.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(TextTest, CutsBetweenUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // Three emoji joined by two U+200D, so five code points count as one.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
    // The flags are four regional indicators that pair up, so a limit of 1 keeps two code points.
    std::vector<Case> cases = {
        {"shorter than the limit", "Low Tide", 300, "Low Tide"},
        {"plain letters", "abcdef", 3, "abc"},
        {"an accent stays with its letter", "e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
        {"a flag is one character", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1, "\U0001F1E9\U0001F1EA"},
        {"a joined family is one character", family + family + "x", 2, family + family},
        {"a line break pair is one character", "a\r\nb", 2, "a\r\n"},
        {"nothing", "abc", 0, ""},
        {"exactly the limit", "abc", 3, "abc"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(prefixOfGraphemes(c.text, c.count), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velmora::platform
