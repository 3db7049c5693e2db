#!/usr/bin/env bash
# Fetches the Silero voice-activity model (v6.2, ONNX) from the wheel of the PyPI package
# silero-vad, which ships it as silero_vad/data/silero_vad.onnx, checks its size and SHA-256 and
# leaves it at third_party/silero/silero_vad.onnx, where the build copies it into the
# application folder. Nothing is fetched when the checked file is there. The wheel is
# downloaded (never installed) with the pip of the tools' environment (scripts/python-env.sh).
#
# usage: scripts/fetch-models.sh [--wheel FILE] [--target FILE]
#   --wheel FILE   take the model from this wheel instead of downloading one
#   --target FILE  where the checked model goes (default third_party/silero/silero_vad.onnx)
set -euo pipefail
cd "$(dirname "$0")/.."

package="silero-vad==6.2.0"
member="silero_vad/data/silero_vad.onnx"
expected_sha256="1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3"
expected_size=2327524
target="third_party/silero/silero_vad.onnx"
wheel=""
build="${BUILD_DIR:-build}"

while [ $# -gt 0 ]; do
  case "$1" in
    --wheel) wheel="$2"; shift 2 ;;
    --target) target="$2"; shift 2 ;;
    *) echo "usage: scripts/fetch-models.sh [--wheel FILE] [--target FILE]" >&2; exit 2 ;;
  esac
done

checked() {
  [ -f "$1" ] || return 1
  [ "$(stat -c %s "$1")" -eq "$expected_size" ] || return 1
  [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$expected_sha256" ]
}

if checked "$target"; then
  exit 0
fi

python="$build/venv/bin/python"
[ -x "$python" ] || python=/usr/bin/python3
[ -x "$python" ] || python="$(command -v python3)"

target_dir="$(dirname "$target")"
mkdir -p "$target_dir"
scratch="$(mktemp -d "$target_dir/fetch.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

if [ -z "$wheel" ]; then
  echo "Fetching the voice-activity model (the wheel of $package)"
  "$python" -m pip download --quiet --disable-pip-version-check --no-deps --only-binary=:all: \
    --dest "$scratch" "$package"
  wheel="$(ls "$scratch"/*.whl)"
fi

# A wheel is a zip archive; Python's zipfile reads it without any other tool.
if ! "$python" - "$wheel" "$member" "$scratch/silero_vad.onnx" <<'PY'
import sys, zipfile
wheel, member, out = sys.argv[1:]
try:
    with zipfile.ZipFile(wheel) as z, z.open(member) as src, open(out, "wb") as dst:
        while chunk := src.read(1 << 20):
            dst.write(chunk)
except (OSError, KeyError, zipfile.BadZipFile) as e:
    sys.exit(f"fetch-models: {wheel} holds no readable {member}: {e}")
PY
then
  exit 1
fi

if ! checked "$scratch/silero_vad.onnx"; then
  echo "fetch-models: $member in $(basename "$wheel") is not the expected file" \
    "($expected_size bytes, SHA-256 $expected_sha256); it has" \
    "$(stat -c %s "$scratch/silero_vad.onnx") bytes, SHA-256" \
    "$(sha256sum "$scratch/silero_vad.onnx" | cut -d' ' -f1)" >&2
  exit 1
fi
mv -f "$scratch/silero_vad.onnx" "$target.tmp"
mv -f "$target.tmp" "$target"
echo "Voice-activity model ready: $target"
