// The web-process side of the pages' message handler. WebKitGTK's own
// script-message signal says neither which frame posted nor from where, so
// this module defines window.webkit.messageHandlers.native.postMessage in
// every frame itself and forwards each message to the view with the frame's
// main-frame flag and address read at the moment of posting. The flag lives
// only in native memory bound to the function, so no script can change it.
//
// The other way, state packets arrive as user messages and are handed to the
// main frame's window.receiveNative as values read from JSON: evaluating
// each as a script of its own would make the page's engine compile, and keep
// the source of, a new script many times a second, the artwork's data
// address inside every one. The kept entries (the artwork) cross only when
// they change; the last of each is kept here, as a value of the page's own,
// and put back into each packet that leaves it out.
#include <unistd.h>

#include <array>
#include <string>

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include "Velmora/platform/linux/web/webkit_message_extension.h"
#include "Velmora/platform/page_kept_entries.h"

namespace ext = velmora::platform::webkit_extension;

namespace {

// Bound to one frame's postMessage. Weak references: a frame or page that is
// gone turns later calls into nothing.
struct Poster {
    GWeakRef page;
    GWeakRef frame;
};

void freePoster(gpointer data) {
    auto* poster = static_cast<Poster*>(data);
    g_weak_ref_clear(&poster->page);
    g_weak_ref_clear(&poster->frame);
    delete poster;
}

void postMessage(JSCValue* body, gpointer data) {
    auto* poster = static_cast<Poster*>(data);
    g_autoptr(WebKitWebPage) page = static_cast<WebKitWebPage*>(g_weak_ref_get(&poster->page));
    g_autoptr(WebKitFrame) frame = static_cast<WebKitFrame*>(g_weak_ref_get(&poster->frame));
    if (!page || !frame) return;

    // Undefined has no JSON form; it travels as null, as an absent body would.
    g_autofree char* json = jsc_value_is_undefined(body) ? g_strdup("null") : jsc_value_to_json(body, 0);
    if (!json) return;  // cyclic or otherwise not serialisable: the exception is the caller's

    const char* uri = webkit_frame_get_uri(frame);
    GVariant* parameters = g_variant_new("(ssbs)", ext::kHandlerName, json,
                                         webkit_frame_is_main_frame(frame) ? TRUE : FALSE, uri ? uri : "");
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ext::kScriptMessage, parameters),
                                         nullptr, nullptr, nullptr);
}

void defineHandler(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* poster = new Poster;
    g_weak_ref_init(&poster->page, page);
    g_weak_ref_init(&poster->frame, frame);

    g_autoptr(JSCValue) post = jsc_value_new_function(context, "postMessage", G_CALLBACK(postMessage), poster,
                                                      freePoster, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    g_autoptr(JSCValue) handler = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_define_property_data(handler, "postMessage", JSC_VALUE_PROPERTY_ENUMERABLE, post);
    g_autoptr(JSCValue) handlers = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_define_property_data(handlers, ext::kHandlerName, JSC_VALUE_PROPERTY_ENUMERABLE,
                                          handler);
    g_autoptr(JSCValue) webkit = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_define_property_data(webkit, "messageHandlers", JSC_VALUE_PROPERTY_ENUMERABLE, handlers);
    g_autoptr(JSCValue) window = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(window, "webkit", JSC_VALUE_PROPERTY_CONFIGURABLE, webkit);
}

// What one page's packets need across messages: its main frame, as the
// frame's newest document announced it, and the kept entries that document
// was last handed (values of that document's main-world context), in the
// order of kPageKeptEntries.
struct PacketState {
    GWeakRef mainFrame;
    std::array<JSCValue*, velmora::platform::kPageKeptEntries.size()> kept{};
    PacketState() { g_weak_ref_init(&mainFrame, nullptr); }
    ~PacketState() {
        forgetKept();
        g_weak_ref_clear(&mainFrame);
    }
    void hold(std::size_t entry, JSCValue* value) {
        if (kept[entry]) g_object_unref(kept[entry]);
        kept[entry] = value;
    }
    bool holdsAny() const {
        for (JSCValue* value : kept) {
            if (value) return true;
        }
        return false;
    }
    void forgetKept() {
        for (std::size_t entry = 0; entry < kept.size(); ++entry) hold(entry, nullptr);
    }
};

constexpr const char* kPacketStateKey = "velmora-packet-state";

PacketState& packetState(WebKitWebPage* page) {
    auto* state = static_cast<PacketState*>(g_object_get_data(G_OBJECT(page), kPacketStateKey));
    if (!state) {
        state = new PacketState;
        g_object_set_data_full(G_OBJECT(page), kPacketStateKey, state,
                               [](gpointer data) { delete static_cast<PacketState*>(data); });
    }
    return *state;
}

unsigned handOn(WebKitWebPage* page, const char* json, bool reuseArtwork) {
    PacketState& state = packetState(page);
    g_autoptr(WebKitFrame) frame = static_cast<WebKitFrame*>(g_weak_ref_get(&state.mainFrame));
    if (!frame) return ext::kPacketFailed;
    g_autoptr(JSCContext) context = webkit_frame_get_js_context(frame);
    if (!context) return ext::kPacketFailed;
    g_autoptr(JSCValue) packet = jsc_value_new_from_json(context, json);
    if (!packet || jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        return ext::kPacketFailed;
    }
    g_autoptr(JSCValue) music =
        jsc_value_is_object(packet) ? jsc_value_object_get_property(packet, "music") : nullptr;
    if (music && jsc_value_is_object(music) && !jsc_value_is_array(music)) {
        if (reuseArtwork && !state.holdsAny()) return ext::kPacketNeedsArtwork;
        for (std::size_t entry = 0; entry < state.kept.size(); ++entry) {
            const std::string name(velmora::platform::kPageKeptEntries[entry]);
            if (jsc_value_object_has_property(music, name.c_str())) {
                state.hold(entry, jsc_value_object_get_property(music, name.c_str()));
            } else if (reuseArtwork && state.kept[entry]) {
                jsc_value_object_set_property(music, name.c_str(), state.kept[entry]);
            }
        }
    }
    g_autoptr(JSCValue) window = jsc_context_get_global_object(context);
    g_autoptr(JSCValue) receive = jsc_value_object_get_property(window, "receiveNative");
    // A page without a receiver takes packets and drops them, as a script
    // that asked window.receiveNative?.() would.
    if (!receive || !jsc_value_is_function(receive)) return ext::kPacketDelivered;
    g_autoptr(JSCValue) result = jsc_value_function_call(receive, JSC_TYPE_VALUE, packet, G_TYPE_NONE);
    if (jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        return ext::kPacketFailed;
    }
    return ext::kPacketDelivered;
}

gboolean receiveMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), ext::kPacketMessage) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    unsigned delivery = ext::kPacketFailed;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) {
        const char* json = nullptr;
        gboolean reuseArtwork = FALSE;
        g_variant_get(parameters, "(&sb)", &json, &reuseArtwork);
        delivery = handOn(page, json, reuseArtwork);
    }
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(ext::kPacketMessage, g_variant_new("(u)", delivery)));
    return TRUE;
}

// A new document in the main frame starts without kept entries: those kept
// belong to the document before.
void newDocument(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    PacketState& state = packetState(page);
    state.forgetKept();
    g_weak_ref_set(&state.mainFrame, frame);
}

void sayHello(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(receiveMessage), nullptr);
    GVariant* parameters = g_variant_new("(t)", static_cast<guint64>(getpid()));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ext::kHelloMessage, parameters),
                                         nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(defineHandler),
                     nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(newDocument),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(sayHello), nullptr);
}
