# bench/lib.sh: what the benchmark scripts share. Source it after `set -euo pipefail`:
#   source "$(dirname "$0")/lib.sh"
# It sets `root` (the source tree) and `build` (BENCH_BUILD_DIR, build/bench).

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
pids=()

die() { echo "$*" >&2; exit 1; }

# bench_build TARGET...: configures $build once (BENCH_BUILD_TYPE, RelWithDebInfo) and
# builds the targets.
bench_build() {
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  fi
  ninja -C "$build" -j2 "$@" >/dev/null
}

# bench_work NAME: makes the work folder $work, removed at exit with every server
# started by start_and_wait (BENCH_KEEP=1 keeps the folder).
bench_work() {
  work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/quorvane-$1.XXXXXX")")
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  if [[ "${BENCH_KEEP:-}" == 1 ]]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}

# wait_first_line OUTFILE: waits for a server's first line of output (errors: OUTFILE.log).
wait_first_line() {
  for _ in $(seq 200); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  echo "the server did not start; its log:" >&2
  cat "$1.log" >&2 || true
  return 1
}

# start_and_wait OUT CMD...: starts a server in the background (stopped at exit) and
# waits for its first line of output.
start_and_wait() {
  local out=$1
  shift
  "$@" >"$out" 2>"$out.log" &
  pids+=($!)
  wait_first_line "$out"
}

# stop PID: stops one server started by start_and_wait.
stop() {
  local pid=$1 kept=() p
  if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do [[ "$p" == "$pid" ]] || kept+=("$p"); done
  pids=("${kept[@]}")
}

# field FILE NAME: the value of "NAME value" in FILE.
field() { awk -v n="$2" '$1 == n { print $2; exit }' "$1"; }
