#!/usr/bin/env bash
# Developer check (not part of CI): compares our Silero runner with onnxruntime (PyPI, in the
# tools' Python environment BUILD_DIR/venv that scripts/setup.sh makes) on the same frames,
# per-frame probabilities and final state within 1e-4, and prints the speed of both on one
# thread.
#
# usage: src/platform/silero/dev/compare.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
here="$root/src/platform/silero/dev"
model="$root/third_party/silero/silero_vad.onnx"

"$root/scripts/python-env.sh" "$build"
[ -f "$model" ] || BUILD_DIR="$build" "$root/scripts/fetch-models.sh"
[ -x "$build/bin/silero-frames" ] || cmake --build "$build" --target silero-frames

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A few sentences of synthetic speech with pauses, as a second, realistic signal. espeak-ng
# opens the sound server even when it only writes a file: keep its folder in the scratch.
speech=""
if command -v espeak-ng >/dev/null && command -v ffmpeg >/dev/null; then
  mkdir -m 0700 "$work/runtime"
  XDG_RUNTIME_DIR="$work/runtime" espeak-ng -w "$work/speech.wav" \
    "The weather was calm this morning. [[_::_::_::]] We walked along the river to the old mill." \
    2>/dev/null
  ffmpeg -loglevel error -i "$work/speech.wav" -ar 16000 -ac 1 -f f32le "$work/speech.f32"
  speech="$work/speech.f32"
fi
"$build/venv/bin/python" "$here/compare.py" "$model" "$build/bin/silero-frames" "$work" $speech
