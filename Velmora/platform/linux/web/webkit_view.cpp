/*
 * Puts a transparent WebKitGTK widget behind the WebView interface and turns its GLib signals and
 * async results into std::function callbacks. WebKitView::create tests the extension module before
 * it builds the context and the widget, and the constructor then connects the handlers in Signals.
 * A load arms a timer that a commit, an early failure, a process exit or the timer itself clears,
 * and a commit counts as good only if the extension's hello came first. Page messages arrive
 * through Signals::userMessage and go to the handler stored under their name. Scripts, packets and
 * snapshots go out with a heap-held completion and one shared cancellable, which the destructor
 * cancels.
 */
#include "Velmora/platform/linux/web/webkit_view.h"

#include <gmodule.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "Velmora/platform/linux/web/webkit_message_extension.h"

namespace velmora::platform {

void prepareWebProcessEnvironment() {
    g_setenv("LP_NUM_THREADS", "4", FALSE);
}

namespace ext = webkit_extension;

namespace {

// The text WebKit's own users know for a request that got no answer in time.
constexpr const char* kTimedOut = "The request timed out.";

// Two errors mean that a load was ended on purpose: cancelled, as after
// webkit_web_view_stop_loading, and interrupted by a policy decision, as after decidePolicy
// ignores a navigation. loadFailed stays silent for both, so a timeout or a refused navigation is
// not reported a second time as a network failure.
bool isCancellation(const GError* error) {
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR,
                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

// An address that GUri cannot parse gives a default SecurityOrigin, and a missing scheme or host
// leaves that field at its default.
SecurityOrigin originOf(const std::string& url) {
    SecurityOrigin origin;
    g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return origin;
    if (const char* scheme = g_uri_get_scheme(uri)) origin.protocol = scheme;
    if (const char* host = g_uri_get_host(uri)) origin.host = host;
    // g_uri_get_port answers -1 when the address names no port, which becomes 0 here; an address
    // with ":8080" gives 8080.
    origin.port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 0;
    return origin;
}

// Tries the module in our own process first, because WebKit would load it only later, in the web
// process, where a failure cannot be returned to the caller. Opening it also finds problems that a
// check for the file misses, such as a library it depends on that is not there. Answers nothing
// when all is well, otherwise the text for the user.
std::optional<std::string> failureOfExtension(const std::filesystem::path& folder) {
    const auto module = folder / ext::kModuleFileName;
    std::error_code ignored;
    // The error_code overload keeps an unreadable folder from throwing; it then counts as a
    // missing module.
    if (!std::filesystem::is_regular_file(module, ignored)) {
        return "The web view's message extension is missing: " + module.string() + " does not exist.";
    }
    GModule* loaded =
        g_module_open(module.c_str(), static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
    if (!loaded) {
        return "The web view's message extension " + module.string() +
               " cannot be loaded: " + g_module_error();
    }
    gpointer entry = nullptr;
    // A symbol may be found and still have a null address, so both are checked. The entry point is
    // only looked up, not called.
    const bool found = g_module_symbol(loaded, "webkit_web_extension_initialize", &entry) && entry;
    g_module_close(loaded);
    if (!found) return "The file " + module.string() + " is not a WebKit web extension.";
    return std::nullopt;
}

// A missing action, request or address all become the empty string, so callers need only one
// check.
std::string uriOf(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// Carries a completion through the gpointer of a GLib async call. The starting method allocates it
// with new, and the callback takes it back into a unique_ptr at once, so it is freed on every way
// out, cancellation included.
template <class T>
struct Pending {
    std::function<void(T)> completion;
};

}  // namespace

// Static functions, since GLib calls plain C function pointers; nested in the view so that they
// reach its private members. Each gets the view as `data`, which is also the key by which the
// destructor disconnects the signal handlers.
struct WebKitView::Signals {
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        // An allowance holds for the latest decision only. One left over from an earlier link
        // would let a later window.open to the same address pass in create without the policy
        // hearing of it.
        self->allowedNewWindow_.clear();
        if (self->ask(action, newWindow) == NavigationPolicy::cancel) {
            webkit_policy_decision_ignore(decision);
        } else {
            // Kept for the "create" signal that follows an allowed new-window action; without it
            // the policy would be asked twice about one click.
            if (newWindow) self->allowedNewWindow_ = uriOf(action);
            webkit_policy_decision_use(decision);
        }
        return TRUE;
    }

    // A page asks for a new window (a link's target after its policy
    // decision, window.open without one): the policy hears of it once, and no
    // window is ever opened, whatever it answers.
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        // A link's target has been through decidePolicy, so its address matches and the policy is
        // not asked again. window.open comes here with nothing remembered and is asked about now.
        // An empty address never counts as decided.
        const bool decided = !self->allowedNewWindow_.empty() && self->allowedNewWindow_ == uriOf(action);
        self->allowedNewWindow_.clear();
        if (!decided) self->ask(action, true);
        return nullptr;
    }

    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        // Provisional means that no content has been committed yet. A failure after the commit
        // leaves the timer alone, as loadChanged has already cleared it, and is not reported.
        const bool provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
        if (provisional) self->disarmLoadTimeout();
        if (provisional && !isCancellation(error)) self->reportProvisionalFailure(error->message);
        return TRUE;  // no built-in error page: the caller decides what the user sees
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // The timeout covers only the wait until the page commits; a slow image or script
        // afterwards cannot trigger it.
        self->disarmLoadTimeout();
        if (!self->extensionSaidHello_) {
            // The page is there but can never post to us.
            webkit_web_view_stop_loading(self->view_);
            // Stopping a page that has already committed does not count as provisional in
            // loadFailed, so this is the only report of the failure.
            self->reportProvisionalFailure(
                "The web view's message extension did not start in the page's process (" +
                self->extensionFolder_.string() + ").");
        }
    }

    // The state is reset before the callback runs, because the callback may call reload at once:
    // that arms a new timer, which a later disarm would remove. The next process has to say hello
    // again before its page is accepted.
    static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        self->disarmLoadTimeout();
        self->extensionSaidHello_ = false;
        self->webProcess_ = 0;
        if (self->onWebContentProcessTerminated) self->onWebContentProcessTerminated();
    }

    static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        const std::string name = webkit_user_message_get_name(message);
        GVariant* parameters = webkit_user_message_get_parameters(message);
        // The type is checked before g_variant_get, which must not be called with a format that
        // differs from the variant's type. A message with the right name but another shape is not
        // taken as a hello.
        if (name == ext::kHelloMessage && parameters &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(t)"))) {
            guint64 pid = 0;
            g_variant_get(parameters, "(t)", &pid);
            // Set before any commit is judged: loadChanged refuses the page if the hello has not
            // arrived by then. Later pages in the same process rely on the flag staying set.
            self->webProcess_ = static_cast<std::int64_t>(pid);
            self->extensionSaidHello_ = true;
            return TRUE;
        }
        if (name != ext::kScriptMessage || !parameters ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssbs)"))) {
            // FALSE tells WebKit that the message was not handled here.
            return FALSE;
        }
        const char* handlerName = nullptr;
        const char* body = nullptr;
        gboolean isMain = FALSE;
        const char* uri = nullptr;
        // The "&s" parts point into the variant's own memory, so nothing is freed here, and the
        // strings are copied into the ScriptMessage below.
        g_variant_get(parameters, "(&s&sb&s)", &handlerName, &body, &isMain, &uri);
        auto handler = self->handlers_.find(handlerName);
        if (handler == self->handlers_.end()) return TRUE;  // removed, or never asked for
        ScriptMessage script;
        script.name = handlerName;
        script.body = parsePacket(body);
        // A body that does not parse as JSON is dropped, yet still counts as handled.
        if (script.body.is_discarded()) return TRUE;
        script.frameInfo.isMainFrame = isMain;
        script.frameInfo.url = uri;
        script.frameInfo.securityOrigin = originOf(script.frameInfo.url);
        // A copy: the handler may remove itself.
        auto deliver = handler->second;
        deliver(script);
        return TRUE;
    }

    static gboolean loadTimedOut(gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        // The source ends when this function returns, so its id is forgotten first. Otherwise a
        // disarm, perhaps from a reload inside the failure callback, would try to remove a source
        // by a stale id.
        self->loadTimeout_ = 0;
        // A load the policy cancelled never started: nothing to time out.
        if (!webkit_web_view_is_loading(self->view_)) return G_SOURCE_REMOVE;
        webkit_web_view_stop_loading(self->view_);  // reported as cancelled, which is not passed on
        self->reportProvisionalFailure(kTimedOut);
        return G_SOURCE_REMOVE;
    }
};

std::unique_ptr<WebKitView> WebKitView::create(const std::filesystem::path& extensionFolder,
                                               std::string& failure) {
    if (auto problem = failureOfExtension(extensionFolder)) {
        failure = *problem;
        return nullptr;
    }
    // A context of its own per view: the extension folder must be set before
    // the context starts its first web process.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_web_extensions_directory(context, extensionFolder.c_str());
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The constructor is private, so std::make_unique cannot call it. The view takes over the
    // context's reference and drops it in its destructor.
    return std::unique_ptr<WebKitView>(new WebKitView(context, extensionFolder));
}

WebKitView::WebKitView(WebKitWebContext* context, std::filesystem::path extensionFolder)
    : extensionFolder_(std::move(extensionFolder)), context_(context), cancellable_(g_cancellable_new()) {
    content_ = webkit_user_content_manager_new();
    // Context and content manager can be given only while the widget is being constructed, hence
    // g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, nullptr));
    // A new GTK widget has a floating reference that its first container would take over. Sinking
    // it makes the reference ours, so view_ stays valid outside any container until the
    // destructor's unref.
    g_object_ref_sink(view_);

    // Alpha 0 lets whatever lies behind the widget show through where the page paints nothing.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_webgl(settings, TRUE);
    // window.open goes to the navigation policy like every other navigation
    // (no view is ever made for it: "create" is not handled).
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(Signals::loadFailed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::processTerminated), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(Signals::userMessage), this);
    gtk_widget_show(GTK_WIDGET(view_));
}

// The order matters. The timer and the signal handlers hold a raw pointer to this view, so they go
// before the widget is destroyed and its signals can fire. Cancelled calls may still finish later
// from the main loop; their callbacks use only the Pending they own, never the view, so a
// completion can run after the view is gone.
WebKitView::~WebKitView() {
    disarmLoadTimeout();
    g_cancellable_cancel(cancellable_);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(view_));  // also takes it out of its container
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
    g_object_unref(cancellable_);
}

GtkWidget* WebKitView::widget() const {
    return GTK_WIDGET(view_);
}

bool WebKitView::addScriptMessageHandler(const std::string& name,
                                         std::function<void(const ScriptMessage&)> handler) {
    // The extension defines only this one handler in pages, so any other name would never receive
    // a message. An empty function is refused because calling it would throw. Adding the name
    // again replaces the earlier handler.
    if (name != ext::kHandlerName || !handler) return false;
    handlers_[name] = std::move(handler);
    return true;
}

void WebKitView::removeScriptMessageHandler(const std::string& name) {
    handlers_.erase(name);
}

// The script goes to the content manager and takes effect in pages loaded afterwards. The two null
// lists mean that no address is singled out or excluded.
void WebKitView::addUserScript(const std::string& source, UserScriptInjectionTime time,
                               bool forMainFrameOnly) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(),
        forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        time == UserScriptInjectionTime::atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                         : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    // The content manager keeps its own reference, so ours is dropped.
    webkit_user_script_unref(script);
}

void WebKitView::load(const std::string& url, double timeoutSeconds) {
    lastTimeout_ = timeoutSeconds;
    // Armed before the load starts, so that any signal raised from within the call already finds a
    // timer to disarm.
    armLoadTimeout(timeoutSeconds);
    webkit_web_view_load_uri(view_, url.c_str());
}

void WebKitView::reload() {
    // Uses the timeout of the last load, or 60 seconds if there was none.
    armLoadTimeout(lastTimeout_);
    webkit_web_view_reload(view_);
}

std::string WebKitView::url() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}

// Replaces a running timer, so at most one is pending. 2.5 seconds become 2500 ms; zero or less
// becomes 0 ms, which fires as soon as the main loop gets to it.
void WebKitView::armLoadTimeout(double seconds) {
    disarmLoadTimeout();
    const double ms = seconds > 0 ? seconds * 1000 : 0;
    loadTimeout_ = g_timeout_add(static_cast<guint>(ms), Signals::loadTimedOut, this);
}

void WebKitView::disarmLoadTimeout() {
    if (loadTimeout_) g_source_remove(loadTimeout_);
    loadTimeout_ = 0;
}

// An action without an address leaves navigation.url unset, so the policy can tell it from a real
// one. With no policy installed everything is allowed.
NavigationPolicy WebKitView::ask(WebKitNavigationAction* action, bool newWindow) {
    NavigationAction navigation;
    navigation.targetsNewWindow = newWindow;
    if (std::string uri = uriOf(action); !uri.empty()) navigation.url = std::move(uri);
    return decidePolicy ? decidePolicy(navigation) : NavigationPolicy::allow;
}

void WebKitView::reportProvisionalFailure(const std::string& description) {
    if (onProvisionalNavigationFailed) onProvisionalNavigationFailed(description);
}

// The completion is called once, with a value or an error, from the main loop. A result of
// undefined or null is a success and leaves the outcome as it was constructed.
void WebKitView::evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) {
    auto* pending = new Pending<ScriptResult>{std::move(completion)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending<ScriptResult>> pending(static_cast<Pending<ScriptResult>*>(data));
            ScriptResult outcome;
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                outcome.error = error ? error->message : "The script could not be evaluated.";
            } else if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
                g_autofree char* json = jsc_value_to_json(value, 0);
                JSCContext* context = jsc_value_get_context(value);
                // Turning a value into JSON can throw in the page's context, for instance on a
                // cyclic object. The exception is cleared so that it does not linger there, and
                // the missing JSON is reported below as an unsupported type.
                if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
                if (json) outcome.value = parsePacket(json);
                if (!json || outcome.value.is_discarded()) {
                    outcome.value = nullptr;
                    outcome.error = "JavaScript execution returned a result of an unsupported type";
                }
            }
            if (pending->completion) pending->completion(std::move(outcome));
        },
        pending);
}

// Only a reply of type "(u)" can change the result from failed: 0 gives delivered, 1 gives
// needsArtwork, and 2 or any unknown code stays failed. A cancelled call or a page that does not
// answer ends there too.
void WebKitView::postPacket(const std::string& json, bool reuseArtwork,
                            std::function<void(PacketDelivery)> completion) {
    auto* pending = new Pending<PacketDelivery>{std::move(completion)};
    GVariant* parameters = g_variant_new("(sb)", json.c_str(), reuseArtwork ? TRUE : FALSE);
    webkit_web_view_send_message_to_page(
        view_, webkit_user_message_new(ext::kPacketMessage, parameters), cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending<PacketDelivery>> pending(static_cast<Pending<PacketDelivery>*>(data));
            auto delivery = PacketDelivery::failed;
            g_autoptr(GError) error = nullptr;
            g_autoptr(WebKitUserMessage) reply =
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
            GVariant* answer = reply ? webkit_user_message_get_parameters(reply) : nullptr;
            if (answer && g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)"))) {
                guint32 code = ext::kPacketFailed;
                g_variant_get(answer, "(u)", &code);
                if (code == ext::kPacketDelivered) delivery = PacketDelivery::delivered;
                if (code == ext::kPacketNeedsArtwork) delivery = PacketDelivery::needsArtwork;
            }
            if (pending->completion) pending->completion(delivery);
        },
        pending);
}

// Answers nothing when the snapshot fails, is not an ARGB32 image surface or is empty. The pixels
// stay as cairo stores them: four bytes each, in native byte order, with premultiplied alpha.
void WebKitView::takeSnapshot(std::function<void(std::optional<Image>)> completion) {
    auto* pending = new Pending<std::optional<Image>>{std::move(completion)};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending<std::optional<Image>>> pending(
                static_cast<Pending<std::optional<Image>>*>(data));
            std::optional<Image> image;
            g_autoptr(GError) error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface && cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE &&
                cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
                // Cairo requires a flush before the pixel memory is read directly, so that pending
                // drawing is in it.
                cairo_surface_flush(surface);
                Image copy;
                copy.width = cairo_image_surface_get_width(surface);
                copy.height = cairo_image_surface_get_height(surface);
                const int stride = cairo_image_surface_get_stride(surface);
                const unsigned char* data = cairo_image_surface_get_data(surface);
                copy.pixels.resize(static_cast<std::size_t>(copy.width) * copy.height * 4);
                for (int row = 0; row < copy.height; ++row) {
                    // Copied row by row because the stride may exceed width * 4, while the copy is
                    // packed. At width 220 a row is 880 bytes, so row 2 is read from 2 * stride
                    // and written at 1760.
                    std::copy_n(data + static_cast<std::size_t>(row) * stride, copy.width * 4,
                                copy.pixels.begin() + static_cast<std::ptrdiff_t>(row) * copy.width * 4);
                }
                if (!copy.isEmpty()) image = std::move(copy);
            }
            if (surface) cairo_surface_destroy(surface);
            if (pending->completion) pending->completion(std::move(image));
        },
        pending);
}

// Only records the frame and asks GTK for a new layout pass; the widget is not moved or sized
// here. An unchanged frame costs no layout.
void WebKitView::setFrame(const Rect& frame) {
    if (frame == frame_) return;
    frame_ = frame;
    gtk_widget_queue_resize(GTK_WIDGET(view_));
}

bool WebKitView::isHidden() const {
    // Reads the widget's own flag: a view inside a hidden container still answers false.
    return !gtk_widget_get_visible(GTK_WIDGET(view_));
}

void WebKitView::setHidden(bool hidden) {
    gtk_widget_set_visible(GTK_WIDGET(view_), !hidden);
}

void WebKitView::focus() {
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

bool WebKitView::containsFocus() const {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    // For a widget outside any window, GTK answers with its topmost ancestor or the widget itself,
    // so the type has to be checked.
    if (!GTK_IS_WINDOW(toplevel)) return false;
    GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(toplevel));
    // The focus may sit on a child inside the web view, which counts as well. This is the focus
    // widget of the window, whether or not the window itself is active.
    return focused && (focused == GTK_WIDGET(view_) || gtk_widget_is_ancestor(focused, GTK_WIDGET(view_)));
}

}  // namespace velmora::platform
