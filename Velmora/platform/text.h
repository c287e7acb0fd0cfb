#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

// The first `count` user-perceived characters (extended grapheme clusters) of
// a UTF-8 text; the whole text when it is shorter. Cutting between clusters
// keeps the result valid UTF-8 and never splits an emoji or a letter from its
// accents. Text that is not valid UTF-8 is cut at code-point boundaries of
// what ICU makes of it, never inside a byte sequence.
std::string prefixOfGraphemes(std::string_view utf8, std::size_t count);

}  // namespace velmora::platform
