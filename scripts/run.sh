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
# The program's pictures folder as Qt finds it: XDG_PICTURES_DIR of user-dirs.dirs when that file names
# one, else ~/Pictures whether it exists or not. (xdg-user-dir answers $HOME for a folder that is not
# set up yet, which is not where the program saves.)
pictures="$(python3 - <<'PY' 2>/dev/null || echo "$HOME/Pictures"
import os, re
home = os.path.expanduser("~")
config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
found = None
try:
    with open(os.path.join(config, "user-dirs.dirs"), encoding="utf-8") as f:
        for line in f.read().splitlines():
            m = re.match(r"^XDG_(.*)_DIR=(.*)$", line)
            if m and m.group(1) == "PICTURES":
                value = m.group(2)
                if len(value) > 2 and value.startswith('"') and value.endswith('"'):
                    value = value[1:-1]
                found = home + value[5:] if value.startswith("$HOME") else value
                if len(found) > 1 and found.endswith("/"):
                    found = found[:-1]
except OSError:
    pass
print(found if found is not None else os.path.join(home, "Pictures"))
PY
)"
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
