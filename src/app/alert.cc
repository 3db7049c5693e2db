/*
 * Shows GTK message dialogs in two ways: a blocking one that returns the index of the pressed
 * button, and one that stays open on its own and destroys itself on response. Both come from the
 * same helper, which uses button indices as response ids. Two variables hold the open dialogs, so
 * that a blocking one can be ended from elsewhere and a repeated message reuses its window.
 */
#include "app/alert.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>

namespace vocanta {

namespace {

// Set only while showChoice waits in gtk_dialog_run; null means there is nothing to dismiss.
GtkWidget* shownAlert = nullptr;       // main thread only
std::vector<GtkWidget*> openMessages;  // main thread only

GtkWidget* newAlert(GtkDialogFlags flags, const std::string& title, const std::string& text,
                    const std::vector<std::string>& buttons) {
  // Title and text go through "%s", so a percent sign in them is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, flags, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                                             "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) {
    // GTK's own response ids are negative, so an index cannot collide with them.
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

size_t showChoice(bool onScreen, const std::string& title, const std::string& text,
                  const std::vector<std::string>& buttons) {
  if (!onScreen) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    // Guards the empty list, where size() - 1 would wrap around.
    return buttons.empty() ? 0 : buttons.size() - 1;
  }
  GtkWidget* dialog = newAlert(GTK_DIALOG_MODAL, title, text, buttons);
  gtk_window_present(GTK_WINDOW(dialog));
  shownAlert = dialog;
  // Runs a nested main loop, so other callbacks, including one that calls dismissAlert, still run
  // meanwhile.
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  shownAlert = nullptr;
  gtk_widget_destroy(dialog);
  // Let the window disappear before whatever comes next.
  while (gtk_events_pending()) gtk_main_iteration();
  // Closed without a button (the quit path, the window manager): the last choice.
  if (response < 0 || static_cast<size_t>(response) >= buttons.size()) {
    return buttons.empty() ? 0 : buttons.size() - 1;
  }
  return static_cast<size_t>(response);
}

void showAlert(bool onScreen, const std::string& title, const std::string& text,
               const std::string& button) {
  showChoice(onScreen, title, text, {button});
}

void showMessage(const std::string& title, const std::string& text, const std::string& button) {
  for (GtkWidget* open : openMessages) {
    if (title == gtk_window_get_title(GTK_WINDOW(open))) {
      gtk_window_present(GTK_WINDOW(open));
      return;
    }
  }
  GtkWidget* dialog = newAlert(static_cast<GtkDialogFlags>(0), title, text, {button});
  g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
  // Tied to "destroy" rather than "response", so the list drops the pointer however the widget
  // goes away.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer) {
                     openMessages.erase(std::remove(openMessages.begin(), openMessages.end(), gone),
                                        openMessages.end());
                   }),
                   nullptr);
  openMessages.push_back(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void dismissAlert() {
  // This id is negative, so showChoice falls back to the last button: index 1 of two.
  if (shownAlert) gtk_dialog_response(GTK_DIALOG(shownAlert), GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace vocanta
