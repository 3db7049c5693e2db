#include "app/bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "platform/os/files.h"

namespace vocanta {

namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

PlistPtr parse(const std::string& data) {
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  PlistPtr owned(root);
  if (!owned || plist_get_node_type(owned.get()) != PLIST_DICT) return nullptr;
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
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return AppBundle();
  return forExecutable(exe);
}

AppBundle AppBundle::forExecutable(const std::filesystem::path& executable) {
  AppBundle bundle;
  std::filesystem::path macos = executable.parent_path();
  std::filesystem::path contents = macos.parent_path();
  std::filesystem::path app = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      app.extension() != ".app") {
    return bundle;
  }
  bundle.bundle_ = app;
  bundle.plistXml_ = os::readSmallFile(contents / "Info.plist", os::Links::kFollow);
  return bundle;
}

AppBundle AppBundle::withInformation(const std::filesystem::path& bundle, std::string plistXml) {
  AppBundle out;
  out.bundle_ = bundle;
  out.plistXml_ = std::move(plistXml);
  return out;
}

bool AppBundle::hasInformationDictionary() const {
  return plistXml_ && parse(*plistXml_) != nullptr;
}

std::optional<std::filesystem::path> AppBundle::resources() const {
  if (!bundle_) return std::nullopt;
  return *bundle_ / "Contents" / "Resources";
}

std::optional<std::string> AppBundle::string(const std::string& key) const {
  if (!plistXml_) return std::nullopt;
  PlistPtr root = parse(*plistXml_);
  if (!root) return std::nullopt;
  return stringValue(plist_dict_get_item(root.get(), key.c_str()));
}

std::optional<std::vector<std::string>> AppBundle::stringArray(const std::string& key) const {
  if (!plistXml_) return std::nullopt;
  PlistPtr root = parse(*plistXml_);
  if (!root) return std::nullopt;
  plist_t array = plist_dict_get_item(root.get(), key.c_str());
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
