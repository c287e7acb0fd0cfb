#include "Velmora/platform/text.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace velmora::platform {

std::string prefixOfGraphemes(std::string_view utf8, std::size_t count) {
    // A cluster is at least one byte: a text of at most `count` bytes is whole.
    if (utf8.size() <= count) return std::string(utf8);
    if (count == 0) return {};
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::string out;
    if (U_SUCCESS(status)) ubrk_setUText(breaks, text, &status);
    if (U_FAILURE(status)) {
        out = std::string(utf8);
    } else {
        // On a UTF-8 UText the boundaries are byte offsets.
        int32_t end = ubrk_first(breaks);
        for (std::size_t i = 0; i < count; ++i) {
            int32_t next = ubrk_next(breaks);
            if (next == UBRK_DONE) {
                end = static_cast<int32_t>(utf8.size());
                break;
            }
            end = next;
        }
        out = std::string(utf8.substr(0, static_cast<std::size_t>(end)));
    }
    if (breaks) ubrk_close(breaks);
    utext_close(text);
    return out;
}

}  // namespace velmora::platform
