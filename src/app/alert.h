#pragma once

#include <string>

namespace vocanta {

// Shows a modal alert with one button, in front of everything, and returns when the button is
// pressed. Without a screen the title and text go to standard error as one line
// ("title: text") and the button's choice is taken at once.
// REQUIRES: the main thread; with `onScreen`, GTK initialised.
void showAlert(bool onScreen, const std::string& title, const std::string& text,
               const std::string& button);

// Closes the alert on screen, if any, as if its button had been pressed: the quit path must not
// wait for the user.
void dismissAlert();

}  // namespace vocanta
