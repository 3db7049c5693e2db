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

files=()
while IFS= read -r file; do files+=("$file"); done < <(git ls-files 'src/*.cc' 'src/*.h')
"$format" --dry-run -Werror "${files[@]}"
echo "${#files[@]} files formatted as .clang-format says"
