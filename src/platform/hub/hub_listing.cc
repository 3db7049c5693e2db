#include "platform/hub/hub_listing.h"

#include <nlohmann/json.hpp>

#include "platform/hub/hub_error.h"
#include "platform/json/json_fields.h"

namespace vocanta::hub {

namespace {

using nlohmann::json;

json parse(std::string_view text) {
  json value = json_fields::parseOrDiscarded(text);
  if (value.is_discarded()) throw HubError("the model hub sent an unreadable file list");
  return value;
}

std::optional<uint64_t> sizeOf(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint64_t>();
  return std::nullopt;
}

// Size and digest, preferring the LFS object's over the pointer's.
void readSizeAndOid(const json& entry, HubFile& file) {
  if (auto it = entry.find("size"); it != entry.end()) file.size = sizeOf(*it);
  if (auto it = entry.find("oid"); it != entry.end() && it->is_string()) {
    file.oid = it->get<std::string>();
  }
  auto lfs = entry.find("lfs");
  if (lfs != entry.end() && lfs->is_object()) {
    file.lfs = true;
    file.oid.reset();  // the pointer's blob id says nothing about the contents
    if (auto it = lfs->find("size"); it != lfs->end() && sizeOf(*it)) file.size = sizeOf(*it);
    for (const char* key : {"oid", "sha256"}) {
      if (auto it = lfs->find(key); it != lfs->end() && it->is_string()) {
        file.oid = it->get<std::string>();
        break;
      }
    }
  }
}

}  // namespace

std::vector<HubFile> parseTreePage(std::string_view text) {
  json page = parse(text);
  if (!page.is_array()) throw HubError("the model hub sent an unreadable file list");
  std::vector<HubFile> files;
  for (const json& entry : page) {
    if (!entry.is_object()) throw HubError("the model hub sent an unreadable file list");
    auto type = entry.find("type");
    auto path = entry.find("path");
    if (type == entry.end() || !type->is_string() || path == entry.end() || !path->is_string()) {
      throw HubError("the model hub sent an unreadable file list");
    }
    if (*type != "file") continue;
    HubFile file{path->get<std::string>(), std::nullopt, std::nullopt};
    readSizeAndOid(entry, file);
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<HubFile> parseRevisionInfo(std::string_view text) {
  json info = parse(text);
  auto siblings = info.is_object() ? info.find("siblings") : info.end();
  if (!info.is_object() || siblings == info.end() || !siblings->is_array()) {
    throw HubError("the model hub sent an unreadable file list");
  }
  std::vector<HubFile> files;
  for (const json& entry : *siblings) {
    auto name = entry.is_object() ? entry.find("rfilename") : entry.end();
    if (!entry.is_object() || name == entry.end() || !name->is_string()) {
      throw HubError("the model hub sent an unreadable file list");
    }
    HubFile file{name->get<std::string>(), std::nullopt, std::nullopt};
    if (entry.contains("blobId") && entry["blobId"].is_string()) {
      file.oid = entry["blobId"].get<std::string>();
    }
    readSizeAndOid(entry, file);
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace vocanta::hub
