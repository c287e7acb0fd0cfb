#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What AT-SPI's names mean in the accessibility names the readers compare:
// the roles, the states, the press actions, and which request answers an
// attribute. Plain C++, so the table is checked without a bus.
namespace velmora::platform::atspi {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kEventObject = "org.a11y.atspi.Event.Object";
constexpr const char* kEventWindow = "org.a11y.atspi.Event.Window";

// The AX role names the readers compare; every other role keeps its AT-SPI
// name in the same shape ("check box" -> "AXCheckBox").
std::string axRole(std::string_view role);

// Whether a menu bar can lie below an element of this AX role: the search
// for one skips the subtrees that never hold one (tables, outlines, text).
bool mayHoldMenuBar(std::string_view role);

// Bits of the AT-SPI state set, counted over its 32-bit words.
constexpr unsigned kStateEnabled = 8;
constexpr unsigned kStateIconified = 15;
bool hasState(const std::uint32_t* words, std::size_t count, unsigned bit);

// The actions that stand for "AXPress". GetActions lists localised names, in
// which the press actions are recognised whatever their case; the real name
// of any other action is compared as it is.
bool isPressAction(std::string_view name);
bool isLocalisedPressAction(std::string_view name);

// How a reply is read into an attribute's value.
enum class Reading {
    role,             // (s) a role name, as its AX role
    string,           // (v) a string
    number,           // (v) a double
    text,             // (s) a text
    enabled,          // (au) the state ENABLED
    minimized,        // (au) the state ICONIFIED
    position,         // ((iiii)) the extents' origin
    size,             // ((iiii)) the extents' size
    nameOfAll,        // (a{sv}) "Name" of Properties.GetAll
    descriptionOfAll  // (a{sv}) "Description" of Properties.GetAll
};

// What a request sends besides its object.
enum class Arguments {
    none,
    property,           // (ss) the interface and the property, for Properties.Get
    interface,          // (s) the interface, for Properties.GetAll
    screenCoordinates,  // (u) 0: extents in screen coordinates
    wholeText           // (ii) 0, -1: the whole text
};

// One request to one object. Requests that ask the same method and property
// of one object are one request.
struct Request {
    const char* iface;
    const char* method;
    Arguments arguments;
    const char* argumentInterface;  // for Arguments::property and Arguments::interface
    const char* argumentProperty;   // for Arguments::property
    const char* replyType;

    std::string_view sharedProperty() const {
        return arguments == Arguments::property ? argumentProperty : "";
    }
};

// A request whose reply is an attribute's value, and how it is read.
struct AttributeRequest : Request {
    Reading reading;
};

// The request that answers `attribute` alone; absent for the attributes that
// take several ("AXValue", "AXChildren", "AXWindows", "AXMenuBar") and for
// names that are not attributes.
std::optional<AttributeRequest> attributeRequest(std::string_view attribute);

// When both the title and the description of one object are asked, one
// GetAll answers both; absent for every other attribute.
std::optional<AttributeRequest> namingRequest(std::string_view attribute);

// Where "AXValue" comes from: the Value interface's current value, else the
// Text interface's text, else the name.
enum class ValueSource { currentValue, text, name };
ValueSource valueSourceOf(const std::vector<std::string>& interfaces);
AttributeRequest valueRequest(ValueSource source);

// One kind of AT-SPI event: the signal that carries it, the detail (its first
// argument) it must carry, none when any does, and the name the registry
// knows it by. An application sends only the events someone registered.
struct EventSignal {
    const char* iface;
    const char* member;
    const char* detail;
    const char* registration;
};

// The events that carry an accessibility notification ("AXTitleChanged",
// ...); none for a name that is not one.
std::vector<EventSignal> eventSignalsOf(std::string_view notification);

}  // namespace velmora::platform::atspi
