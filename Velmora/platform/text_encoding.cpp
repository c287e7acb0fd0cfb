/*
 * Checks bytes for strict UTF-8 and decodes "%XX" escapes in one pass, judging the text only once
 * it is fully decoded, so escaped and raw bytes meet the same rules.
 */
#include "Velmora/platform/text_encoding.h"

namespace velmora::platform {

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        // C0 and C1 could only begin overlong forms, and 80 to BF only continue a sequence, so
        // they all fall through to the refusal.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;   // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;   // overlong
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads below: a text ending in E2 82 has 2 bytes left against a
        // length of 3.
        if (end - p < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PercentDecoded percentDecode(std::string_view text) {
    PercentDecoded out;
    out.text.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.text.push_back(text[i]);
            continue;
        }
        const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) return {{}, PercentDecoded::Fault::badEscape};
        out.text.push_back(static_cast<char>(high * 16 + low));
        // With the loop's own step this passes the whole escape; decoded bytes are not scanned
        // again, so "%2541" yields "%41".
        i += 2;
    }
    // One character may span several escapes: "%C3%A9" is valid only as a pair.
    if (!isValidUtf8(out.text)) {
        out.fault = PercentDecoded::Fault::notUtf8;
    } else if (out.text.find('\0') != std::string::npos) {
        out.fault = PercentDecoded::Fault::holdsNul;
    }
    return out;
}

}  // namespace velmora::platform
