#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl/response_head.h"

// Pure helpers for the model-hub client: checks on names that come from the hub, URL pieces
// and response headers. No I/O.
namespace vocanta::hub {

// Folder inside every downloaded repository folder that holds the client's own bookkeeping
// (partial files and the record of completed ones). Repository files may not live under it.
inline constexpr std::string_view kBookkeepingFolder = ".vocanta-download";

// Returns `id` when it is a plain "owner/name" (or "name") repository id; throws HubError
// otherwise. Ids become folder names, so nothing that could leave the download base passes.
std::string checkedRepositoryId(std::string_view id);

// Returns a repository-relative file path from the hub as a relative filesystem path; throws
// HubError unless every component is a plain name (no "", ".", "..", leading "/", "\\" or NUL)
// and the path is not inside the bookkeeping folder.
std::filesystem::path checkedRelativePath(std::string_view path);

// Percent-encodes everything but unreserved characters; "/" too unless `keepSlash`.
std::string percentEncode(std::string_view text, bool keepSlash);

// Whether a repository-relative path matches any of the glob patterns ("*" also matches "/",
// as the hub's own client does).
bool matchesAnyPattern(std::string_view path, const std::vector<std::string>& patterns);

// The answer head's fields, parsed where the media fetch parses them too.
using curl::bareEtag;
using curl::ContentRange;
using curl::nextPageLink;
using curl::parseByteCount;
using curl::parseContentRange;

struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  long port = 0;       // explicit or the scheme's default
  bool operator==(const UrlOrigin&) const = default;
};
// The origin of an absolute http or https URL; nothing for anything else.
std::optional<UrlOrigin> urlOrigin(const std::string& url);

// A URL cut before its query and fragment, for messages (signed links carry secrets there).
std::string withoutQuery(std::string_view url);

}  // namespace vocanta::hub
