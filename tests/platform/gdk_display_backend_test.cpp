/*
 * Checks a decision table for chooseDisplayBackend. Each row describes a desktop as a DisplayFacts
 * value, built by two small lambdas, and names the backend list expected for it or a refusal. One
 * loop feeds the rows through the function and compares both halves of the answer.
 */
#include "Velmora/platform/linux/desktop/gdk_display_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(DisplayBackendTest, ChoosesWhatTheDesktopCanHold) {
    struct Case {
        std::string name;
        DisplayFacts facts;
        // Empty in two different cases: the choice is refused, or it is left to GDK because the
        // user set GDK_BACKEND. The refused flag tells them apart.
        std::optional<std::string> allowed;
        bool refused = false;
    };
    // Leaves both override fields as DisplayFacts initialises them, so these rows test detection
    // alone.
    auto facts = [](bool wayland, bool layerShell, bool x11) {
        DisplayFacts f;
        f.wayland = wayland;
        f.layerShell = layerShell;
        f.x11 = x11;
        return f;
    };
    // Works on its own copy of the facts and adds the two overrides, where nullopt stands for
    // unset.
    auto with = [](DisplayFacts f, std::optional<std::string> velmora, std::optional<std::string> gdk) {
        f.velmoraBackend = std::move(velmora);
        f.gdkBackend = std::move(gdk);
        return f;
    };
    // The order within a list matters, since GDK tries the backends from left to right. GNOME's
    // row has Wayland and X11 but no layer shell, so x11 comes first; without X11 the same desktop
    // gets wayland first.
    const std::vector<Case> cases{
        {"plasma or sway: native, with the layer shell", facts(true, true, true), "wayland,x11"},
        {"gnome: through XWayland, which places windows", facts(true, false, true), "x11,wayland"},
        {"wayland without XWayland: native even without the layer shell", facts(true, false, false),
         "wayland,x11"},
        {"x11", facts(false, false, true), "x11,wayland"},
        {"nothing at all", facts(false, false, false), std::nullopt, true},
        {"override to x11 on sway", with(facts(true, true, true), "x11", std::nullopt), "x11"},
        {"override to wayland on gnome", with(facts(true, false, true), "wayland", std::nullopt), "wayland"},
        {"override to wayland without a compositor", with(facts(false, false, true), "wayland", std::nullopt),
         std::nullopt, true},
        {"override to x11 without DISPLAY", with(facts(true, true, false), "x11", std::nullopt), std::nullopt,
         true},
        {"override that names no backend", with(facts(true, true, true), "mir", std::nullopt), std::nullopt,
         true},
        // GDK reads GDK_BACKEND itself and wins over anything we say.
        {"the user's GDK_BACKEND", with(facts(true, true, true), std::nullopt, "x11"), std::nullopt},
        {"the user's GDK_BACKEND, even one GDK will refuse", with(facts(false, false, false), std::nullopt, "broadway"),
         std::nullopt},
        {"ours over the user's", with(facts(true, true, true), "wayland", "x11"), "wayland"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackendChoice choice = chooseDisplayBackend(c.facts);
        EXPECT_EQ(choice.allowedBackends, c.allowed);
        EXPECT_EQ(choice.error.has_value(), c.refused);
        if (choice.error) {
            EXPECT_FALSE(choice.error->empty());
        }
    }
}

}  // namespace
}  // namespace velmora::platform
