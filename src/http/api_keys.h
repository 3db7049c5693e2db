#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace vocanta {

// The API keys that local programs present on the OpenAI-compatible paths. A key is shown
// once, when it is made; the file ("api-keys.json", 0600) keeps only its SHA-256 with an id,
// a name and the time it was made. Thread-safe: `accepts` runs on the connections' strand,
// the changes on the core's.
class ApiKeys {
 public:
  struct Record {
    std::string id;    // lower-case UUID text, what --revoke names
    std::string name;  // given by the user; may be empty
    double createdAt = 0;
    std::string hash;  // padded standard Base64 of the key's SHA-256
  };
  struct Created {
    Record record;
    std::string key;
  };

  static constexpr size_t kMaxKeys = 1000;
  static constexpr size_t kMaxNameBytes = 200;

  // Loads the records; a missing, unreadable or malformed file gives none.
  explicit ApiKeys(std::filesystem::path file);

  // Makes a key, stores its record atomically and gives the key. Throws LocalFailure(400) for
  // a name with control characters or over kMaxNameBytes, LocalFailure(409) past kMaxKeys,
  // and file errors (nothing changes then).
  Created create(const std::string& name);
  std::vector<Record> list() const;
  // Removes the key with this id; false when there is none. Throws file errors.
  bool revoke(const std::string& id);

  // Whether `authorization` is "Bearer " and a stored key. Every stored hash is compared in
  // full, in constant time, whatever matches.
  bool accepts(const std::optional<std::string>& authorization) const;

 private:
  void store(const std::vector<Record>& records) const;  // REQUIRES: mutex_ held

  const std::filesystem::path file_;
  mutable Mutex mutex_;
  std::vector<Record> records_ GUARDED_BY(mutex_);
};

}  // namespace vocanta
