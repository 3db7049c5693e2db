/*
 * Puts a modal question to the user and returns the index of the answer, or answers by itself when
 * there is no screen. The dialog runs a nested GTK main loop, and a file-level pointer names it
 * for just that time, so that code called from the loop can end the wait.
 */
#include "app/alert.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace vocanta {

namespace {
GtkWidget* shownAlert = nullptr;  // main thread only
}  // namespace

size_t showChoice(bool onScreen, const std::string& title, const std::string& text,
                  const std::vector<std::string>& buttons) {
  if (!onScreen) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    return buttons.empty() ? 0 : buttons.size() - 1;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) {
    // The index doubles as the response id. GTK's own ids are negative, so the two cannot be
    // confused.
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  shownAlert = dialog;
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Cleared before the widget is destroyed, so that dismissAlert finds no dead dialog while
  // pending events run.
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

void dismissAlert() {
  // A negative response, which showChoice turns into the last index: with three buttons, 2.
  if (shownAlert) gtk_dialog_response(GTK_DIALOG(shownAlert), GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace vocanta
