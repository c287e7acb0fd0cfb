/*
 * Runs the GTK main loop for an accessory application and turns what GTK, the window list and Unix
 * signals report into calls on a delegate. Signal handlers get the Impl as their data pointer, so
 * the Impl carries the shared state and the public methods mostly forward to it. Requests to quit
 * from signals, from callers and from the last window closing meet in one terminate(), which asks
 * the delegate and leads to finish() at once, later through reply(), or not at all. The delegate
 * has to be set before run() to hear of the launch.
 */
#include "Velmora/platform/linux/desktop/gtk_application.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "Velmora/platform/linux/runtime/glib_ownership.h"

namespace velmora::platform {

struct GtkDesktopApplication::Impl {
    GtkApplication* app = nullptr;
    ResourceLayout layout;
    // Held weakly, so the delegate may go first; each use locks it, which keeps it alive for the
    // length of the call, and does without it when it is gone.
    std::weak_ptr<ApplicationDelegate> delegate;
    bool launched = false;
    // True between a terminateLater answer and its reply; further requests to quit are ignored
    // meanwhile.
    bool terminationPending = false;
    bool finished = false;
    // Whether the hold taken in startup() is still ours to release. It stays false in a process
    // that handed over to a running instance, as startup is not emitted there.
    bool held = false;
    // The last state updateActive() saw, kept only to detect a change; isActive() looks at the
    // windows afresh.
    bool active = false;

    std::shared_ptr<ApplicationDelegate> currentDelegate() const { return delegate.lock(); }

    static void startup(GApplication* application, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Without windows the application would end at once.
        g_application_hold(application);
        self->held = true;
    }

    // The first activation is the launch and every later one a reopen. The flag is set before the
    // delegate is called, so an activation arriving during the launch already counts as a reopen.
    static void activate(GApplication*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto delegate = self->currentDelegate();
        if (!self->launched) {
            self->launched = true;
            if (delegate) delegate->applicationDidFinishLaunching();
        } else if (delegate) {
            delegate->applicationShouldHandleReopen();
        }
    }

    static void windowAdded(GtkApplication*, GtkWindow* window, gpointer data) {
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                             static_cast<Impl*>(data)->updateActive();
                         }),
                         data);
    }

    // GTK has taken the window off its list by now, so an empty list means this was the last one.
    // After finish() nothing is asked again, although windows may still be closing.
    static void windowRemoved(GtkApplication* app, GtkWindow* window, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_signal_handlers_disconnect_by_data(window, data);
        self->updateActive();
        if (gtk_application_get_windows(app) != nullptr || self->finished) return;
        auto delegate = self->currentDelegate();
        if (delegate && delegate->applicationShouldTerminateAfterLastWindowClosed()) self->terminate();
    }

    static gboolean signalled(gpointer data) {
        static_cast<Impl*>(data)->terminate();
        // Keeps the source installed: a cancelled quit can be requested by a second signal, and
        // run() can still remove the source by its id.
        return G_SOURCE_CONTINUE;
    }

    GtkWindow* focusedWindow() const {
        // A window that takes no focus is only "active" because the server's
        // focus follows the pointer without a window manager.
        for (GList* l = gtk_application_get_windows(app); l != nullptr; l = l->next) {
            auto* window = GTK_WINDOW(l->data);
            if (gtk_window_is_active(window) && gtk_window_get_accept_focus(window)) return window;
        }
        return nullptr;
    }

    // Reports only the step from inactive to active. With the states false, true, true, false,
    // true the delegate is called twice, at the second and the fifth.
    void updateActive() {
        bool now = focusedWindow() != nullptr;
        bool became = now && !active;
        active = now;
        if (!became || finished) return;
        if (auto d = currentDelegate()) d->applicationDidBecomeActive();
    }

    void terminate() {
        if (terminationPending || finished) return;
        auto delegate = currentDelegate();
        TerminateReply reply =
            delegate ? delegate->applicationShouldTerminate() : TerminateReply::terminateNow;
        switch (reply) {
            case TerminateReply::terminateNow:
                finish();
                break;
            case TerminateReply::terminateLater:
                terminationPending = true;
                break;
            case TerminateReply::terminateCancel:
                break;
        }
    }

    // Counts only while a terminateLater is open, and once: a second reply finds the flag cleared.
    // After a refusal terminate() may ask again.
    void reply(bool shouldTerminate) {
        if (!terminationPending) return;
        terminationPending = false;
        if (shouldTerminate) finish();
    }

    void finish() {
        if (finished) return;
        // Set before the delegate is called, so windows it closes or a terminate() it makes in
        // applicationWillTerminate() cannot start a second round.
        finished = true;
        if (auto d = currentDelegate()) d->applicationWillTerminate();
        if (held) {
            held = false;
            g_application_release(G_APPLICATION(app));
        }
        g_application_quit(G_APPLICATION(app));
    }
};

GtkDesktopApplication::GtkDesktopApplication(const std::string& applicationId, ResourceLayout layout,
                                             bool ownProcess)
    : impl_(std::make_unique<Impl>()) {
    impl_->layout = std::move(layout);
    impl_->app = gtk_application_new(applicationId.c_str(),
                                     ownProcess ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::startup), impl_.get());
    g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::activate), impl_.get());
    g_signal_connect(impl_->app, "window-added", G_CALLBACK(&Impl::windowAdded), impl_.get());
    g_signal_connect(impl_->app, "window-removed", G_CALLBACK(&Impl::windowRemoved), impl_.get());
}

GtkDesktopApplication::~GtkDesktopApplication() {
    // Windows and the application object can outlive this object if others hold references, so
    // their handlers must go before the Impl they point to.
    for (GList* l = gtk_application_get_windows(impl_->app); l != nullptr; l = l->next) {
        g_signal_handlers_disconnect_by_data(l->data, impl_.get());
    }
    g_signal_handlers_disconnect_by_data(impl_->app, impl_.get());
    g_object_unref(impl_->app);
}

void GtkDesktopApplication::setDelegate(std::weak_ptr<ApplicationDelegate> delegate) {
    impl_->delegate = std::move(delegate);
}

int GtkDesktopApplication::run() {
    // GLib runs these handlers from the main loop, not inside the signal itself, so they may call
    // the delegate freely.
    guint term = g_unix_signal_add(SIGTERM, &Impl::signalled, impl_.get());
    guint interrupt = g_unix_signal_add(SIGINT, &Impl::signalled, impl_.get());
    guint hangUp = g_unix_signal_add(SIGHUP, &Impl::signalled, impl_.get());
    // The command line is the delegate's to read; GApplication would reject
    // options it does not know.
    char* argv[] = {const_cast<char*>(g_get_prgname() ? g_get_prgname() : "velmora"), nullptr};
    int status = g_application_run(G_APPLICATION(impl_->app), 1, argv);
    g_source_remove(term);
    g_source_remove(interrupt);
    g_source_remove(hangUp);
    return status;
}

void GtkDesktopApplication::terminate() {
    impl_->terminate();
}

void GtkDesktopApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    impl_->reply(shouldTerminate);
}

void GtkDesktopApplication::activateIgnoringOtherApps() {
    GtkWindow* chosen = gtk_application_get_active_window(impl_->app);
    auto usable = [](GtkWindow* w) {
        return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_accept_focus(w);
    };
    // The active window may be hidden or refuse focus; then the first usable one in the list is
    // taken, and with none nothing happens.
    if (!usable(chosen)) {
        chosen = nullptr;
        for (GList* l = gtk_application_get_windows(impl_->app); l != nullptr && !chosen; l = l->next) {
            if (usable(GTK_WINDOW(l->data))) chosen = GTK_WINDOW(l->data);
        }
    }
    if (chosen == nullptr) return;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(chosen));
    // The server's own time: without a window manager, or with one that
    // prevents focus stealing, a request without a real time is ignored.
    guint32 time = GDK_IS_X11_WINDOW(window) ? gdk_x11_get_server_time(window) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(chosen, time);
}

bool GtkDesktopApplication::isActive() const {
    return impl_->focusedWindow() != nullptr;
}

// The X window id of the focused window, or -1 when none has focus or it is not an X11 window.
std::int64_t GtkDesktopApplication::keyWindowNumber() const {
    GtkWindow* focused = impl_->focusedWindow();
    if (focused == nullptr) return -1;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(focused));
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return -1;
    return static_cast<std::int64_t>(GDK_WINDOW_XID(window));
}

// With "Distro 12" and kernel "Linux 6.1" this gives "Distro 12 (Linux 6.1)"; without the first,
// "Linux 6.1"; with neither, "Linux".
std::string GtkDesktopApplication::operatingSystemVersionString() const {
    std::string text;
    if (glib::CharPtr name{g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME)}) text = name.get();
    utsname system{};
    if (uname(&system) == 0) {
        std::string kernel = std::string(system.sysname) + " " + system.release;
        text = text.empty() ? kernel : text + " (" + kernel + ")";
    }
    return text.empty() ? "Linux" : text;
}

std::filesystem::path GtkDesktopApplication::resourceFolder() const {
    return impl_->layout.resources;
}

std::filesystem::path GtkDesktopApplication::webExtensionsFolder() const {
    return impl_->layout.webExtensions;
}

void GtkDesktopApplication::log(std::string_view line) {
    std::string text(line);
    text += '\n';
    // One write, so that lines of several threads never interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

GtkApplication* GtkDesktopApplication::gtkApplication() const {
    return impl_->app;
}

}  // namespace velmora::platform
