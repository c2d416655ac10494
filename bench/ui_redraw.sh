#!/usr/bin/env bash
# bench/ui_redraw.sh: the time to draw the app's screens at 640x480, and the
# instructions each warm redraw takes.
#
# Builds an optimised build/bench (RelWithDebInfo) and runs quorvane-ui-bench: the
# cold first draw of the status screen (fonts parsed; fresh processes) and the warm
# redraws of the status screen (a dozen lines, header, footer, hints) and of the
# pairing screen. Then counts the instructions of BENCH_LOOPS warm redraws of each
# under valgrind's callgrind and prints them per redraw: a figure that the machine's
# load does not move. The handheld's Cortex-A53 is roughly ten times slower per core
# than a desktop core, so a warm redraw here should stay well under 1.6 ms.
#
# Settings (environment): BENCH_RUNS (timed redraws, 2000), BENCH_LOOPS (redraws under
# callgrind, 50), BENCH_BUILD_DIR (build/bench), BENCH_BUILD_TYPE (RelWithDebInfo).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-2000}
loops=${BENCH_LOOPS:-50}

"$root/scripts/setup.sh" valgrind
bench_build quorvane-ui-bench
bench="$build/quorvane-ui-bench"
echo "build: $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt"), $(nproc) cores, $(uname -m)"

"$bench" "$runs"

bench_work ui-bench
echo
echo "instructions per warm redraw (callgrind, $loops redraws):"
for screen in status pairing; do
  valgrind --tool=callgrind --callgrind-out-file="$work/$screen.out" \
    --toggle-collect=quorvane_bench_loop "$bench" loop "$screen" "$loops" 2>"$work/$screen.log"
  total=$(sed -n 's/^summary: *//p' "$work/$screen.out")
  if [[ -z "$total" ]]; then
    echo "callgrind wrote no summary; its log:" >&2
    cat "$work/$screen.log" >&2
    exit 1
  fi
  printf '  %-8s %12d\n' "$screen" $((total / loops))
done
