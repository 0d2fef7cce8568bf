#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs Quillary6 with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF
exec build/app/Quillary6 "$@"
