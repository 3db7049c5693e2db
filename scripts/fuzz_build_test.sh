#!/usr/bin/env bash
# The request-parser fuzzer as the README documents its build: configured with clang, built as
# its own target, then run briefly on a few requests so that a build that links but crashes at
# once is caught too. Builds in a temporary folder and removes it.
#
# usage: scripts/fuzz_build_test.sh [CLANG++]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${1:-clang++-14}"
cc="${cxx/clang++/clang}"
command -v "$cxx" >/dev/null || { echo "SKIP: $cxx is not installed"; exit 0; }
work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz-build-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOCANTA_FUZZ=ON \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target fuzz_request_parser

mkdir "$work/corpus"
printf 'GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:17863\r\n\r\n' >"$work/corpus/status"
printf 'PUT /v1/uploads/x/parts/0 HTTP/1.1\r\nContent-Length: 12\r\n\r\n' >"$work/corpus/upload"
printf 'POST /v1/notes HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n' >"$work/corpus/long"
cd "$work"
"$work/build/bin/fuzz_request_parser" -runs=100000 -seed=1 "$work/corpus" >"$work/fuzz.log" 2>&1 ||
  { tail -40 "$work/fuzz.log"; exit 1; }
tail -1 "$work/fuzz.log"
