#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: the normal build (GCC)
# first, then everything again under AddressSanitizer+UBSan built with clang (so both compilers stay
# covered), then everything under ThreadSanitizer built with GCC. Sanitizer builds skip the benchmarks.
# QX_SKIP_SANITIZERS=1 runs the normal pass only; QX_SANITIZERS="address" (or "thread") picks passes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
jobs="$(nproc)"
# Many tests spend much of their time waiting (on timers, sockets, other processes), so the tests run two
# to a core: on two cores that takes a third off each pass. None of them bounds a wait by a few seconds.
test_jobs=$((jobs * 2))

# Each build's time is printed (ctest prints its own), so CI's cost can be followed as the tree grows.
build() {
  local start=$SECONDS
  scripts/build.sh "$@"
  echo "time: build $1 $((SECONDS - start)) s"
}

# Tests labelled "display" draw real windows: each runs on a virtual X server of its own
# (scripts/own_display.sh, set as their launcher), so no test's window covers another's.
run_tests() {
  local dir=$1
  # --no-tests=error: a build configured without its tests must fail the pass, not go on green.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" -LE display
  # grep -c reads the whole listing (grep -q would stop early and fail the pipe under pipefail).
  if [ "$(ctest --test-dir "$dir" -N -L display | grep -c "Test *#")" -gt 0 ]; then
    mkdir -p "$dir/screens"
    # llvmpipe without threads of its own, so the sanitizer passes see only the program's threads.
    LP_NUM_THREADS=0 ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" -L display
  fi
}

# Every option is given on each build, so a folder configured otherwise by hand (or an older script)
# cannot turn the tests or the benchmarks off behind the test run's back. The builds keep line tables
# only (QX_DEBUG_INFO): enough for every report, and the three fit the disk of a small machine.
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_DEBUG_INFO=lines -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=ON -DQX_CORE_ONLY=OFF -DQX_SANITIZE=
run_tests build

if [ "${QX_SKIP_SANITIZERS:-0}" != "1" ]; then
  for san in ${QX_SANITIZERS:-address thread}; do
    case "$san" in
      address) dir=build-address-clang; compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
      thread) dir=build-thread; compiler=() ;;
      *) echo "unknown sanitizer: $san" >&2; exit 2 ;;
    esac
    # die_after_fork=0: tests start helper programs (a loopback HTTP server) with fork and exec from
    # processes whose window-system threads already run; the child only execs.
    # intercept_tls_get_addr=0: clang 14's runtime takes a dynamic thread-local block that malloc placed
    # 16 bytes into a page for one laid out by glibc before 2.25 and reads its bounds from the two words
    # before it, which are the allocator's own chunk header; the leak checker then scans that made-up
    # range at exit and its tracer dies (now and then, in a GL test that otherwise passed). Without the
    # interception no such block is scanned on its own, and no test leaks through that.
    build "$dir" -DCMAKE_BUILD_TYPE=Debug -DQX_DEBUG_INFO=lines -DQX_SANITIZE="$san" -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=OFF -DQX_CORE_ONLY=OFF "${compiler[@]}"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$PWD/cmake/tsan_suppressions.txt" \
      ASAN_OPTIONS="detect_leaks=1:intercept_tls_get_addr=0" \
      UBSAN_OPTIONS="print_stacktrace=1" run_tests "$dir"
  done
fi
