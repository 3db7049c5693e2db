#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// What the client keeps between runs, private to the user: the tokens it was given by pairing
// ($XDG_CONFIG_HOME/vocanta/tokens.json, default ~/.config/vocanta) and one record per input
// whose upload or transcription it started ($XDG_STATE_HOME/vocanta/inputs/, default
// ~/.local/state/vocanta), so that a second run resumes instead of starting again. Folders
// are 0700, files 0600 and replaced atomically (tokens also forced to stable storage). Tokens
// are never printed.
namespace vocanta::client {

std::filesystem::path configFolder();
std::filesystem::path stateFolder();

// The token paired with the service on `port`, if one is kept.
std::optional<std::string> storedToken(uint16_t port);
// Keeps `token` for `port` (other ports' tokens stay). Throws std::system_error.
void storeToken(uint16_t port, const std::string& token);

// The record of one input: the note made for it on the service of `port`, and for a file the
// bytes the service has acknowledged.
struct InputRecord {
  std::string noteId;
  std::string extension;  // a file's part extension; empty for a link
  int64_t acknowledged = 0;
  // What the note was made for: the model and the language asked for (empty in records of
  // older versions, which match any).
  std::string model;
  std::string language;
};

// The key of an input: for a file its absolute path with its size, modification time and inode (an
// edited or replaced file is a new input), for a link the link text and the podcast episode
// chosen (each episode of a feed is an input of its own); and the port.
std::string fileInputKey(uint16_t port, const std::filesystem::path& absolute);
std::string linkInputKey(uint16_t port, const std::string& link,
                         const std::optional<std::string>& episode);

std::optional<InputRecord> loadRecord(const std::string& key);
// Throws std::system_error.
void saveRecord(const std::string& key, const InputRecord& record);
void forgetRecord(const std::string& key);

}  // namespace vocanta::client
