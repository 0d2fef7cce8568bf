#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs Quillary6.
# It builds in its own folder (build-run/, no tests or benchmarks), so its options never leak into the
# test script's build/ and a test run never finds a build without its tests.
# Without arguments it opens the desktop window on a desktop (DISPLAY or WAYLAND_DISPLAY set) and runs
# headless elsewhere, both with the External API on; --headless runs headless on a desktop too; any other
# arguments are passed to the program as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF \
  -DQX_CORE_ONLY=OFF -DQX_SANITIZE=

desktop=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then desktop=1; fi
if [ $# -eq 0 ]; then
  if [ "$desktop" = 1 ]; then set -- --api; else set -- --cli --api; fi
elif [ $# -eq 1 ] && [ "$1" = "--headless" ]; then
  set -- --cli --api
fi
if [ "$desktop" = 0 ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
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
echo "data folder:   $data_dir/"
echo "log file:      $data_dir/quillary6_log.txt"
echo "photos:        $photos"
echo "sample photos: $PWD/build-run/app/sample-photos/"

exec build-run/app/Quillary6 "$@"
