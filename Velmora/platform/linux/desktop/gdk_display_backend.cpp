/*
 * Settles which GDK backend the process uses and starts GTK on it. openDisplay gathers the facts,
 * has them turned into a choice, and only then touches GDK, because the allowed backends and
 * GDK_BACKEND must be in place before GTK opens its display. The choice depends on nothing but the
 * facts passed in. Failures travel back as a sentence; an empty result from openDisplay means GTK
 * has started.
 */
#include "Velmora/platform/linux/desktop/gdk_display_backend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>

namespace velmora::platform {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

struct Globals {
    bool layerShell = false;
};

void global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
    if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) static_cast<Globals*>(data)->layerShell = true;
}

// Nothing to undo: the registry lives for one round trip, but the listener still needs an entry
// for this event.
void globalRemoved(void*, wl_registry*, std::uint32_t) {}

}  // namespace

BackendChoice chooseDisplayBackend(const DisplayFacts& facts) {
    if (facts.velmoraBackend) {
        const std::string& wanted = *facts.velmoraBackend;
        if (wanted != "x11" && wanted != "wayland") {
            return {std::nullopt, "VELMORA_BACKEND must be x11 or wayland, not \"" + wanted + "\""};
        }
        if (wanted == "wayland" && !facts.wayland) {
            return {std::nullopt, "VELMORA_BACKEND=wayland, but no Wayland compositor answers (is WAYLAND_DISPLAY set?)"};
        }
        if (wanted == "x11" && !facts.x11) {
            return {std::nullopt, "VELMORA_BACKEND=x11, but DISPLAY is not set"};
        }
        return {wanted, std::nullopt};
    }
    // With both fields empty, openDisplay sees neither an error nor a list and leaves GDK's own
    // selection alone.
    if (facts.gdkBackend) return {};
    // With wayland and x11 true but layerShell false, this test fails and the next line puts x11
    // first; were x11 false as well, it would pass, as Wayland is then all there is.
    if (facts.wayland && (facts.layerShell || !facts.x11)) return {"wayland,x11", std::nullopt};
    if (facts.x11) return {"x11,wayland", std::nullopt};
    return {std::nullopt, displayFailureSentence(facts)};
}

DisplayFacts currentDisplayFacts() {
    DisplayFacts facts;
    facts.velmoraBackend = environment("VELMORA_BACKEND");
    facts.gdkBackend = environment("GDK_BACKEND");
    facts.x11 = environment("DISPLAY").has_value();
    // Like GDK, only a session that names a compositor or runs as a Wayland
    // session is asked; the default socket alone would be a guess.
    if (!environment("WAYLAND_DISPLAY") && environment("XDG_SESSION_TYPE") != "wayland") return facts;
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return facts;
    facts.wayland = true;
    Globals globals;
    static const wl_registry_listener listener{&global, &globalRemoved};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &globals);
    // Globals arrive as events, so this blocks until the compositor's announcements have been
    // dispatched; without it layerShell would still be false when read. The listener writes to a
    // local, so the registry must be destroyed before returning.
    wl_display_roundtrip(display);
    facts.layerShell = globals.layerShell;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return facts;
}

std::optional<std::string> openDisplay(int& argc, char**& argv) {
    const DisplayFacts facts = currentDisplayFacts();
    BackendChoice choice = chooseDisplayBackend(facts);
    if (choice.error) return choice.error;
    // GDK puts GDK_BACKEND before anything it is told.
    if (facts.velmoraBackend) g_unsetenv("GDK_BACKEND");
    if (choice.allowedBackends) gdk_set_allowed_backends(choice.allowedBackends->c_str());
    if (!gtk_init_check(&argc, &argv)) return displayFailureSentence(facts);
    // WebKit's page processes open a display of their own and must open the
    // same kind as ours.
    if (choice.allowedBackends) {
        GdkDisplay* display = gdk_display_get_default();
        // Asks the display that opened, not the list: with "wayland,x11" GDK may have fallen back
        // to X11.
        g_setenv("GDK_BACKEND", GDK_IS_X11_DISPLAY(display) ? "x11" : "wayland", TRUE);
    }
    return std::nullopt;
}

// Tests the settings in the same order as chooseDisplayBackend, so the sentence names the one that
// decided. The last return covers a display that seemed available but did not open.
std::string displayFailureSentence(const DisplayFacts& facts) {
    if (facts.velmoraBackend) return "cannot open a display with VELMORA_BACKEND=" + *facts.velmoraBackend;
    if (facts.gdkBackend) {
        return "cannot open a display with GDK_BACKEND=" + *facts.gdkBackend +
               " (is that desktop running, and its WAYLAND_DISPLAY or DISPLAY set?)";
    }
    if (!facts.wayland && !facts.x11) {
        return "cannot open a display: neither a Wayland compositor (WAYLAND_DISPLAY) nor an X server (DISPLAY) "
               "answers";
    }
    return "cannot open the display (neither Wayland nor X11 would start)";
}

}  // namespace velmora::platform
