#include "media/podcast_feed.h"

#include <curl/curl.h>
#include <expat.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/local_failure.h"
#include "base/text.h"
#include "platform/crypto/sha256.h"
#include "transcription/characters.h"

namespace vocanta {

namespace {

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Whether the text holds a document type or entity declaration ("<!DOCTYPE", "<!ENTITY", in
// any letter case). One pass over the '<' characters.
bool declaresTypesOrEntities(std::string_view text) {
  auto matches = [&](size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
  };
  for (size_t at = text.find("<!"); at != std::string_view::npos; at = text.find("<!", at + 2)) {
    if (matches(at + 2, "DOCTYPE") || matches(at + 2, "ENTITY")) return true;
  }
  return false;
}

const char* attribute(const char** attributes, const char* name) {
  for (size_t i = 0; attributes[i]; i += 2) {
    if (std::string_view(attributes[i]) == name) return attributes[i + 1];
  }
  return nullptr;
}

}  // namespace

struct PodcastFeed::Callbacks {
  static void start(void* user, const XML_Char* name, const XML_Char** attributes) {
    static_cast<PodcastFeed*>(user)->startElement(text::asciiLower(name), attributes);
  }
  static void end(void* user, const XML_Char* name) {
    static_cast<PodcastFeed*>(user)->endElement(text::asciiLower(name));
  }
  // Any entity or document type the parser meets ends the parse, in whatever encoding it
  // reads the body.
  static void entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                     const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<PodcastFeed*>(user)->refuse();
  }
  static void doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<PodcastFeed*>(user)->refuse();
  }
  static void text(void* user, const XML_Char* data, int length) {
    static_cast<PodcastFeed*>(user)->characters(
        std::string_view(data, static_cast<size_t>(length)));
  }
};

PodcastFeed::PodcastFeed(MediaUrl base) : base_(std::move(base)) {}

bool PodcastFeed::parse(std::string_view data) {
  if (!text::isValidUtf8(data)) return false;
  // A NUL is never part of an XML document; it marks UTF-16 without a byte-order mark, where
  // the declaration gate below would see nothing.
  if (data.find('\0') != std::string_view::npos) return false;
  if (declaresTypesOrEntities(data)) return false;
  // The gate has established UTF-8: a declaration naming another encoding does not apply.
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return false;
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUserData(parser.get(), this);
  XML_SetElementHandler(parser.get(), &Callbacks::start, &Callbacks::end);
  XML_SetCharacterDataHandler(parser.get(), &Callbacks::text);
  XML_SetEntityDeclHandler(parser.get(), &Callbacks::entity);
  XML_SetStartDoctypeDeclHandler(parser.get(), &Callbacks::doctype);
  parser_ = parser.get();
  bool ok = true;
  // Expat takes lengths as int: feed large bodies in pieces.
  constexpr size_t kPiece = 1 << 20;
  size_t at = 0;
  do {
    const size_t length = std::min(kPiece, data.size() - at);
    const bool last = at + length == data.size();
    if (XML_Parse(parser.get(), data.data() + at, static_cast<int>(length), last) !=
        XML_STATUS_OK) {
      ok = false;
      break;
    }
    at += length;
  } while (at < data.size());
  parser_ = nullptr;
  if (refused_) return false;
  if (!ok && episodes_.size() < kMaxEpisodes) return false;
  return !episodes_.empty();
}

void PodcastFeed::refuse() {
  refused_ = true;
  if (parser_) XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void PodcastFeed::startElement(std::string name, const char** attributes) {
  // The parser keeps every open element: a deep document would cost memory in proportion.
  if (++depth_ > kMaxDepth) {
    refuse();
    return;
  }
  text_.clear();
  if (name == "item" || name == "entry") {
    inside_ = true;
    fields_.clear();
    enclosure_.reset();
  }
  const char* candidate = nullptr;
  if (name == "enclosure") {
    candidate = attribute(attributes, "url");
  } else if (name == "link") {
    const char* rel = attribute(attributes, "rel");
    if (rel && std::string_view(rel) == "enclosure") candidate = attribute(attributes, "href");
  }
  if (inside_ && candidate) {
    if (std::optional<std::string> absolute =
            MediaLinks::resolveReference(base_.absolute, candidate)) {
      try {
        enclosure_ = MediaLinks::url(*absolute);
      } catch (const LocalFailure&) {
        enclosure_.reset();
      }
    }
  }
  if (episodes_.size() >= kMaxEpisodes && parser_) {
    XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
  }
}

void PodcastFeed::endElement(std::string name) {
  --depth_;
  const std::string value = trimmedText(text_);
  if (inside_) {
    if (name == "title" || name == "pubdate" || name == "published") {
      fields_[name] = value;
    } else if (name == "item" || name == "entry") {
      if (enclosure_) {
        MediaEpisode episode;
        episode.id = crypto::hexLower(crypto::sha256(enclosure_->absolute));
        auto title = fields_.find("title");
        episode.title = title != fields_.end() ? title->second : kUntitledEpisode;
        if (auto it = fields_.find("pubdate"); it != fields_.end()) {
          episode.published = it->second;
        } else if (auto other = fields_.find("published"); other != fields_.end()) {
          episode.published = other->second;
        }
        episode.url = std::move(*enclosure_);
        episodes_.push_back(std::move(episode));
      }
      enclosure_.reset();
      inside_ = false;
    }
  } else if (name == "title" && title_.empty()) {
    title_ = value;
  }
  text_.clear();
}

void PodcastFeed::characters(std::string_view data) {
  if (text_.size() < kTextCap) text_.append(data);
}

}  // namespace vocanta
