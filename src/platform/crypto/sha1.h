#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vocanta::crypto {

// Incremental SHA-1 over OpenSSL's EVP interface. Only for comparing with identifiers that
// others compute with it (git blob ids); never for anything that must resist forgery.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest as 40 lower-case hexadecimal characters.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vocanta::crypto
