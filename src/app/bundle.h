#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocanta {

// The application folder the executable runs from ("X.app/Contents/MacOS/VocantaLocal"), with
// the keys of its Contents/Info.plist, read and parsed once. Outside an application folder, or
// when the file is missing, over kMaxInformationBytes, nests arrays and dictionaries more than
// kMaxInformationDepth deep, or holds no dictionary, every key reads as absent.
class AppBundle {
 public:
  static constexpr size_t kMaxInformationBytes = 1 << 20;
  static constexpr int kMaxInformationDepth = 32;

  // The running program's folder, from /proc/self/exe.
  static AppBundle running();
  // For tests: the folder that would hold `executable`.
  static AppBundle forExecutable(const std::filesystem::path& executable);
  // The folder `bundle` with the text of its Info.plist, read by the caller.
  static AppBundle withInformation(const std::filesystem::path& bundle, std::string_view plistText);

  bool isBundle() const { return bundle_.has_value(); }
  const std::optional<std::filesystem::path>& path() const { return bundle_; }
  std::optional<std::filesystem::path> resources() const;
  // Whether Info.plist was read and holds a dictionary.
  bool hasInformationDictionary() const { return root_ != nullptr; }

  // A text value of the information dictionary.
  std::optional<std::string> string(const std::string& key) const;
  // An array of texts; nothing when the key is missing or any element is not text.
  std::optional<std::vector<std::string>> stringArray(const std::string& key) const;

 private:
  std::optional<std::filesystem::path> bundle_;
  std::shared_ptr<void> root_;  // the parsed dictionary (a plist_t), shared by copies
};

}  // namespace vocanta
