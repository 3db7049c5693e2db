#include "app/bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>

#include "base/app_folder.h"
#include "platform/os/files.h"

namespace vocanta {

namespace {

// Whether the property list nests its arrays and dictionaries at most kMaxInformationDepth
// deep. The parser recurses once per level and limits nothing, so this is checked on the text
// first; a binary list, whose nesting the text does not show, is only taken when it is small.
bool shallow(std::string_view text) {
  if (text.starts_with("bplist")) return text.size() < 4096;
  int depth = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view tag = text.substr(at + 1);
    bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    if (!tag.starts_with("array") && !tag.starts_with("dict")) continue;
    size_t end = tag.find('>');
    if (end == std::string_view::npos) return false;
    if (tag[end - 1] == '/') continue;  // <array/>
    depth += closing ? -1 : 1;
    if (depth > AppBundle::kMaxInformationDepth) return false;
  }
  return true;
}

// Whether every text value in `node` and below is free of NUL characters: the library asserts
// that a text it hands out has none, so one NUL would abort the process. (A key is handed out
// as a copy cut at its first NUL, which does no harm.) `depth` bounds the walk as `shallow`
// bounded the text.
bool withoutNul(plist_t node, int depth) {
  if (depth > AppBundle::kMaxInformationDepth + 1) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return text && std::memchr(text, 0, length) == nullptr;
    }
    case PLIST_ARRAY: {
      const uint32_t size = plist_array_get_size(node);
      for (uint32_t i = 0; i < size; ++i) {
        if (!withoutNul(plist_array_get_item(node, i), depth + 1)) return false;
      }
      return true;
    }
    case PLIST_DICT: {
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      bool clean = true;
      while (clean) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        if (!value) {
          free(key);
          break;
        }
        clean = withoutNul(value, depth + 1);
        free(key);
      }
      free(iter);
      return clean;
    }
    default:
      return true;
  }
}

// The dictionary of a property list, or nothing when the text is too large, too deep, holds
// a NUL character, does not parse or holds something else.
std::shared_ptr<void> parseDictionary(std::string_view text) {
  if (text.size() > AppBundle::kMaxInformationBytes || !shallow(text)) return nullptr;
  // A text list never holds a NUL byte; a binary one holds them everywhere.
  if (!text.starts_with("bplist") && text.find('\0') != std::string_view::npos) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  std::shared_ptr<void> owned(root, [](void* node) {
    if (node) plist_free(static_cast<plist_t>(node));
  });
  if (!root || plist_get_node_type(root) != PLIST_DICT || !withoutNul(root, 0)) return nullptr;
  return owned;
}

std::optional<std::string> stringValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node, &text);
  if (!text) return std::nullopt;
  std::string out(text);
  free(text);
  return out;
}

}  // namespace

AppBundle AppBundle::running() {
  std::optional<std::filesystem::path> executable = app_folder::runningExecutable();
  if (!executable) return AppBundle();
  return forExecutable(*executable);
}

AppBundle AppBundle::forExecutable(const std::filesystem::path& executable) {
  AppBundle bundle;
  bundle.bundle_ = app_folder::folderOf(executable);
  if (!bundle.bundle_) return bundle;
  if (auto text = os::readSmallFile(app_folder::information(*bundle.bundle_), os::Links::kFollow,
                                    kMaxInformationBytes)) {
    bundle.root_ = parseDictionary(*text);
  }
  return bundle;
}

AppBundle AppBundle::withInformation(const std::filesystem::path& bundle,
                                     std::string_view plistText) {
  AppBundle out;
  out.bundle_ = bundle;
  out.root_ = parseDictionary(plistText);
  return out;
}

std::optional<std::filesystem::path> AppBundle::resources() const {
  if (!bundle_) return std::nullopt;
  return app_folder::resources(*bundle_);
}

std::optional<std::string> AppBundle::string(const std::string& key) const {
  if (!root_) return std::nullopt;
  return stringValue(plist_dict_get_item(static_cast<plist_t>(root_.get()), key.c_str()));
}

std::optional<std::vector<std::string>> AppBundle::stringArray(const std::string& key) const {
  if (!root_) return std::nullopt;
  plist_t array = plist_dict_get_item(static_cast<plist_t>(root_.get()), key.c_str());
  if (!array || plist_get_node_type(array) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> out;
  uint32_t size = plist_array_get_size(array);
  for (uint32_t i = 0; i < size; ++i) {
    auto text = stringValue(plist_array_get_item(array, i));
    if (!text) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

}  // namespace vocanta
