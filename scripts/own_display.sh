#!/usr/bin/env bash
# Runs one program on a virtual X server of its own: ./own_display.sh <program> [arguments...]
# The window tests draw only what can be seen, and the X server tells a window that another one covers
# it: on one shared server, the windows of the tests running beside it (or a test's own window laid over
# the whole screen) would cover it at any moment. The server picks a free display itself (-displayfd),
# so any number of these start side by side without racing for a number.
set -u
here=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$here"' EXIT
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$here/display" >"$here/log" 2>&1 &
server=$!
# The server writes its display number once it takes connections; a busy machine can take a while.
for _ in $(seq 1 1200); do
  [ -s "$here/display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$here/display" ]; then
  echo "own_display: the virtual X server did not start:" >&2
  cat "$here/log" >&2
  exit 1
fi
# In the foreground, so the program keeps the signal dispositions it was given (a test's time-out
# ends the whole tree: ctest kills the program's descendants too).
DISPLAY=":$(head -n 1 "$here/display")" "$@"
