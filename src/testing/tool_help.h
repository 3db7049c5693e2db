#pragma once

#include <cstdio>
#include <cstring>

namespace vocanta::testing {

// For the developer tools and benchmarks: when the first argument is "--help" or "-h", prints
// `usage` on standard output and returns true (the program then exits 0 without doing its work).
inline bool answerHelp(int argc, char** argv, const char* usage) {
  if (argc < 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0)) {
    return false;
  }
  std::fputs(usage, stdout);
  return true;
}

}  // namespace vocanta::testing
