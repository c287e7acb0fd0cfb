#pragma once

#include <string>
#include <string_view>

// The byte-level rules text from outside the process is held to: strict
// UTF-8, and the "%XX" escapes of addresses (a request target, a file
// address). One set of rules, so that the server and the artwork loader
// cannot come to differ on what an address says.
namespace velmora::platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// The outcome of decoding "%XX" escapes.
struct PercentDecoded {
    enum class Fault {
        none,
        badEscape,  // a "%" without two hexadecimal digits after it
        notUtf8,    // the decoded bytes are not UTF-8 text
        holdsNul,   // a NUL, escaped or not: no path or file name can hold one
    };
    // The decoded bytes; empty after a bad escape.
    std::string text;
    Fault fault = Fault::none;

    explicit operator bool() const { return fault == Fault::none; }
};

// Decodes "%XX" escapes with two hexadecimal digits of either case; every
// other byte, '+' included, stands for itself. The faults count in the order
// they are listed: a bad escape anywhere wins over text that is not UTF-8,
// which wins over a NUL.
PercentDecoded percentDecode(std::string_view text);

}  // namespace velmora::platform
