#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the program.
#
# With a display ($DISPLAY set) the program simply starts on it. Without one it runs on a virtual
# display (xvfb-run) with a private session bus (dbus-run-session), writes a picture of its first
# window to build/release/first-window.png, prints that path once the picture is there, and runs
# until Ctrl-C.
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

if [ -n "${DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

shot="$build/first-window.png"
rm -f "$shot"
echo "No display: the program runs on a virtual one; Ctrl-C ends it."
# Ctrl-C reaches the program too, which stops as when its window is closed; xvfb-run then takes the
# virtual display down and dbus-run-session its bus.
SOFTPHONE_SCREENSHOT="$shot" xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$app" "$@" |
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in
      "Screenshot written: "*) echo "The first window's picture: ${line#Screenshot written: }" ;;
    esac
  done
