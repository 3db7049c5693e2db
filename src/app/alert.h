#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vocanta {

// Shows a modal alert with one button, in front of everything, and returns when the button is
// pressed. Without a screen the title and text go to standard error as one line
// ("title: text") and the button's choice is taken at once.
// REQUIRES: the main thread; with `onScreen`, GTK initialised.
void showAlert(bool onScreen, const std::string& title, const std::string& text,
               const std::string& button);

// The same with several buttons, in order; returns the index of the one pressed. Without a
// screen the last button's choice is taken (Quit, where the buttons are Retry and Quit).
size_t showChoice(bool onScreen, const std::string& title, const std::string& text,
                  const std::vector<std::string>& buttons);

// Shows an alert with one button and returns at once; the alert closes when its button is
// pressed. While an alert with the same title is open, that one comes to the front instead.
// REQUIRES: the main thread, GTK initialised.
void showMessage(const std::string& title, const std::string& text, const std::string& button);

// Closes the alert on screen, if any, as if its button had been pressed: the quit path must not
// wait for the user.
void dismissAlert();

}  // namespace vocanta
