#!/usr/bin/env bash
# Runs a command with a private Xvfb display, stopped afterwards whatever the command does, and
# with no session bus.
# Usage: scripts/with-xvfb.sh <command> [args...]
set -euo pipefail
fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -f "$fifo"' EXIT
# Ends as soon as Xvfb says its display (or exits); the bound is for a sanitizer run on two
# loaded cores.
read -r -t 180 display_number <"$fifo" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display_number"
# A session bus that refuses at once: without one, libdbus in the programs under test forks to
# start a bus of its own, and such a fork can hang a sanitizer build's child for good.
export DBUS_SESSION_BUS_ADDRESS="unix:path=/dev/null/no-session-bus"
"$@"
