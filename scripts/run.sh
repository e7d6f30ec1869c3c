#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the program.
#
# With a display ($DISPLAY set) the program simply starts on it. Without one it runs on a virtual
# display (xvfb-run) with a private session bus (dbus-run-session), writes a picture of its first
# window to build/release/first-window.png (or where SOFTPHONE_SCREENSHOT names), prints that path
# once the picture is there, and runs until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build/release"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Two starts at once build one after the other: the second finds the tree built. Building it together
# would have two Ninjas write the same files.
mkdir -p "$build"
(
  flock 9
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOFTPHONE_TESTS=OFF \
    -DSOFTPHONE_COMPILE_JOBS="${JOBS:-0}"
  cmake --build "$build" --parallel "$(nproc)"
) 9>"$build/.run-build.lock"

app="$build/softphone/softphone"
if [ ! -x "$app" ]; then
  echo "The libraries are built, but the desktop application does not exist yet: there is no program to start." >&2
  exit 1
fi

if [ -n "${DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

shot="${SOFTPHONE_SCREENSHOT:-$build/first-window.png}"
rm -f "$shot"
# The private session bus starts no services on demand: a keyring daemon started that way would wait
# for somebody to choose its password in a dialog on the virtual display, and the program with it.
# Without one the key store keeps its secret in a file of the user's own. Each start has its own
# copy of the bus's configuration.
bus=$(mktemp "${TMPDIR:-/tmp}/softphone-session-bus.XXXXXX.conf")
trap 'rm -f "$bus"' EXIT
cat > "$bus" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
echo "No display: the program runs on a virtual one; Ctrl-C ends it."
# Ctrl-C reaches the program too, which stops as when its window is closed; xvfb-run then takes the
# virtual display down and dbus-run-session its bus.
SOFTPHONE_SCREENSHOT="$shot" xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session --config-file="$bus" -- "$app" "$@" |
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in
      "Screenshot written: "*) echo "The first window's picture: ${line#Screenshot written: }" ;;
    esac
  done
