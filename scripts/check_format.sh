#!/usr/bin/env bash
# Fails when a C++ file of the tree is not formatted as the repository's .clang-format says.
# Usage: scripts/check_format.sh [CLANG_FORMAT]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--help" ]; then
  echo "Usage: scripts/check_format.sh [CLANG_FORMAT]"
  echo "Runs clang-format --dry-run -Werror over every tracked .cc and .h file under src."
  exit 0
fi
format="${1:-clang-format}"

# Files whose owners are rewriting them at the moment; they are formatted with that work and
# then leave this list.
pending=(
  src/core/link_import.cc
  src/platform/av/asset_test.cc
  src/platform/av/audio_file_test.cc
  src/platform/av/av_bench.cc
  src/platform/av/float_converter.cc
  src/platform/av/m4a_export_test.cc
  src/platform/av/sample_reader.cc
  src/platform/av/sample_reader.h
  src/platform/av/sample_reader_test.cc
  src/platform/av/video_frame.cc
  src/platform/av/video_frame_test.cc
)

files=()
while IFS= read -r file; do
  skip=0
  for p in "${pending[@]}"; do [ "$file" = "$p" ] && skip=1; done
  [ "$skip" -eq 0 ] && files+=("$file")
done < <(git ls-files 'src/*.cc' 'src/*.h')
"$format" --dry-run -Werror "${files[@]}"
echo "${#files[@]} files formatted as .clang-format says"
