/*
 * Signs and verifies an application folder by listing what is under Contents as a JSON object and
 * keeping that list in a signature file. Signing walks the folder, optionally signs the serialised
 * list with an Ed25519 key, and writes list, public key and signature together. Verifying goes the
 * other way: it checks the signature against the stored list, then walks the folder again and
 * demands an identical list. Both directions share the same walk and the same serialisation, so a
 * change to either makes existing signature files fail.
 */
#include "app/bundle_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/app_folder.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json_fields.h"
#include "platform/os/file_reads.h"
#include "platform/os/files.h"

namespace vocanta::signature {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Prefixed to the file list before signing, so that the signature means nothing elsewhere.
constexpr std::string_view kDomain = "vocanta-code-resources-v1\n";

// These deleters let the OpenSSL objects be released on every path, including the many that throw.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The loop variable must be unsigned: a negative char would shift to a negative index. Byte 0xAF
// gives "af", or "AF" with `upper`.
std::string hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Takes either letter case and gives nothing for an odd length or a non-hex character. "4f"
// becomes 4 << 4 | 15 = 79, one byte. Empty text gives an empty string, so callers check the
// length themselves.
std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = nibble(text[i]), low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

std::string fileDigest(const fs::path& path) {
  // Non-blocking, so that a file swapped for a FIFO after the listing cannot hang the reader.
  os::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw os::systemError(errno, "cannot read " + path.string());
  struct stat info;
  // The type is checked on the open descriptor, so it describes the very file that is then hashed,
  // whatever the path names by now.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw SignatureError("not a regular file: " + path.string());
  }
  char buffer[1 << 16];
  return crypto::hexLower(
      os::digestRange(file.get(), 0, -1, buffer, "cannot read " + path.string()).digest);
}

// Whether the link at `link` resolves, as the system would follow it, to a place inside
// `contents` (canonical). Absolute targets never count as inside: the folder moves.
bool linkStaysInside(const fs::path& contents, const fs::path& link) {
  const fs::path target = fs::read_symlink(link);
  if (target.is_absolute()) return false;
  std::error_code error;
  // A relative target counts from the link's own folder. The weak form also accepts a path whose
  // last parts do not exist, so a dangling link is judged by where it would lead.
  const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, error);
  if (error) return false;
  // Compares whole path components, not characters: /a/Contents2/x is not inside /a/Contents. It
  // is inside only when every component of `contents` was matched.
  auto [end, ignored] =
      std::mismatch(contents.begin(), contents.end(), resolved.begin(), resolved.end());
  return end == contents.end();
}

// Adds the entries below `folder` to `files`, recursing with a longer prefix. Folders get no entry
// of their own and show only in the paths of what they hold. Anything other than a file, folder or
// link ends the walk with an error.
void listFolder(const fs::path& contents, const fs::path& folder, const std::string& prefix,
                bool top, json& files) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // Only the folder directly under Contents is left out; one of the same name further down is
    // listed like the rest.
    if (top && name == "_CodeSignature") continue;
    std::string relative = prefix + name;
    struct stat info;
    // lstat, not stat, so that a link is recorded as a link and not as the thing it points to.
    if (::lstat(entry.path().c_str(), &info) != 0) {
      throw os::systemError(errno, "cannot read " + entry.path().string());
    }
    if (S_ISDIR(info.st_mode)) {
      listFolder(contents, entry.path(), relative + "/", false, files);
    } else if (S_ISLNK(info.st_mode)) {
      if (!linkStaysInside(contents, entry.path())) {
        throw SignatureError("a link leads out of Contents: " + relative);
      }
      files[relative] = {{"link", fs::read_symlink(entry.path()).string()}};
    } else if (S_ISREG(info.st_mode)) {
      // The mask drops the file type and keeps the permission bits, so a chmod alone changes the
      // entry. Mode 0755 is stored as the decimal number 493.
      files[relative] = {{"mode", info.st_mode & 07777}, {"sha256", fileDigest(entry.path())}};
    } else {
      throw SignatureError("not a file, folder or link: " + relative);
    }
  }
}

// The files of the folder as the signature lists them, keyed by their path under Contents.
json currentFiles(const fs::path& bundle) {
  fs::path contents = app_folder::contents(bundle);
  struct stat info;
  if (::lstat(contents.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw SignatureError("no Contents folder in " + bundle.string());
  }
  json files = json::object();
  // The link check compares against resolved paths, so it needs the canonical form of Contents;
  // the walk itself uses the path as given.
  listFolder(fs::canonical(contents), contents, "", true, files);
  return files;
}

// The JSON library keeps object keys sorted, so equal lists give equal bytes whatever order the
// folder was read in and however the signature file is indented. Strict handling throws on a name
// that is not UTF-8.
std::string signedBytes(const json& files) {
  return std::string(kDomain) + files.dump(-1, ' ', false, json::error_handler_t::strict);
}

// The first 10 upper-case hex digits, that is the first 5 bytes, of the SHA-256 of the raw key
// bytes.
std::string teamOf(const std::string& publicKey) {
  crypto::Digest digest = crypto::sha256(publicKey);
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), true)
      .substr(0, 10);
}

KeyPtr readPrivateKey(const fs::path& path) {
  auto text = os::readSmallFile(path, os::Links::kFollow);
  if (!text) throw SignatureError("cannot read the signing key " + path.string());
  // The BIO reads from `text` without copying it, so `text` has to outlive it.
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    throw SignatureError("not an Ed25519 private key in PEM form: " + path.string());
  }
  return key;
}

// Names one difference only: the first added or changed path in key order, and a missing one only
// if there is none of those.
std::string describeDifference(const json& stored, const json& current) {
  for (const auto& [path, entry] : current.items()) {
    if (!stored.contains(path)) return "file added: " + path;
    if (stored.at(path) != entry) return "file changed: " + path;
  }
  for (const auto& [path, entry] : stored.items()) {
    if (!current.contains(path)) return "file missing: " + path;
  }
  return "files differ";
}

}  // namespace

// The key is read before the folder is walked, so a bad key fails before any hashing or writing.
// Without a key the file holds just the list, and `verify` then reports no team.
void sign(const fs::path& bundle, const std::optional<fs::path>& privateKey) {
  KeyPtr key;
  if (privateKey) key = readPrivateKey(*privateKey);
  json files = currentFiles(bundle);
  json document = {{"files", files}};
  if (key) {
    std::string message;
    try {
      message = signedBytes(files);
    } catch (const json::exception&) {
      throw SignatureError("a file name under Contents is not UTF-8");
    }
    unsigned char publicKey[32];
    size_t publicSize = sizeof publicKey;
    unsigned char signature[64];
    size_t signatureSize = sizeof signature;
    ContextPtr context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named and the message is passed in a single
    // call. The size variables go in as buffer capacities and come back as the lengths used.
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicSize) != 1 || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &signatureSize,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw SignatureError("signing failed");
    }
    document["public_key"] =
        hex(std::string_view(reinterpret_cast<const char*>(publicKey), publicSize));
    document["signature"] =
        hex(std::string_view(reinterpret_cast<const char*>(signature), signatureSize));
  }
  std::string text;
  try {
    text = document.dump(1, '\t', false, json::error_handler_t::strict) + "\n";
  } catch (const json::exception&) {
    throw SignatureError("a file name under Contents is not UTF-8");
  }
  fs::path file = bundle / kSignatureFile;
  fs::create_directories(file.parent_path());
  os::writeFileAtomically(file, text, 0644);
}

// Returns the signer's team, or nothing when the list was stored without a key. Every mismatch is
// thrown, so an empty result still means that the files match the list.
std::optional<std::string> verify(const fs::path& bundle) {
  auto text = os::readSmallFile(bundle / kSignatureFile, os::Links::kRefuse);
  if (!text) throw SignatureError("not signed: " + bundle.string());
  const json document = json_fields::parseOrDiscarded(*text);
  if (!document.is_object() || !document.contains("files") || !document.at("files").is_object()) {
    throw SignatureError("the signature file is damaged");
  }
  const json& stored = document.at("files");
  const bool hasKey = document.contains("public_key");
  const bool hasSignature = document.contains("signature");
  // A key and a signature come together or not at all; one alone is refused rather than treated as
  // unsigned.
  if (hasKey != hasSignature) throw SignatureError("the signature file is damaged");

  std::optional<std::string> team;
  if (hasKey) {
    std::optional<std::string> publicKey, signature;
    // The type is tested first because converting a JSON value that is not text to a string would
    // throw the library's own exception.
    if (document.at("public_key").is_string()) publicKey = unhex(document.at("public_key"));
    if (document.at("signature").is_string()) signature = unhex(document.at("signature"));
    if (!publicKey || publicKey->size() != 32 || !signature || signature->size() != 64) {
      throw SignatureError("the signature file is damaged");
    }
    KeyPtr key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey->data()),
        publicKey->size()));
    // The message is rebuilt from the stored list, so a wrong signature is reported before any
    // file is hashed.
    std::string message = signedBytes(stored);
    ContextPtr context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                         signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) != 1) {
      throw SignatureError("the signature does not match");
    }
    team = teamOf(*publicKey);
  }

  json current = currentFiles(bundle);
  // The signature covers only the stored list; this comparison is what ties that list to the files
  // on disk.
  if (current != stored) throw SignatureError(describeDifference(stored, current));
  return team;
}

void generateKey(const fs::path& path) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw SignatureError("cannot make a key");
  }
  // `data` points into the BIO's own memory, so `bio` must stay alive until the write is done.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // O_EXCL makes this fail if the path exists, so an earlier key is not overwritten. Mode 0600
  // applies from creation, leaving no moment when others could read the file.
  os::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) throw os::systemError(errno, "cannot create " + path.string());
  os::writeAll(file.get(), {data, static_cast<size_t>(size)}, "cannot write " + path.string());
  file.close();
}

}  // namespace vocanta::signature
