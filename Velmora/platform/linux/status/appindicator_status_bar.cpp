#include "Velmora/platform/linux/status/appindicator_status_bar.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "Velmora/platform/linux/bus/gdbus_session.h"
#include "Velmora/platform/linux/status/gtk_status_menu.h"

namespace velmora::platform {
namespace {

// Without a StatusNotifierWatcher the indicator falls back to a GtkStatusIcon
// and looks for its icon folder in the icon theme's search path; its scan
// stops early on a match but runs past the end of the path list otherwise.
// The folder is put on the list first, so the scan always matches.
void addToIconSearchPath(const std::filesystem::path& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = folder == path[i];
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How often, and how many times, an item that a running watcher has not
// taken is made again.
constexpr guint kRegistrationCheckMs = 2500;
constexpr int kRegistrationTries = 6;

// An indicator asks for the session bus and for the watcher's owner at once;
// when the owner's answer comes first it makes its proxy for the watcher on
// a connection it does not have yet, and the item is never registered for
// the life of the indicator. So the item watches the watcher itself: while
// one runs and the indicator has not reached it, the indicator is made again.
class AppIndicatorStatusItem final : public StatusItem {
public:
    AppIndicatorStatusItem(std::string id, std::filesystem::path iconFolder)
        : id_(std::move(id)), iconFolder_(std::move(iconFolder)) {
        addToIconSearchPath(iconFolder_);
        // An indicator needs a menu before it shows; an empty one until ours comes.
        placeholder_ = gtk_menu_new();
        g_object_ref_sink(placeholder_);
        bus_ = gdbus::openSessionBus();
        if (bus_) {
            watch_ = g_bus_watch_name_on_connection(
                bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                    static_cast<AppIndicatorStatusItem*>(self)->watcherRuns_ = true;
                },
                [](GDBusConnection*, const gchar*, gpointer self) {
                    static_cast<AppIndicatorStatusItem*>(self)->watcherRuns_ = false;
                },
                this, nullptr);
        }
        build();
        check_ = g_timeout_add(kRegistrationCheckMs, &AppIndicatorStatusItem::checkRegistration, this);
    }
    ~AppIndicatorStatusItem() override {
        removeFromStatusBar();
        g_object_unref(placeholder_);
        if (watch_ != 0) g_bus_unwatch_name(watch_);
    }

    void setImage(const std::string& symbolName, const std::string& accessibilityDescription) override {
        icon_ = "velmora-" + symbolName;
        description_ = accessibilityDescription;
        if (indicator_) applyImage();
    }
    // StatusNotifierItem hosts show the title where a tool tip would go;
    // AppIndicator has no tool tip of its own.
    void setToolTip(const std::string& toolTip) override { toolTip_ = toolTip; }

    void setMenu(std::shared_ptr<Menu> menu) override {
        menu_ = std::move(menu);
        if (indicator_) applyMenu();
    }
    Menu* menu() const override { return menu_.get(); }

    void removeFromStatusBar() override {
        if (check_ != 0) g_source_remove(check_);
        check_ = 0;
        release();
    }

private:
    void build() {
        indicator_ = app_indicator_new_with_path(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 iconFolder_.c_str());
        registered_ = false;
        g_signal_connect(indicator_, "connection-changed",
                         G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                             static_cast<AppIndicatorStatusItem*>(self)->registered_ = connected;
                         }),
                         this);
        applyMenu();
        if (!icon_.empty()) applyImage();
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    // `stuck`: an indicator that missed the watcher. The call that missed it
    // still holds a reference it never gives back, which would keep the
    // item's objects on the bus under the path the next indicator needs, so
    // it is disposed of (unexported) at once.
    void release(bool stuck = false) {
        if (!indicator_) return;
        g_signal_handlers_disconnect_by_data(indicator_, this);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        if (stuck) g_object_run_dispose(G_OBJECT(indicator_));
        // Releasing the indicator unregisters it from the bus.
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }
    void applyImage() {
        app_indicator_set_icon_full(indicator_, icon_.c_str(), description_.c_str());
        // The title is what the desktop reads out for the item.
        app_indicator_set_title(indicator_, description_.c_str());
    }
    void applyMenu() {
        auto* gtkMenu = dynamic_cast<StatusGtkMenu*>(menu_.get());
        app_indicator_set_menu(indicator_, GTK_MENU(gtkMenu ? gtkMenu->widget() : placeholder_));
    }

    static gboolean checkRegistration(gpointer data) {
        auto* self = static_cast<AppIndicatorStatusItem*>(data);
        const bool connected = self->registered_;
        if (!self->indicator_ || connected || ++self->tries_ >= kRegistrationTries) {
            self->check_ = 0;
            return G_SOURCE_REMOVE;
        }
        // Without a watcher the indicator shows GTK's tray icon and takes a
        // watcher that comes later by itself.
        if (self->watcherRuns_) {
            self->release(true);
            self->build();
        }
        return G_SOURCE_CONTINUE;
    }

    std::string id_;
    std::filesystem::path iconFolder_;
    glib::ObjectPtr<GDBusConnection> bus_;
    guint watch_ = 0;
    bool watcherRuns_ = false;
    bool registered_ = false;  // the watcher has taken the item
    guint check_ = 0;
    int tries_ = 0;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* placeholder_ = nullptr;
    std::shared_ptr<Menu> menu_;
    std::string icon_;
    std::string description_;
    std::string toolTip_;
};

void carryAccelerators(GtkWidget* widget, GtkAccelGroup* group) {
    if (!GTK_IS_WINDOW(widget) || GTK_IS_DIALOG(widget)) return;
    if (gtk_window_get_window_type(GTK_WINDOW(widget)) != GTK_WINDOW_TOPLEVEL) return;
    GSList* carried = gtk_accel_groups_from_object(G_OBJECT(widget));
    if (!g_slist_find(carried, group)) gtk_window_add_accel_group(GTK_WINDOW(widget), group);
}

gboolean onRealize(GSignalInvocationHint*, guint count, const GValue* params, gpointer group) {
    if (count > 0 && G_VALUE_HOLDS_OBJECT(&params[0])) {
        if (auto* widget = GTK_WIDGET(g_value_get_object(&params[0])))
            carryAccelerators(widget, static_cast<GtkAccelGroup*>(group));
    }
    return TRUE;  // stays for every later window
}

// A main menu's key equivalents work in every window of the application:
// each top-level window of ours (not an alert, not a menu) carries them,
// those that exist now and every one realised later.
void carryAcceleratorsInEveryWindow(GtkAccelGroup* group) {
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, onRealize, group, nullptr);
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) carryAccelerators(GTK_WIDGET(l->data), group);
    g_list_free(windows);
}

}  // namespace

AppIndicatorStatusBar::AppIndicatorStatusBar(std::filesystem::path iconFolder, std::string identifier)
    : iconFolder_(std::move(iconFolder)), identifier_(std::move(identifier)) {}

std::unique_ptr<StatusItem> AppIndicatorStatusBar::makeStatusItem() {
    // Each item needs an id of its own on the bus.
    std::string id = identifier_;
    if (made_++ > 0) id += "-" + std::to_string(made_);
    return std::make_unique<AppIndicatorStatusItem>(id, iconFolder_);
}

std::shared_ptr<Menu> AppIndicatorStatusBar::makeMenu() {
    return std::make_shared<StatusGtkMenu>();
}

void AppIndicatorStatusBar::setMainMenu(std::shared_ptr<Menu> menu) {
    mainMenu_ = std::move(menu);
    if (auto* gtkMenu = dynamic_cast<StatusGtkMenu*>(mainMenu_.get())) {
        gtkMenu->addAcceleratorsTo(mainMenuAccelerators());
        carryAcceleratorsInEveryWindow(mainMenuAccelerators());
    }
}

GtkAccelGroup* AppIndicatorStatusBar::mainMenuAccelerators() {
    static GtkAccelGroup* group = gtk_accel_group_new();
    return group;
}

}  // namespace velmora::platform
