#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, skipping what is
# already there, makes the tools' Python environment in the build folder (pinned packages from
# PyPI, scripts/requirements.txt) and fetches the voice-activity model into third_party/
# (checked by digest). A second run finds everything in place and changes nothing.
#
# usage: scripts/setup.sh [BUILD_DIR]   (default: $BUILD_DIR, else build)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libasio-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libexpat1-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  libturbojpeg0-dev libutf8proc-dev libplist-dev libopenblas-dev libdnnl-dev
  libopencc-dev libopencc-data
  libonnx-dev libprotobuf-dev protobuf-compiler zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libayatana-appindicator3-dev libcli11-dev
  ffmpeg espeak-ng curl chromium util-linux iproute2
  # the tools' Python environment (scripts/python-env.sh)
  python3 python3-venv
  xvfb dbus at-spi2-core python3-gi gir1.2-atspi-2.0
  # the Debian package: dpkg-shlibdeps, help2man, lintian, desktop-file-validate
  dpkg-dev help2man lintian desktop-file-utils
  clang clang-format
  # the request-parser fuzzer (libFuzzer's runtime)
  libclang-rt-14-dev
)
build="${1:-${BUILD_DIR:-build}}"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

scripts/python-env.sh "$build"
BUILD_DIR="$build" scripts/fetch-models.sh
