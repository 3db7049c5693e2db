#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

// Choosing one episode of a podcast feed, as the service's link resolution lists them
// ({"kind": "podcast", "title": …, "episodes": [{"id", "title", "published"}…]}).
namespace vocanta::client {

// The episode cannot be chosen; the message names the link, lists the feed's episodes and says
// how to choose one.
class EpisodeChoiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `selector` has the form of a choice: "latest", a number from 1, or an episode id
// (64 hexadecimal digits).
bool validEpisodeSelector(const std::string& selector);

// The id of the episode of `source` that `selector` names: its number in the feed's order (1 is
// the first listed), its id, or "latest": the newest by its published date (RSS and Atom
// dates; episodes without a readable date are passed over), else the first listed. Throws
// EpisodeChoiceError when there is no selector or it names no episode of the feed.
std::string chooseEpisode(const nlohmann::json& source, const std::string& link,
                          const std::optional<std::string>& selector);

// Seconds since 1970 of a feed date: RFC 822 as RSS writes it ("Mon, 02 Jun 2025 10:00:00
// +0000", also GMT, UT and the North American zone names) or ISO 8601 as Atom does
// ("2025-06-02T10:00:00Z", "2025-06-02T12:00:00.5+02:00", "2025-06-02"). Nothing when the text
// is neither.
std::optional<int64_t> feedDateSeconds(const std::string& text);

}  // namespace vocanta::client
