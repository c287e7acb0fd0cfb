/*
 * Rewrites a window reading, in place and at any depth, from AX role names to those of the
 * accessibility bus, and removes coordinates the bus could not give. inLinuxWords takes its own
 * copy and hands it to translate, which walks the arrays and objects, renames roles through
 * atspiRoleName and tests rectangles with isKnownFrame. No state is kept between calls.
 */
#include "linux_words.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <map>

namespace velmora::tools {
namespace {

using platform::Packet;

// What AT-SPI answers for the extents of an element it cannot place.
constexpr std::int64_t kUnknownCoordinate = std::numeric_limits<std::int32_t>::min();

bool isKnownFrame(const Packet& frame) {
    if (!frame.is_array()) return false;
    for (const auto& v : frame) {
        // One bad component spoils the whole frame; the smallest 32-bit integer itself counts as
        // unknown.
        if (!v.is_number() || v.get<double>() <= static_cast<double>(kUnknownCoordinate)) return false;
    }
    return true;
}

void translate(Packet& value) {
    if (value.is_array()) {
        for (auto& v : value) translate(v);
        return;
    }
    if (!value.is_object()) return;
    if (auto role = value.find("role"); role != value.end() && role->is_string())
        *role = atspiRoleName(role->get<std::string>());
    // Erased before the loop below starts, since erasing while iterating would invalidate its
    // iterator.
    if (auto frame = value.find("frame"); frame != value.end() && !isKnownFrame(*frame)) value.erase(frame);
    for (auto& [key, v] : value.items()) {
        if (key == "images" && v.is_array()) {
            // Replaced by null and not removed, so that the positions of the other images, which
            // nodes refer to by imageIndex, do not shift.
            for (auto& image : v)
                if (!isKnownFrame(image)) image = nullptr;
        } else {
            translate(v);
        }
    }
}

}  // namespace

std::string atspiRoleName(std::string_view role) {
    // Several bus roles read as one of Velmora's; each is printed as the
    // commonest of them.
    static const std::map<std::string, std::string, std::less<>> known = {
        {"AXMenuItem", "menu item"}, {"AXStaticText", "label"}, {"AXTextField", "text"},
        {"AXTable", "table"},        {"AXOutline", "tree"},     {"AXSlider", "slider"},
        {"AXToolbar", "tool bar"},   {"AXImage", "image"},      {"AXWindow", "frame"},
        {"AXMenuBar", "menu bar"},   {"AXMenu", "menu"},        {"AXButton", "push button"},
    };
    if (auto it = known.find(role); it != known.end()) return it->second;
    if (role.substr(0, 2) != "AX") return std::string(role);
    std::string out;
    // Splits at capitals: "AXScrollArea" becomes "scroll area".
    for (char c : role.substr(2)) {
        if (std::isupper(static_cast<unsigned char>(c)) && !out.empty()) out += ' ';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

Packet inLinuxWords(Packet reading) {
    translate(reading);
    return reading;
}

}  // namespace velmora::tools
