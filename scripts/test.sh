#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test; then the app's threaded tests under ThreadSanitizer. Installs what is
# missing first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/sanitize"
QUORVANE_CMAKE_OPTIONS="-DQUORVANE_SANITIZE=ON" "$root/scripts/build.sh" "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(( $(nproc) * 2 ))"
# The app's threaded tests once more, under ThreadSanitizer.
"$root/scripts/tsan.sh"
