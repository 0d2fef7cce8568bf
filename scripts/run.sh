#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs Quillary6.
# Without arguments it runs headless with the External API on (the desktop window is not built yet);
# any arguments are passed to the program as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi

data_dir="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data_dir" in /*) ;; *) data_dir="$HOME/.local/share" ;; esac
data_dir="$data_dir/Quillary 6"
pictures="$HOME/Pictures"
if command -v xdg-user-dir >/dev/null 2>&1; then pictures="$(xdg-user-dir PICTURES)"; fi
photos="$pictures/Quillary 6"
options="$data_dir/quillary6_options.json"
if [ -f "$options" ]; then
  photos="$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1], encoding="utf-8-sig").read()).get("photoPath", sys.argv[2]))' "$options" "$photos" 2>/dev/null || echo "$photos")"
fi
echo "data folder: $data_dir/"
echo "log file:    $data_dir/quillary6_log.txt"
echo "photos:      $photos"

if [ $# -eq 0 ]; then
  set -- --cli --api
fi
exec build/app/Quillary6 "$@"
