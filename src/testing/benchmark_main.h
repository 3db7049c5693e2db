#pragma once

#include <benchmark/benchmark.h>

#include "testing/tool_help.h"

namespace vocanta::testing {

// main() of a Google Benchmark program that also answers --help with `usage`.
inline int benchmarkMain(int argc, char** argv, const char* usage) {
  if (answerHelp(argc, argv, usage)) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vocanta::testing
