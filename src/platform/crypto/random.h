#pragma once

#include <string>
#include <string_view>

namespace vocanta::crypto {

// A fresh random (version 4) UUID in upper-case hyphenated text form, from the system's
// cryptographic random source.
std::string randomUUID();

// Whether `text` has the form randomUUID gives: 36 characters, upper-case hexadecimal digits
// with hyphens after the 8th, 12th, 16th and 20th. Names made with randomUUID are recognised
// by it, and nothing else is.
bool isUUIDText(std::string_view text);

// Fills `size` bytes with cryptographically secure random bytes. Throws std::runtime_error.
void randomBytes(void* out, size_t size);

}  // namespace vocanta::crypto
