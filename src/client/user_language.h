#pragma once

#include <string>

// The language the client speaks to its user. The service's messages are simplified Chinese
// (the website shows them); the client shows them as they are in a Chinese locale and in
// English in any other, from one table keyed by the service's exact texts. JSON output always
// carries the service's own text.
namespace vocanta::client {

// Whether the user's locale is Chinese: the first of LC_ALL, LC_MESSAGES and LANG that is set
// and not empty begins with "zh".
bool chineseLocale();

// `serviceText` as this user reads it: the English of a message the table knows when the
// locale is not Chinese, else the text as it is (also every text the table does not know).
std::string forUser(const std::string& serviceText);

// The English of a service message; the text itself when the table does not know it.
std::string englishOf(const std::string& serviceText);

}  // namespace vocanta::client
