// What AT-SPI's names mean in the accessibility names the readers compare,
// checked without a bus.
#include "Velmora/platform/linux/accessibility/atspi_roles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::platform::atspi {
namespace {

// The table goes before the general shape: "tree table" gives AXTable, where joining its words
// would give AXTreeTable.
TEST(AtspiRoles, RoleNamesBecomeTheAxRolesTheReadersCompare) {
    struct Case {
        const char* atspi;
        const char* ax;
    };
    const Case cases[] = {
        // The names the readers compare, several AT-SPI roles to one.
        {"radio menu item", "AXMenuItem"},
        {"static", "AXStaticText"},
        {"password text", "AXTextField"},
        {"tree table", "AXTable"},
        {"tree", "AXOutline"},
        {"icon", "AXImage"},
        {"dialog", "AXWindow"},
        {"frame", "AXWindow"},
        {"menu bar", "AXMenuBar"},
        {"menu", "AXMenu"},
        {"tool bar", "AXToolbar"},
        {"push button", "AXButton"},
        // Any other role keeps its name, words joined and capitalised at
        // spaces, hyphens and underscores.
        {"check box", "AXCheckBox"},
        {"progress bar", "AXProgressBar"},
        {"page-tab list", "AXPageTabList"},
        {"scroll_pane", "AXScrollPane"},
        {"filler", "AXFiller"},
        {"a  b", "AXAB"},
        // The table is exact: a name in another case only takes the shape.
        {"Menu Item", "AXMenuItem"},
        {"PUSH BUTTON", "AXPUSHBUTTON"},
        {"", "AX"},
    };
    // An empty word adds nothing, so the two spaces in "a  b" still give AXAB. Only first letters
    // are raised and the rest stay as they are, which is why "PUSH BUTTON" becomes AXPUSHBUTTON
    // and not AXButton.
    for (const auto& c : cases) EXPECT_EQ(axRole(c.atspi), c.ax) << '"' << c.atspi << '"';
}

TEST(AtspiRoles, TheMenuBarSearchSkipsOnlyTablesOutlinesAndTextFields) {
    for (const char* role : {"AXTable", "AXOutline", "AXTextField"})
        EXPECT_FALSE(mayHoldMenuBar(role)) << role;
    // Roles are refused by list, not admitted by list: an unfamiliar or even empty role is still
    // searched, so a bar beneath it is not missed.
    for (const char* role : {"AXWindow", "AXFiller", "AXPanel", "AXToolbar", "AXMenuBar", ""})
        EXPECT_TRUE(mayHoldMenuBar(role)) << role;
}

// State n sits in word n / 32 at bit n % 32. The count passed along is that of the words, not of
// the bits.
TEST(AtspiRoles, StatesAreBitsCountedOverTheWords) {
    const std::uint32_t enabledOnly[] = {1u << kStateEnabled};
    EXPECT_TRUE(hasState(enabledOnly, 1, kStateEnabled));
    EXPECT_FALSE(hasState(enabledOnly, 1, kStateIconified));
    const std::uint32_t iconified[] = {1u << kStateIconified, 0};
    EXPECT_TRUE(hasState(iconified, 2, kStateIconified));
    EXPECT_FALSE(hasState(iconified, 2, kStateEnabled));
    // A bit of the second word, and bits past the words the reply carried.
    const std::uint32_t second[] = {0, 1u << 3};
    // 35 is 32 + 3, so it is bit 3 of the second word.
    EXPECT_TRUE(hasState(second, 2, 35));
    // State 3 is the same bit of the first word, which is zero here.
    EXPECT_FALSE(hasState(second, 2, 3));
    // The array does hold the bit, but with a count of 1 the second word must not be looked at.
    EXPECT_FALSE(hasState(second, 1, 35));
    // With a count of zero the pointer is not to be read at all.
    EXPECT_FALSE(hasState(nullptr, 0, kStateEnabled));
}

// Real names match only in their exact lower-case spelling, localised ones in either case. Both
// compare the whole name, so "clicks" is no press.
TEST(AtspiRoles, PressActionsByTheirRealAndLocalisedNames) {
    struct Case {
        const char* name;
        bool real;
        bool localised;
    };
    const Case cases[] = {
        {"click", true, true},
        {"press", true, true},
        {"activate", true, true},
        {"Click", false, true},
        {"ACTIVATE", false, true},
        {"toggle", false, false},
        {"expand or contract", false, false},
        {"clicks", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPressAction(c.name), c.real) << '"' << c.name << '"';
        EXPECT_EQ(isLocalisedPressAction(c.name), c.localised) << '"' << c.name << '"';
    }
}

TEST(AtspiRoles, EachSimpleAttributeHasOneRequest) {
    // One row gives the D-Bus call an attribute needs and how its reply is read. Enabled and
    // minimized make the same GetState call, position and size the same GetExtents, and differ
    // only in the reading.
    struct Case {
        const char* attribute;
        const char* iface;
        const char* method;
        Arguments arguments;
        const char* property;  // of Properties.Get, else empty
        Reading reading;
    };
    const Case cases[] = {
        {"AXRole", kAccessible, "GetRoleName", Arguments::none, "", Reading::role},
        {"AXTitle", kProperties, "Get", Arguments::property, "Name", Reading::string},
        {"AXDescription", kProperties, "Get", Arguments::property, "Description", Reading::string},
        {"AXMinValue", kProperties, "Get", Arguments::property, "MinimumValue", Reading::number},
        {"AXMaxValue", kProperties, "Get", Arguments::property, "MaximumValue", Reading::number},
        {"AXEnabled", kAccessible, "GetState", Arguments::none, "", Reading::enabled},
        {"AXMinimized", kAccessible, "GetState", Arguments::none, "", Reading::minimized},
        {"AXPosition", kComponent, "GetExtents", Arguments::screenCoordinates, "", Reading::position},
        {"AXSize", kComponent, "GetExtents", Arguments::screenCoordinates, "", Reading::size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        auto request = attributeRequest(c.attribute);
        // Fatal, as the request is dereferenced below; a missing one ends the whole test, and the
        // trace names the attribute.
        ASSERT_TRUE(request);
        EXPECT_STREQ(request->iface, c.iface);
        EXPECT_STREQ(request->method, c.method);
        EXPECT_EQ(request->arguments, c.arguments);
        // Only the Properties.Get rows name a property; for the other methods it is empty.
        EXPECT_EQ(request->sharedProperty(), c.property);
        EXPECT_EQ(request->reading, c.reading);
    }
    // The limits are the Value interface's; the names the Accessible's.
    EXPECT_STREQ(attributeRequest("AXMinValue")->argumentInterface, kValue);
    // Name belongs to the Accessible interface although the call itself goes to Properties, so
    // iface and argumentInterface differ.
    EXPECT_STREQ(attributeRequest("AXTitle")->argumentInterface, kAccessible);
}

TEST(AtspiRoles, CompositeAndUnknownAttributesHaveNoSingleRequest) {
    // AXValue is left out because its source depends on the element's interfaces, which
    // valueSourceOf and valueRequest settle. "axrole" shows that names are matched with their
    // case.
    for (const char* attribute :
         {"AXValue", "AXChildren", "AXWindows", "AXMenuBar", "AXFocused", "axrole", ""})
        EXPECT_FALSE(attributeRequest(attribute)) << '"' << attribute << '"';
}

TEST(AtspiRoles, ATitleAndADescriptionShareOneGetAll) {
    auto title = namingRequest("AXTitle");
    auto description = namingRequest("AXDescription");
    ASSERT_TRUE(title && description);
    // Both must be the same GetAll on the same interface, since only then can one reply serve the
    // two.
    for (const auto& request : {*title, *description}) {
        EXPECT_STREQ(request.method, "GetAll");
        EXPECT_EQ(request.arguments, Arguments::interface);
        EXPECT_STREQ(request.argumentInterface, kAccessible);
    }
    // One request to one object: the same method and property.
    EXPECT_EQ(title->sharedProperty(), description->sharedProperty());
    // The readings are what tells them apart: each picks its own property out of the shared reply.
    EXPECT_EQ(title->reading, Reading::nameOfAll);
    EXPECT_EQ(description->reading, Reading::descriptionOfAll);
    EXPECT_FALSE(namingRequest("AXRole"));
    EXPECT_FALSE(namingRequest("AXValue"));
    // Position and size likewise share one GetExtents; title and minimum
    // value, both Properties.Get, do not.
    EXPECT_EQ(attributeRequest("AXPosition")->sharedProperty(), attributeRequest("AXSize")->sharedProperty());
    // Both are a Get, so the method alone would make them look alike; the property, Name against
    // MinimumValue, keeps them separate.
    EXPECT_NE(attributeRequest("AXTitle")->sharedProperty(),
              attributeRequest("AXMinValue")->sharedProperty());
}

// The first source that the interfaces offer wins, whatever their order in the list: {kText,
// kValue} still reads the current value. An element with neither, or with no interfaces at all,
// falls back to its name.
TEST(AtspiRoles, TheValueComesFromTheValueInterfaceThenTheTextThenTheName) {
    struct Case {
        std::vector<std::string> interfaces;
        ValueSource source;
    };
    const Case cases[] = {
        {{kAccessible, kComponent, kValue}, ValueSource::currentValue},
        {{kText, kValue}, ValueSource::currentValue},
        {{kAccessible, kText}, ValueSource::text},
        {{kAccessible, kAction, kComponent}, ValueSource::name},
        {{}, ValueSource::name},
        // Interfaces are compared by their whole name.
        {{"org.a11y.atspi.Value2", "org.a11y.atspi.text"}, ValueSource::name},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valueSourceOf(c.interfaces), c.source) << ::testing::PrintToString(c.interfaces);
    }

    // Every source has a request, so unlike attributeRequest this gives one directly and there is
    // nothing to check before use.
    auto current = valueRequest(ValueSource::currentValue);
    EXPECT_STREQ(current.method, "Get");
    EXPECT_STREQ(current.argumentInterface, kValue);
    EXPECT_EQ(current.sharedProperty(), "CurrentValue");
    EXPECT_EQ(current.reading, Reading::number);
    auto text = valueRequest(ValueSource::text);
    EXPECT_STREQ(text.iface, kText);
    EXPECT_STREQ(text.method, "GetText");
    EXPECT_EQ(text.arguments, Arguments::wholeText);
    EXPECT_EQ(text.reading, Reading::text);
    auto name = valueRequest(ValueSource::name);
    EXPECT_STREQ(name.argumentInterface, kAccessible);
    EXPECT_EQ(name.sharedProperty(), "Name");
    // The fallback is the request that AXTitle makes: Get of Name, read as a string.
    EXPECT_EQ(name.reading, Reading::string);
}

}  // namespace
}  // namespace velmora::platform::atspi
