/*
 * Keeps small JSON files in two per-user folders and treats content it cannot use as absent.
 * Tokens share one file, an object keyed by port number, so storing one reads, changes and
 * rewrites the whole object. Each input has a record file of its own, named by the hash of the key
 * string that fileInputKey or linkInputKey builds; loading, saving and forgetting must be given
 * the same key. Nothing is cached, so loads and saves go back to the environment and the disk.
 */
#include "client/client_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "platform/crypto/sha256.h"
#include "platform/os/files.h"

namespace vocanta::client {
namespace fs = std::filesystem;
namespace {

// An empty or relative value counts as unset. With XDG_STATE_HOME=/s the answer is /s/vocanta;
// with it unset and HOME=/home/u it is /home/u/.local/state/vocanta. HOME is needed only in that
// second case.
fs::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  if (value && *value && fs::path(value).is_absolute()) return fs::path(value) / "vocanta";
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("HOME is not set");
  return fs::path(home) / fallbackUnderHome / "vocanta";
}

// Keys hold slashes, newlines and text of any length, so the name is their SHA-256 in hex, a fixed
// 64 characters. It cannot be turned back into the key, which is why the record also stores the
// key.
fs::path recordPath(const std::string& key) {
  return stateFolder() / "inputs" / (crypto::hexLower(crypto::sha256(key)) + ".json");
}

// Gives null when there is no text and a discarded value when the text does not parse, as the last
// argument turns parse exceptions off. Neither is an object, so one is_object() test covers both.
nlohmann::json readJson(const fs::path& path) {
  auto text = os::readSmallFile(path);
  if (!text) return nlohmann::json();
  return nlohmann::json::parse(*text, nullptr, false);
}

// A note id as this client makes them: a lower-case UUID (it becomes part of request paths).
bool isNoteId(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

fs::path configFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
fs::path stateFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

std::optional<std::string> storedToken(uint16_t port) {
  nlohmann::json tokens = readJson(configFolder() / "tokens.json");
  const std::string key = std::to_string(port);
  if (!tokens.is_object() || !tokens.contains(key) || !tokens[key].is_string()) return std::nullopt;
  std::string token = tokens[key].get<std::string>();
  // It goes into a header line: a damaged one is paired afresh instead.
  for (char c : token) {
    // Bytes from 0x80 up are refused too: where char is signed they are negative and fail the
    // first test, otherwise they fail the second.
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  if (token.empty()) return std::nullopt;
  return token;
}

void storeToken(uint16_t port, const std::string& token) {
  const fs::path folder = configFolder();
  os::createPrivateDirectories(folder);
  ::chmod(folder.c_str(), 0700);
  // The present content is read first because the file holds the tokens of all ports. Content that
  // is not an object gives way to a new one with just this token.
  nlohmann::json tokens = readJson(folder / "tokens.json");
  if (!tokens.is_object()) tokens = nlohmann::json::object();
  tokens[std::to_string(port)] = token;
  os::writeFileAtomically(folder / "tokens.json", tokens.dump(), 0600);
}

std::string fileInputKey(uint16_t port, const fs::path& absolute) {
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) throw os::systemError(errno, absolute.string());
  return "file\n" + std::to_string(port) + "\n" + absolute.string() + "\n" +
         std::to_string(info.st_size) + "\n" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + "\n" + std::to_string(info.st_ino);
}

std::string linkInputKey(uint16_t port, const std::string& link,
                         const std::optional<std::string>& episode) {
  std::string key = "link\n" + std::to_string(port) + "\n" + link;
  if (episode) key += "\nepisode " + *episode;
  return key;
}

std::optional<InputRecord> loadRecord(const std::string& key) {
  // A record that does not decode (another version's, an edited or damaged one) is ignored:
  // the input starts afresh, and the service checks whatever it is sent anyway.
  const nlohmann::json stored = readJson(recordPath(key));
  if (!stored.is_object()) return std::nullopt;
  const auto field = [&](const char* name) {
    auto found = stored.find(name);
    return found == stored.end() ? nlohmann::json() : *found;
  };
  const nlohmann::json storedKey = field("key");
  const nlohmann::json note = field("note");
  const nlohmann::json extension = field("extension");
  const nlohmann::json acknowledged = field("acknowledged");
  // The stored key is compared in full, so a file holding another input's record is not taken for
  // this one. Null passes for the extension and the acknowledged bytes because field() gives null
  // for a missing member; the record then keeps its default.
  if (!storedKey.is_string() || storedKey.get<std::string>() != key || !note.is_string() ||
      !isNoteId(note.get<std::string>()) || !(extension.is_string() || extension.is_null()) ||
      !(acknowledged.is_number_unsigned() || acknowledged.is_null())) {
    return std::nullopt;
  }
  InputRecord record;
  record.noteId = note.get<std::string>();
  if (extension.is_string()) record.extension = extension.get<std::string>();
  if (record.extension.size() > 8 ||
      record.extension.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") !=
          std::string::npos) {
    return std::nullopt;
  }
  for (auto [name, target] : {std::pair{"model", &record.model}, {"language", &record.language}}) {
    const nlohmann::json value = field(name);
    if (value.is_string()) {
      *target = value.get<std::string>();
    } else if (!value.is_null()) {
      return std::nullopt;
    }
  }
  if (acknowledged.is_number_unsigned()) {
    const uint64_t bytes = acknowledged.get<uint64_t>();
    // An unsigned JSON number can reach 2^64-1, while the record's field is signed; a larger value
    // than INT64_MAX would turn negative in the cast.
    if (bytes > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    record.acknowledged = static_cast<int64_t>(bytes);
  }
  return record;
}

void saveRecord(const std::string& key, const InputRecord& record) {
  const fs::path path = recordPath(key);
  os::createPrivateDirectories(path.parent_path());
  nlohmann::json stored{{"key", key},
                        {"note", record.noteId},
                        {"extension", record.extension},
                        {"acknowledged", record.acknowledged},
                        {"model", record.model},
                        {"language", record.language}};
  // Not forced to stable storage: records change after every uploaded chunk, and one lost in a
  // power failure (or left empty or cut, which loadRecord ignores) only costs resending chunks,
  // which the service checks against what it holds.
  os::writeFileAtomically(path, stored.dump(), 0600, os::Durability::kRenamed);
}

// Best effort: a record that is not there is no error, and a failed removal is not reported.
void forgetRecord(const std::string& key) {
  std::error_code ignored;
  fs::remove(recordPath(key), ignored);
}

}  // namespace vocanta::client
