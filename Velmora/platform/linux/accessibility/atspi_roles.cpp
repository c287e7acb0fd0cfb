/*
 * Translates AT-SPI vocabulary to and from AX names with pure lookups that send nothing and keep
 * no mutable state. Roles, states and action names are answered directly, while an attribute
 * becomes a request description whose Reading tells the sender how to decode the reply. "AXValue"
 * takes two steps: valueSourceOf picks a source from an object's interfaces, then valueRequest
 * describes the request for that source. An unlisted attribute or notification gives an empty
 * answer, but an unlisted role is still converted by rule.
 */
#include "Velmora/platform/linux/accessibility/atspi_roles.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

namespace velmora::platform::atspi {

std::string axRole(std::string_view role) {
    // The transparent comparator lets find take the string_view directly, without building a
    // string for each lookup.
    static const std::map<std::string, std::string, std::less<>> known = {
        {"menu item", "AXMenuItem"},
        {"check menu item", "AXMenuItem"},
        {"radio menu item", "AXMenuItem"},
        {"label", "AXStaticText"},
        {"static", "AXStaticText"},
        {"text", "AXTextField"},
        {"entry", "AXTextField"},
        {"password text", "AXTextField"},
        {"table", "AXTable"},
        {"tree table", "AXTable"},
        {"tree", "AXOutline"},
        {"slider", "AXSlider"},
        {"tool bar", "AXToolbar"},
        {"image", "AXImage"},
        {"icon", "AXImage"},
        {"frame", "AXWindow"},
        {"window", "AXWindow"},
        {"dialog", "AXWindow"},
        {"menu bar", "AXMenuBar"},
        {"menu", "AXMenu"},
        {"push button", "AXButton"},
    };
    if (auto it = known.find(role); it != known.end()) return it->second;
    // Separators are dropped and the next letter is raised; other letters keep their case. "check
    // box" becomes "AXCheckBox", and an empty role gives plain "AX".
    std::string out = "AX";
    bool upper = true;
    for (char c : role) {
        if (c == ' ' || c == '-' || c == '_') {
            upper = true;
            continue;
        }
        // toupper is undefined for negative values other than EOF, which a plain char above 127
        // can be, hence the cast.
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// Expects the output of axRole, not a raw AT-SPI role: "table" passed unconverted would be
// answered true.
bool mayHoldMenuBar(std::string_view role) {
    return role != "AXTable" && role != "AXOutline" && role != "AXTextField";
}

bool hasState(const std::uint32_t* words, std::size_t count, unsigned bit) {
    // The range test must come first, so a short or empty state set reads as "not set" instead of
    // past its end. Bit 15 is bit 15 of word 0; bit 40 is bit 8 of word 1, and false when count is
    // 1.
    return bit / 32 < count && ((words[bit / 32] >> (bit % 32)) & 1u) != 0;
}

bool isPressAction(std::string_view name) {
    return name == "click" || name == "press" || name == "activate";
}

// Ignores case only: "Click" matches, but a translated word does not.
bool isLocalisedPressAction(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return isPressAction(lower);
}

std::optional<AttributeRequest> attributeRequest(std::string_view attribute) {
    using A = Arguments;
    using R = Reading;
    if (attribute == "AXRole")
        return AttributeRequest{{kAccessible, "GetRoleName", A::none, nullptr, nullptr, "(s)"}, R::role};
    if (attribute == "AXTitle") {
        return AttributeRequest{{kProperties, "Get", A::property, kAccessible, "Name", "(v)"}, R::string};
    }
    if (attribute == "AXDescription") {
        return AttributeRequest{{kProperties, "Get", A::property, kAccessible, "Description", "(v)"},
                                R::string};
    }
    if (attribute == "AXMinValue") {
        return AttributeRequest{{kProperties, "Get", A::property, kValue, "MinimumValue", "(v)"}, R::number};
    }
    if (attribute == "AXMaxValue") {
        return AttributeRequest{{kProperties, "Get", A::property, kValue, "MaximumValue", "(v)"}, R::number};
    }
    // Differs from "AXMinimized" only in its Reading, so one GetState reply can serve both
    // attributes.
    if (attribute == "AXEnabled") {
        return AttributeRequest{{kAccessible, "GetState", A::none, nullptr, nullptr, "(au)"}, R::enabled};
    }
    if (attribute == "AXMinimized") {
        return AttributeRequest{{kAccessible, "GetState", A::none, nullptr, nullptr, "(au)"}, R::minimized};
    }
    // Position and size likewise share one GetExtents call and each take their half of the
    // rectangle.
    if (attribute == "AXPosition") {
        return AttributeRequest{
            {kComponent, "GetExtents", A::screenCoordinates, nullptr, nullptr, "((iiii))"}, R::position};
    }
    if (attribute == "AXSize") {
        return AttributeRequest{
            {kComponent, "GetExtents", A::screenCoordinates, nullptr, nullptr, "((iiii))"}, R::size};
    }
    return std::nullopt;
}

std::optional<AttributeRequest> namingRequest(std::string_view attribute) {
    if (attribute != "AXTitle" && attribute != "AXDescription") return std::nullopt;
    // GetAll takes no property, so that field is null. sharedProperty is then empty for title and
    // description alike, which makes the two count as the same request.
    return AttributeRequest{{kProperties, "GetAll", Arguments::interface, kAccessible, nullptr, "(a{sv})"},
                            attribute == "AXTitle" ? Reading::nameOfAll : Reading::descriptionOfAll};
}

ValueSource valueSourceOf(const std::vector<std::string>& interfaces) {
    auto has = [&](const char* iface) {
        return std::find(interfaces.begin(), interfaces.end(), iface) != interfaces.end();
    };
    // The order decides for an object with both interfaces: it is read as a number, not as text.
    // An empty list falls through to the name.
    if (has(kValue)) return ValueSource::currentValue;
    if (has(kText)) return ValueSource::text;
    return ValueSource::name;
}

AttributeRequest valueRequest(ValueSource source) {
    switch (source) {
        case ValueSource::currentValue:
            return {{kProperties, "Get", Arguments::property, kValue, "CurrentValue", "(v)"},
                    Reading::number};
        case ValueSource::text:
            return {{kText, "GetText", Arguments::wholeText, nullptr, nullptr, "(s)"}, Reading::text};
        case ValueSource::name:
            // Leaves the switch for the return below it, so the function returns a request on
            // every path.
            break;
    }
    return {{kProperties, "Get", Arguments::property, kAccessible, "Name", "(v)"}, Reading::string};
}

std::vector<EventSignal> eventSignalsOf(std::string_view notification) {
    // GTK tells a widget's sensitivity as "sensitive" and "enabled" at once;
    // other toolkits send either alone. A window's minimising comes both as
    // its state and as an event of the window's own.
    if (notification == "AXTitleChanged") {
        return {
            {kEventObject, "PropertyChange", "accessible-name", "object:property-change:accessible-name"}};
    }
    if (notification == "AXValueChanged") {
        return {
            {kEventObject, "PropertyChange", "accessible-value", "object:property-change:accessible-value"}};
    }
    if (notification == "AXEnabledChanged") {
        return {{kEventObject, "StateChanged", "enabled", "object:state-changed:enabled"},
                {kEventObject, "StateChanged", "sensitive", "object:state-changed:sensitive"}};
    }
    if (notification == "AXMinimizedChanged") {
        // StateChanged carries other states too, so it needs the detail "iconified". The window
        // events are told apart by their member alone, and their null detail accepts any first
        // argument.
        return {{kEventObject, "StateChanged", "iconified", "object:state-changed:iconified"},
                {kEventWindow, "Minimize", nullptr, "window:minimize"},
                {kEventWindow, "Restore", nullptr, "window:restore"}};
    }
    if (notification == "AXChildrenChanged") {
        return {{kEventObject, "ChildrenChanged", nullptr, "object:children-changed"},
                {kEventWindow, "Create", nullptr, "window:create"},
                {kEventWindow, "Destroy", nullptr, "window:destroy"}};
    }
    return {};
}

}  // namespace velmora::platform::atspi
