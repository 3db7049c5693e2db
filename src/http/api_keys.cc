/*
 * Issues, checks and revokes bearer keys, holding the records in memory and mirroring them in a
 * JSON file that is read only at construction. Creation hands the plain key to the caller and
 * keeps just its hash, so a presented key is hashed the same way and looked up by that hash. Both
 * changes follow one order under the mutex: copy the records, edit the copy, write it to the file,
 * then move it into memory. A failed write therefore throws before the records in memory change.
 */
#include "http/api_keys.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/local_failure.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/os/files.h"

namespace vocanta {

namespace {

constexpr const char* kKeyPrefix = "vl-";
constexpr size_t kKeyRandomBytes = 32;
constexpr size_t kMaxKeyLength = 256;

std::string keyHash(std::string_view key) {
  crypto::Digest digest = crypto::sha256(key);
  return crypto::base64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Compares two texts of the same length without stopping at the first difference.
bool sameInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from ending the loop early once a difference is known.
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::string lowerUUID() {
  std::string id = crypto::randomUUID();
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

}  // namespace

ApiKeys::ApiKeys(std::filesystem::path file) : file_(std::move(file)) {
  auto text = os::readSmallFile(file_);
  if (!text) return;
  try {
    nlohmann::json stored = nlohmann::json::parse(*text);
    if (!stored.is_array()) return;
    // Entries gather in a local list, so one without an id or hash throws and leaves records_
    // empty, not half loaded. A missing name or time just takes its default.
    std::vector<Record> records;
    for (const auto& entry : stored) {
      Record record;
      record.id = entry.at("id").get<std::string>();
      record.name = entry.value("name", "");
      record.createdAt = entry.value("created_at", 0.0);
      record.hash = entry.at("hash").get<std::string>();
      records.push_back(std::move(record));
    }
    records_ = std::move(records);
  } catch (const std::exception&) {
    // A damaged file accepts no key; the user makes new ones.
  }
}

void ApiKeys::store(const std::vector<Record>& records) const {
  nlohmann::json out = nlohmann::json::array();
  for (const Record& record : records) {
    out.push_back({{"id", record.id},
                   {"name", record.name},
                   {"created_at", record.createdAt},
                   {"hash", record.hash}});
  }
  os::writeFileAtomically(file_, out.dump(), 0600);
}

ApiKeys::Created ApiKeys::create(const std::string& name) {
  // The bytes are taken as unsigned, so those of UTF-8 letters (0x80 and up) pass; the size limit
  // counts bytes, not characters.
  if (name.size() > kMaxNameBytes || std::any_of(name.begin(), name.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f;
      })) {
    throw LocalFailure(400, "An API key name is at most 200 bytes without control characters");
  }
  unsigned char random[kKeyRandomBytes];
  crypto::randomBytes(random, sizeof random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = kKeyPrefix;
  // Each byte gives two hex digits, high half first: 0xa7 becomes "a7". With the prefix, a key has
  // 3 + 64 = 67 characters.
  for (unsigned char byte : random) {
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 15]);
  }
  Created created;
  created.record.id = lowerUUID();
  created.record.name = name;
  created.record.createdAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  created.record.hash = keyHash(key);
  created.key = std::move(key);

  MutexLock lock(mutex_);
  if (records_.size() >= kMaxKeys) {
    throw LocalFailure(409, "Too many API keys; revoke some first");
  }
  std::vector<Record> records = records_;
  records.push_back(created.record);
  store(records);
  records_ = std::move(records);
  return created;
}

std::vector<ApiKeys::Record> ApiKeys::list() const {
  MutexLock lock(mutex_);
  return records_;
}

bool ApiKeys::revoke(const std::string& id) {
  MutexLock lock(mutex_);
  std::vector<Record> records = records_;
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const Record& record) { return record.id == id; });
  if (it == records.end()) return false;
  records.erase(it);
  store(records);
  records_ = std::move(records);
  return true;
}

bool ApiKeys::accepts(const std::optional<std::string>& authorization) const {
  // The 7 is the length of "Bearer ", matched with its exact case. The size limit bounds how much
  // text a request can make the service hash.
  if (!authorization || authorization->size() > kMaxKeyLength + 7 ||
      authorization->rfind("Bearer ", 0) != 0) {
    return false;
  }
  const std::string hash = keyHash(std::string_view(*authorization).substr(7));
  MutexLock lock(mutex_);
  bool found = false;
  // The |= evaluates the comparison even after a match, where || would skip it.
  for (const Record& record : records_) found |= sameInConstantTime(record.hash, hash);
  return found;
}

}  // namespace vocanta
