/*
 * Reads the client windows of an X screen into plain values, topmost first. The list of ids comes
 * from one of two root properties or, failing both, from root's children. Six requests per window
 * are then sent in one batch, and their replies are turned into one entry per window. The overload
 * without arguments opens a connection, finds the default screen's root and hands both to the
 * other one.
 */
#include "Velmora/platform/linux/capture/xcb_client_windows.h"

#include <algorithm>
#include <cstring>

#include "Velmora/platform/linux/capture/xcb_reply.h"

namespace velmora::platform {
namespace {

using xcb::owned;

// Passes only_if_exists, so a name that no client has interned yet gives XCB_ATOM_NONE instead of
// creating the atom.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto reply = owned(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A WINDOW[] property of the root, absent when it is not set.
std::optional<std::vector<xcb_window_t>> windowList(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    // The length limit counts 4-byte units, so up to 65536 window ids are read in one request.
    auto reply = owned(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, name, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32) return std::nullopt;
    auto* data = static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes and an id takes four: 12 bytes are 3 windows.
    int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<xcb_window_t>(data, data + count);
}

}  // namespace

std::vector<X11ClientWindow> x11ClientWindows(xcb_connection_t* c, xcb_window_t root) {
    const xcb_atom_t stacking = atom(c, "_NET_CLIENT_LIST_STACKING");
    const xcb_atom_t clientList = atom(c, "_NET_CLIENT_LIST");
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
    const xcb_atom_t netName = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");

    // Bottom to top.
    auto ids = windowList(c, root, stacking);
    if (!ids) ids = windowList(c, root, clientList);
    if (!ids) {
        ids.emplace();
        auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (tree) {
            auto* kids = xcb_query_tree_children(tree.get());
            ids->assign(kids, kids + xcb_query_tree_children_length(tree.get()));
        }
    }
    // Both the stacking list and the children in a query-tree reply run from bottom to top, so
    // reversing puts the topmost window first. Callers that take the first match rely on this.
    std::reverse(ids->begin(), ids->end());

    // Every request first, then every reply: one round trip for the lot.
    struct Pending {
        xcb_window_t id;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t pid;
        xcb_get_property_cookie_t name;
        xcb_get_property_cookie_t legacyName;
    };
    std::vector<Pending> pending;
    pending.reserve(ids->size());
    for (xcb_window_t id : *ids) {
        pending.push_back({id, xcb_get_window_attributes(c, id), xcb_get_geometry(c, id),
                           xcb_translate_coordinates(c, id, root, 0, 0),
                           xcb_get_property(c, 0, id, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                           xcb_get_property(c, 0, id, netName, utf8, 0, 256),
                           xcb_get_property(c, 0, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256)});
    }
    std::vector<X11ClientWindow> windows;
    for (const auto& p : pending) {
        // All six replies are collected before any check can skip the window, since a reply left
        // unclaimed would stay queued in the connection.
        auto attributes = owned(xcb_get_window_attributes_reply(c, p.attributes, nullptr));
        auto geometry = owned(xcb_get_geometry_reply(c, p.geometry, nullptr));
        auto origin = owned(xcb_translate_coordinates_reply(c, p.origin, nullptr));
        auto pid = owned(xcb_get_property_reply(c, p.pid, nullptr));
        auto name = owned(xcb_get_property_reply(c, p.name, nullptr));
        auto legacyName = owned(xcb_get_property_reply(c, p.legacyName, nullptr));
        // A missing reply here means that the request failed, as it does when the window was
        // destroyed after the list was read. The pid and the names may be missing without dropping
        // the window.
        if (!attributes || !geometry || !origin) continue;
        if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        X11ClientWindow window;
        window.id = p.id;
        // The position is the window's own corner translated to root. The x and y of the geometry
        // reply are relative to the parent, which under a reparenting window manager is a frame
        // and not root.
        window.frame = Rect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        window.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
            window.pid = static_cast<int>(*static_cast<std::uint32_t*>(xcb_get_property_value(pid.get())));
        }
        // The UTF-8 name is preferred; WM_NAME is used when that one is unset, empty or not made
        // of 8-bit units.
        for (const auto& title : {name.get(), legacyName.get()}) {
            if (title && title->format == 8 && xcb_get_property_value_length(title) > 0) {
                window.title.assign(static_cast<const char*>(xcb_get_property_value(title)),
                                    xcb_get_property_value_length(title));
                break;
            }
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

std::vector<X11ClientWindow> x11ClientWindows() {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    std::vector<X11ClientWindow> windows;
    if (!xcb_connection_has_error(c)) {
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        // Steps to the screen that the display string selected; rem reaches zero if the server has
        // fewer screens.
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (it.rem) windows = x11ClientWindows(c, it.data->root);
    }
    // Needed after a failed connect too: xcb_connect returns an object even then, and it has to be
    // released.
    xcb_disconnect(c);
    return windows;
}

}  // namespace velmora::platform
