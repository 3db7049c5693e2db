#include "platform/crypto/sha1.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vocanta::crypto {

struct Sha1::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
}

Sha1::~Sha1() = default;

void Sha1::update(const void* data, size_t size) {
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) {
    throw std::runtime_error("SHA-1 update failed");
  }
}

std::string Sha1::finishHex() {
  std::array<uint8_t, 20> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &size) != 1 || size != out.size()) {
    throw std::runtime_error("SHA-1 finish failed");
  }
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (uint8_t b : out) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

}  // namespace vocanta::crypto
