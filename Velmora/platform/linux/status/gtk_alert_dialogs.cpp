/*
 * Builds a warning dialog from an alert, blocks until it is answered, and returns the chosen
 * button's index.
 */
#include "Velmora/platform/linux/status/gtk_alert_dialogs.h"

#include <gtk/gtk.h>

namespace velmora::platform {

int AlertDialogs::runModal(const Alert& alert) {
    // The text goes through "%s" because GTK takes a printf format here; a '%' in the message
    // would otherwise be read as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
    if (!alert.informativeText.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 alert.informativeText.c_str());
    }
    // Our windows skip the taskbar; an alert must not hide behind them.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
    const std::vector<std::string> fallback{"OK"};
    const auto& buttons = alert.buttons.empty() ? fallback : alert.buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // The response id is the button's index, so the second button answers 1.
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the window yields a negative GTK response, such as -4 for a delete event, which
    // becomes -1.
    return response >= 0 && static_cast<std::size_t>(response) < buttons.size() ? response : -1;
}

}  // namespace velmora::platform
