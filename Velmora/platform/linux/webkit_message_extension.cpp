// The web-process side of the pages' message handler. WebKitGTK's own
// script-message signal says neither which frame posted nor from where, so
// this module defines window.webkit.messageHandlers.native.postMessage in
// every frame itself and forwards each message to the view with the frame's
// main-frame flag and address read at the moment of posting. The flag lives
// only in native memory bound to the function, so no script can change it.
#include <unistd.h>

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include "Velmora/platform/linux/webkit_message_extension.h"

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

void sayHello(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    GVariant* parameters = g_variant_new("(t)", static_cast<guint64>(getpid()));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ext::kHelloMessage, parameters),
                                         nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(defineHandler),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(sayHello), nullptr);
}
