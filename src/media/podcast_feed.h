#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_source.h"

namespace vocanta {

// Reads a podcast feed (RSS 2.0 or Atom) defensively: documents with a document type or entity
// declaration are refused, whether the declaration is seen in the raw bytes or only by the
// parser (another encoding), no external entity is ever loaded, elements nest at most 64 deep,
// at most 200 episodes are collected and each element's text is capped. One instance per parse.
class PodcastFeed {
 public:
  static constexpr size_t kMaxEpisodes = 200;
  static constexpr size_t kTextCap = 16384;
  static constexpr int kMaxDepth = 64;
  static constexpr const char* kUntitledEpisode = "播客单集";

  // `base` resolves relative enclosure links: the feed response's final URL.
  explicit PodcastFeed(MediaUrl base);

  // Reads the whole body; true when at least one episode was found. Never throws.
  bool parse(std::string_view data);

  const std::string& title() const { return title_; }
  const std::vector<MediaEpisode>& episodes() const { return episodes_; }

 private:
  struct Callbacks;
  void startElement(std::string name, const char** attributes);
  void endElement(std::string name);
  void characters(std::string_view data);
  void refuse();

  MediaUrl base_;
  std::string title_;
  std::vector<MediaEpisode> episodes_;
  std::map<std::string, std::string> fields_;
  std::string text_;
  std::optional<MediaUrl> enclosure_;
  bool inside_ = false;
  int depth_ = 0;
  bool refused_ = false;    // a declaration or nesting the reader does not accept
  void* parser_ = nullptr;  // the running expat parser, to stop it after the last episode
};

}  // namespace vocanta
