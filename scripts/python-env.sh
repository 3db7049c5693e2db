#!/usr/bin/env bash
# Creates or updates the tools' virtual environment, BUILD_DIR/venv (default build/venv), from
# scripts/requirements.txt. Debian's own Python makes it; nothing goes into the system's
# site-packages. Nothing is installed when the environment already holds exactly these pins.
#
# usage: scripts/python-env.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-${BUILD_DIR:-build}}"
venv="$build/venv"
requirements="scripts/requirements.txt"
stamp="$venv/requirements.sha256"
python=/usr/bin/python3
[ -x "$python" ] || python="$(command -v python3)"

wanted="$(sha256sum "$requirements" | cut -d' ' -f1)"
if [ -x "$venv/bin/python" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

if [ ! -x "$venv/bin/python" ]; then
  echo "Creating the tools' Python environment: $venv"
  mkdir -p "$build"
  "$python" -m venv "$venv"
fi
echo "Installing the tools' Python packages ($requirements)"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"
echo "$wanted" >"$stamp"
