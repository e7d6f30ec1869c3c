#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build/release"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOFTPHONE_TESTS=OFF \
  -DSOFTPHONE_COMPILE_JOBS="${JOBS:-0}"
cmake --build "$build" --parallel "$(nproc)"

app="$build/softphone/softphone"
if [ ! -x "$app" ]; then
  echo "The libraries are built, but the desktop application does not exist yet: there is no program to start." >&2
  exit 1
fi
exec "$app" "$@"
