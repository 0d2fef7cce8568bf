#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the normal build first, then the core again under AddressSanitizer+UBSan and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
jobs="$(nproc)"

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${QX_SKIP_SANITIZERS:-0}" != "1" ]; then
  for san in address thread; do
    scripts/build.sh "build-$san" -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=$san -DQX_CORE_ONLY=ON -DQX_BUILD_BENCH=OFF
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ASAN_OPTIONS="detect_leaks=1" \
      ctest --test-dir "build-$san" --output-on-failure -j "$jobs"
  done
fi
