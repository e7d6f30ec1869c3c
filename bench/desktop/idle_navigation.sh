#!/bin/bash
# The program's idle CPU over 60 s (after a 10 s settle), off screen, with keyboard navigation on or
# off ($1: on|off), in a home of its own: the provisioning makes the feature available and, for "on",
# the persistent store holds the user's choice. Prints the share of one core (user and system time of
# every thread, children included). Run "on" and "off" side by side:
#   bench/desktop/idle_navigation.sh on & bench/desktop/idle_navigation.sh off; wait
set -e
mode=$1
program=${SOFTPHONE_PROGRAM:-$(dirname "$0")/../../build/release-tests/softphone/softphone}
program=$(realpath "$program")
home=$(mktemp -d "/tmp/idle-navigation-$mode.XXXX")
for f in .config .local/share .cache .local/state run; do mkdir -p "$home/$f"; chmod 700 "$home/$f"; done
data=$home/.local/share/softphone/Data
mkdir -p "$data"
echo "<provisioning><prefKeys><prop name='accessibilityAvailable' default='1'/></prefKeys></provisioning>" > "$data/provisioning.xml"
if [ "$mode" = on ]; then printf '[General]\nAccessibilityNavigationEnabled=true\n' > "$data/persistentStorage.ini"; fi
cd "$home"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
    XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=offscreen "$program" > "$home/out.txt" 2>&1 &
pid=$!
sleep 10
tick=$(getconf CLK_TCK)
before=$(awk '{print $14+$15+$16+$17}' /proc/$pid/stat)
sleep "${SECONDS_MEASURED:-60}"
after=$(awk '{print $14+$15+$16+$17}' /proc/$pid/stat)
kill -TERM $pid
wait $pid || true
# With navigation on, the focus is forced onto the keypad's field (Qt's debug output).
forced=$(grep -c "\[Accessibility\] Forcing focus" "$home/out.txt" || true)
echo "$mode: $(echo "scale=3; ($after-$before)*100/$tick/${SECONDS_MEASURED:-60}" | bc) % of one core (focus forced $forced times)"
rm -rf "$home"
