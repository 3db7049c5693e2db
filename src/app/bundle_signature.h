#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vocanta::signature {

// The signature of an application folder lives inside it, at Contents/_CodeSignature/
// CodeResources.json: every file under Contents (outside that folder) with its SHA-256 and
// permission bits, every symbolic link with its target, and, unless the signature is ad hoc,
// an Ed25519 signature over the canonical bytes of that list with the public key beside it.
inline constexpr const char* kSignatureFile = "Contents/_CodeSignature/CodeResources.json";

// Why a folder does not verify, or why it cannot be signed.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the signature of `bundle`: ad hoc without `privateKey`, else signed with the Ed25519
// private key in that PEM file. Throws SignatureError (a file that is neither a regular file,
// a folder nor a link, an unreadable key) or std::system_error.
void sign(const std::filesystem::path& bundle,
          const std::optional<std::filesystem::path>& privateKey);

// Checks the signature of `bundle` against its files and returns its team identifier: the
// first ten hexadecimal digits (upper case) of the SHA-256 of the public key, or nothing for
// an ad hoc signature. Throws SignatureError when a file was added, removed or changed, the
// signature does not match, or there is no signature.
std::optional<std::string> verify(const std::filesystem::path& bundle);

// Writes a new Ed25519 private key in PEM form to `path` (created 0600; an existing file is
// not replaced). Throws SignatureError or std::system_error.
void generateKey(const std::filesystem::path& path);

}  // namespace vocanta::signature
