#include "app/alert.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace vocanta {

namespace {
GtkWidget* shownAlert = nullptr;  // main thread only
}  // namespace

void showAlert(bool onScreen, const std::string& title, const std::string& text,
               const std::string& button) {
  if (!onScreen) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  shownAlert = dialog;
  gtk_dialog_run(GTK_DIALOG(dialog));
  shownAlert = nullptr;
  gtk_widget_destroy(dialog);
  // Let the window disappear before whatever comes next.
  while (gtk_events_pending()) gtk_main_iteration();
}

void dismissAlert() {
  if (shownAlert) gtk_dialog_response(GTK_DIALOG(shownAlert), GTK_RESPONSE_ACCEPT);
}

}  // namespace vocanta
