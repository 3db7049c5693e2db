#include "client/episodes.h"

#include <array>
#include <cctype>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace vocanta::client {
using nlohmann::json;
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly `digits` decimal digits at `at`.
bool number(std::string_view text, size_t& at, size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += digits;
  return true;
}

// One to `most` decimal digits at `at`.
bool shortNumber(std::string_view text, size_t& at, size_t most, int& out) {
  size_t digits = 0;
  while (at + digits < text.size() && digits < most &&
         std::isdigit(static_cast<unsigned char>(text[at + digits]))) {
    ++digits;
  }
  return digits > 0 && number(text, at, digits, out);
}

bool validDateTime(int year, int month, int day, int hour, int minute, int second) {
  return year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
         minute <= 59 && second <= 60;
}

int64_t secondsOf(int year, int month, int day, int hour, int minute, int second,
                  int offsetMinutes) {
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offsetMinutes * 60;
}

std::optional<int64_t> isoDate(std::string_view text) {
  size_t at = 0;
  int year, month, day, hour = 0, minute = 0, second = 0, offset = 0;
  if (!number(text, at, 4, year) || at >= text.size() || text[at++] != '-' ||
      !number(text, at, 2, month) || at >= text.size() || text[at++] != '-' ||
      !number(text, at, 2, day)) {
    return std::nullopt;
  }
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return std::nullopt;
    ++at;
    if (!number(text, at, 2, hour) || at >= text.size() || text[at++] != ':' ||
        !number(text, at, 2, minute)) {
      return std::nullopt;
    }
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!number(text, at, 2, second)) return std::nullopt;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
      }
    }
    if (at < text.size()) {
      const char sign = text[at++];
      if (sign == 'Z' || sign == 'z') {
        if (at != text.size()) return std::nullopt;
      } else if (sign == '+' || sign == '-') {
        int hours, minutes = 0;
        if (!number(text, at, 2, hours)) return std::nullopt;
        if (at < text.size() && text[at] == ':') ++at;
        if (at < text.size() && !number(text, at, 2, minutes)) return std::nullopt;
        if (at != text.size()) return std::nullopt;
        offset = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
      } else {
        return std::nullopt;
      }
    }
  }
  if (!validDateTime(year, month, day, hour, minute, second)) return std::nullopt;
  return secondsOf(year, month, day, hour, minute, second, offset);
}

std::optional<int64_t> rfc822Date(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  size_t w = 0;
  if (w < words.size() && !words[w].empty() && words[w].back() == ',') ++w;  // the weekday
  if (words.size() < w + 4) return std::nullopt;
  int day, year, hour, minute, second = 0;
  size_t at = 0;
  if (!shortNumber(words[w], at, 2, day) || at != words[w].size()) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string monthName = words[w + 1].substr(0, 3);
  for (char& c : monthName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (monthName == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  at = 0;
  if (month == 0 || !shortNumber(words[w + 2], at, 4, year) || at != words[w + 2].size()) {
    return std::nullopt;
  }
  if (words[w + 2].size() == 2) year += year < 70 ? 2000 : 1900;
  const std::string& time = words[w + 3];
  at = 0;
  if (!shortNumber(time, at, 2, hour) || at >= time.size() || time[at++] != ':' ||
      !number(time, at, 2, minute)) {
    return std::nullopt;
  }
  if (at < time.size() && (time[at++] != ':' || !number(time, at, 2, second))) return std::nullopt;
  if (at != time.size()) return std::nullopt;
  int offset = 0;
  if (words.size() > w + 4) {
    const std::string& zone = words[w + 4];
    if (zone[0] == '+' || zone[0] == '-') {
      int hours, minutes;
      at = 1;
      if (!number(zone, at, 2, hours) || !number(zone, at, 2, minutes) || at != zone.size()) {
        return std::nullopt;
      }
      offset = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    } else {
      static const std::pair<std::string_view, int> kZones[] = {
          {"GMT", 0},       {"UT", 0},        {"UTC", 0},       {"Z", 0},
          {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
          {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
      bool known = false;
      for (const auto& [name, minutes] : kZones) {
        if (zone == name) {
          offset = minutes;
          known = true;
        }
      }
      if (!known) return std::nullopt;
    }
  }
  if (!validDateTime(year, month, day, hour, minute, second)) return std::nullopt;
  return secondsOf(year, month, day, hour, minute, second, offset);
}

using text::printable;

std::string listing(const json& episodes) {
  std::string lines;
  for (size_t i = 0; i < episodes.size(); ++i) {
    const json& episode = episodes[i];
    lines += "\n  " + std::to_string(i + 1) + "  " + printable(episode.value("title", ""));
    const std::string published = episode.value("published", "");
    if (!published.empty()) lines += " (" + printable(published) + ")";
    lines += "  id " + printable(episode.value("id", ""));
  }
  return lines;
}

constexpr const char* kHowToChoose =
    "choose one with --episode NUMBER (as listed), --episode ID or --episode latest:";

}  // namespace

bool validEpisodeSelector(const std::string& selector) {
  if (selector == "latest") return true;
  if (selector.empty()) return false;
  if (selector.size() == 64) {
    bool hex = true;
    for (char c : selector) hex &= std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (hex) return true;
  }
  if (selector.size() > 6 || selector[0] == '0') return false;
  for (char c : selector) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<int64_t> feedDateSeconds(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  size_t end = text.find_last_not_of(" \t\r\n");
  std::string_view trimmed = std::string_view(text).substr(begin, end - begin + 1);
  if (auto iso = isoDate(trimmed)) return iso;
  return rfc822Date(trimmed);
}

std::string chooseEpisode(const json& source, const std::string& link,
                          const std::optional<std::string>& selector) {
  const json episodes = source.value("episodes", json::array());
  const std::string feed = printable(source.value("title", ""));
  if (!selector) {
    throw EpisodeChoiceError(link + " is a podcast feed (\"" + feed + "\", " +
                             std::to_string(episodes.size()) + " episodes); " + kHowToChoose +
                             listing(episodes));
  }
  if (episodes.empty()) throw EpisodeChoiceError(link + ": the feed lists no episodes.");
  if (*selector == "latest") {
    size_t newest = 0;
    std::optional<int64_t> newestTime;
    for (size_t i = 0; i < episodes.size(); ++i) {
      auto time = feedDateSeconds(episodes[i].value("published", ""));
      if (time && (!newestTime || *time > *newestTime)) {
        newest = i;
        newestTime = time;
      }
    }
    return episodes[newest].value("id", "");
  }
  if (selector->size() == 64) {
    std::string wanted = *selector;
    for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const json& episode : episodes) {
      if (episode.value("id", "") == wanted) return wanted;
    }
    throw EpisodeChoiceError(link + ": the feed has no episode with the id " + wanted +
                             " (any more); " + kHowToChoose + listing(episodes));
  }
  size_t number = 0;
  if (validEpisodeSelector(*selector)) number = std::stoul(*selector);
  if (number < 1 || number > episodes.size()) {
    throw EpisodeChoiceError(link + ": the feed has " + std::to_string(episodes.size()) +
                             " episodes, so there is no episode " + *selector + "; " +
                             kHowToChoose + listing(episodes));
  }
  return episodes[number - 1].value("id", "");
}

}  // namespace vocanta::client
