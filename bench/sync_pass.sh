#!/usr/bin/env bash
# bench/sync_pass.sh: the time of a sync pass over a card of 5,000 saves in the 37
# systems, against the local service on loopback, and the same warm case with
# `rclone bisync` between the same card and the same store, side by side.
#
# Prints the cold and warm pass times (wall and client CPU), the card files opened and
# the bytes written into the data folder during a warm pass (both counted with strace),
# then the rclone bisync figures and the ratios. Every figure is measured in this run.
#
# Settings (environment): BENCH_SAVES (5000), BENCH_RUNS (warm runs per tool, 3; the
# median is compared), BENCH_BUILD_DIR (build/bench), BENCH_BUILD_TYPE (RelWithDebInfo),
# BENCH_KEEP=1 keeps the work folder, BENCH_RCLONE_STORE=serve compares rclone against
# `rclone serve webdav` over a copy of the saves instead of the local service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
saves=${BENCH_SAVES:-5000}
runs=${BENCH_RUNS:-3}
build=${BENCH_BUILD_DIR:-$root/build/bench}
build_type=${BENCH_BUILD_TYPE:-RelWithDebInfo}
rclone_store=${BENCH_RCLONE_STORE:-service}

# --- tools -------------------------------------------------------------------------
"$root/scripts/setup.sh" strace time

# --- build -------------------------------------------------------------------------
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
fi
configured=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
ninja -C "$build" quorvane-devservice quorvane-pass-bench >/dev/null
bench="$build/quorvane-pass-bench"
devservice="$build/quorvane-devservice"

# --- work folder and the local service ---------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
work=$(realpath "$work")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  if [[ "${BENCH_KEEP:-}" == 1 ]]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# wait_first_line OUTFILE: waits for a service's first line of output (its log: OUTFILE.log).
wait_first_line() {
  for _ in $(seq 100); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  echo "the service did not start; its log:" >&2
  cat "$1.log" >&2 || true
  return 1
}

card="$work/card"
data="$work/data"
view="$work/by-system"
mkdir -p "$work/service" "$data"
"$devservice" --listen 127.0.0.1:0 --data "$work/service" >"$work/service.out" 2>"$work/service.out.log" &
pids+=($!)
wait_first_line "$work/service.out"
url=$(head -n 1 "$work/service.out")
key=$("$devservice" issue-key --data "$work/service" --account bench --device "Bench handheld")

# --- helpers -----------------------------------------------------------------------
# field FILE NAME: the value of "NAME value" in FILE.
field() { awk -v n="$2" '$1 == n { print $2; exit }' "$1"; }
# median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# timed OUT CMD...: runs CMD with /usr/bin/time writing "wall user sys" (seconds) to OUT.
timed() {
  local out=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$out" "$@"
}
# wall/cpu of a timed file.
time_wall() { awk '{ print $1 }' "$1"; }
time_cpu() { awk '{ printf "%.2f\n", $2 + $3 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1fx\n", a / b; else print "n/a" }'; }

# trace_summary TRACE: from an `strace -f -y` log, the regular files of the card that
# were opened (folders, which some programs open without O_DIRECTORY, are told apart
# afterwards by what they are on disk), the read calls on card files, and the bytes
# written and the files renamed, removed or made in the data folder.
trace_summary() {
  rm -f "$1.opened"
  awk -v card="$card/" -v data="$data/" -v list="$1.opened" '
    # A call split by another thread: join "<unfinished ...>" with its "resumed" part.
    / <unfinished \.\.\.>$/ { sub(/ <unfinished \.\.\.>$/, ""); pending[$1] = $0; next }
    /^[0-9]+ +<\.\.\. [a-z0-9_]+ resumed>/ {
      pid = $1; rest = $0; sub(/^[0-9]+ +<\.\.\. [a-z0-9_]+ resumed>/, "", rest)
      $0 = pending[pid] rest; delete pending[pid]
    }
    {
      call = $2; sub(/\(.*/, "", call)
      result = $0; sub(/.*\) += /, "", result); n = result + 0
      opened = result; sub(/^-?[0-9]+/, "", opened)
    }
    (call == "openat" || call == "open") && index($0, "O_DIRECTORY") == 0 && index(opened, "<" card) == 1 {
      path = substr(opened, 2); sub(/>$/, "", path); print path > list
    }
    (call == "read" || call == "pread64" || call == "readv" || call == "preadv") {
      fd = $0; sub(/^[0-9]+ +[a-z0-9_]+\([0-9]+/, "", fd)
      if (index(fd, "<" card) == 1 && n > 0) { cardReads++; cardReadBytes += n }
    }
    (call == "write" || call == "pwrite64" || call == "writev" || call == "pwritev") {
      fd = $0; sub(/^[0-9]+ +[a-z0-9_]+\([0-9]+/, "", fd)
      if (index(fd, "<" data) == 1 && n > 0) { dataWrites++; dataBytes += n }
    }
    (call ~ /^(rename|renameat|renameat2|unlink|unlinkat|mkdir|mkdirat|truncate|ftruncate)$/) && index($0, data) > 0 && n == 0 {
      dataChanges++
    }
    END {
      printf "card_read_calls %d\ncard_bytes_read %d\n", cardReads, cardReadBytes
      printf "data_write_calls %d\ndata_bytes_written %d\ndata_renames_removes_mkdirs %d\n", dataWrites, dataBytes, dataChanges
    }' "$1"
  local saves_opened=0 others_opened=0 path
  if [[ -f "$1.opened" ]]; then
    while IFS= read -r path; do
      [[ -f "$path" ]] || continue
      if [[ "$path" == "$card/saves_RA/"* ]]; then ((++saves_opened)); else ((++others_opened)); fi
    done <"$1.opened"
  fi
  printf 'save_files_opened %d\nother_card_files_opened %d\n' "$saves_opened" "$others_opened"
}
traced_calls=openat,open,read,pread64,readv,preadv,write,pwrite64,writev,pwritev,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,truncate,ftruncate
snapshot() { (cd "$1" && find . -printf '%p %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort); }

pass=("$bench" pass --card "$card" --data "$data" --server "$url" --key "$key")

# --- the card ----------------------------------------------------------------------
echo "== quorvane sync pass benchmark"
echo "build: $build (CMAKE_BUILD_TYPE=$configured)"
echo "service: quorvane-devservice at $url"
echo "machine: $(nproc) cores, $(uname -sr)"
"$bench" make-card --card "$card" --saves "$saves" --by-system "$view" >"$work/card.out"
echo "card: $(field "$work/card.out" saves) saves in $(field "$work/card.out" systems) systems," \
  "$(awk '$1 == "save_bytes" { printf "%.1f MiB", $2 / 1048576 }' "$work/card.out") of saves, sizes 8-512 KiB"

# --- quorvane: cold, warm, traced warm ---------------------------------------------
echo
echo "== quorvane (one engine pass per process; pass = in-process figures, process = /usr/bin/time)"
counts() { echo "saves $(field "$1" saves), up $(field "$1" uploaded), down $(field "$1" downloaded), conflicts $(field "$1" conflicts), errors $(field "$1" errors)"; }
timed "$work/q-cold.time" "${pass[@]}" >"$work/q-cold.out"
printf '%-12s pass %7.3f s wall %6.3f s CPU | process %6.2f s wall %6.2f s CPU | %s\n' "cold" \
  "$(field "$work/q-cold.out" wall_s)" "$(field "$work/q-cold.out" cpu_s)" \
  "$(time_wall "$work/q-cold.time")" "$(time_cpu "$work/q-cold.time")" "$(counts "$work/q-cold.out")"
for i in $(seq "$runs"); do
  timed "$work/q-warm$i.time" "${pass[@]}" >"$work/q-warm$i.out"
  printf '%-12s pass %7.3f s wall %6.3f s CPU | process %6.2f s wall %6.2f s CPU | %s\n' "warm $i" \
    "$(field "$work/q-warm$i.out" wall_s)" "$(field "$work/q-warm$i.out" cpu_s)" \
    "$(time_wall "$work/q-warm$i.time")" "$(time_cpu "$work/q-warm$i.time")" "$(counts "$work/q-warm$i.out")"
done
q_wall=$(for i in $(seq "$runs"); do time_wall "$work/q-warm$i.time"; done | median)
q_cpu=$(for i in $(seq "$runs"); do time_cpu "$work/q-warm$i.time"; done | median)
q_pass_wall=$(for i in $(seq "$runs"); do field "$work/q-warm$i.out" wall_s; done | median)
q_pass_cpu=$(for i in $(seq "$runs"); do field "$work/q-warm$i.out" cpu_s; done | median)

snapshot "$data" >"$work/data.before"
strace -f -y -qq -e trace="$traced_calls" -o "$work/q-warm.trace" "${pass[@]}" >"$work/q-traced.out"
snapshot "$data" >"$work/data.after"
trace_summary "$work/q-warm.trace" >"$work/q-warm.summary"
if cmp -s "$work/data.before" "$work/data.after"; then data_same=unchanged; else data_same=CHANGED; fi
echo "warm pass under strace ($(counts "$work/q-traced.out")):"
echo "  save files opened:                    $(field "$work/q-warm.summary" save_files_opened)   (must be 0)"
echo "  other card files opened:              $(field "$work/q-warm.summary" other_card_files_opened)"
echo "  read calls on card files:             $(field "$work/q-warm.summary" card_read_calls) ($(field "$work/q-warm.summary" card_bytes_read) bytes)"
echo "  bytes written into the data folder:   $(field "$work/q-warm.summary" data_bytes_written)   (must be 0)"
echo "  renames/removals/mkdirs in data:      $(field "$work/q-warm.summary" data_renames_removes_mkdirs)"
echo "  data folder (names, sizes, times, digests) before/after: $data_same"

# --- rclone bisync between the same card and a store -------------------------------
echo
rclone_version=$(rclone version 2>/dev/null | head -n 1)
if [[ "$rclone_store" == serve ]]; then
  # The saves as the store holds them, served by rclone's own WebDAV server.
  cp -rL "$view" "$work/served"
  rclone serve webdav "$work/served" --addr 127.0.0.1:0 --baseurl /saves --etag-hash sha256 \
    --user quorvane --pass "$key" --config /dev/null >"$work/serve.out" 2>&1 &
  pids+=($!)
  served_at=
  for _ in $(seq 100); do
    served_at=$(grep -oE 'http://127\.0\.0\.1:[0-9]+' "$work/serve.out" | head -n 1 || true)
    [[ -n "$served_at" ]] && break
    sleep 0.1
  done
  [[ -n "$served_at" ]] || { echo "rclone serve webdav did not start:"; cat "$work/serve.out"; exit 1; }
  store_url="$served_at/saves"
  store_name="rclone serve webdav over a copy of the saves (BENCH_RCLONE_STORE=serve), NOT the local service"
else
  store_url="$url/saves"
  store_name="the same quorvane-devservice store"
fi
echo "== $rclone_version bisync: card saves (by system name) <-> $store_name"
echo "   path1 $view: one symbolic link per system to the card's saves_RA/Roms/<ROM folder> (followed with --copy-links)"
echo "   path2 webdav $store_url, vendor owncloud (with vendor other, bisync refuses: no modification times)"
touch "$work/rclone.conf"
export RCLONE_CONFIG="$work/rclone.conf"
export RCLONE_CONFIG_QSTORE_TYPE=webdav RCLONE_CONFIG_QSTORE_URL="$store_url" RCLONE_CONFIG_QSTORE_VENDOR=owncloud
export RCLONE_CONFIG_QSTORE_USER=quorvane
RCLONE_CONFIG_QSTORE_PASS=$(rclone obscure "$key")
export RCLONE_CONFIG_QSTORE_PASS
bisync=(rclone bisync "$view" qstore: --copy-links --workdir "$work/bisync" -v)

if ! timed "$work/r-resync.time" "${bisync[@]}" --resync --size-only >"$work/r-resync.log" 2>&1; then
  echo "rclone bisync --resync FAILED; its last lines:"
  tail -n 15 "$work/r-resync.log" | sed 's/^/  /'
  echo "(rerun with BENCH_RCLONE_STORE=serve to compare against rclone's own WebDAV server)"
  exit 1
fi
printf '%-12s process %6.2f s wall %6.2f s CPU | %s\n' "resync" "$(time_wall "$work/r-resync.time")" \
  "$(time_cpu "$work/r-resync.time")" "files copied $(grep -c ': Copied' "$work/r-resync.log" || true), $(grep -oE 'Checks: +[0-9]+' "$work/r-resync.log" | tr -s ' ' | tail -n 1)"
for i in $(seq "$runs"); do
  if ! timed "$work/r-warm$i.time" "${bisync[@]}" >"$work/r-warm$i.log" 2>&1; then
    echo "rclone bisync warm run $i FAILED; its last lines:"
    tail -n 15 "$work/r-warm$i.log" | sed 's/^/  /'
    exit 1
  fi
  outcome=$(grep -oE 'No changes found|Bisync successful|Path[12] +[0-9]+ changes:.*' "$work/r-warm$i.log" | paste -sd ',' -)
  printf '%-12s process %6.2f s wall %6.2f s CPU | %s\n' "warm $i" "$(time_wall "$work/r-warm$i.time")" \
    "$(time_cpu "$work/r-warm$i.time")" "$outcome"
done
r_wall=$(for i in $(seq "$runs"); do time_wall "$work/r-warm$i.time"; done | median)
r_cpu=$(for i in $(seq "$runs"); do time_cpu "$work/r-warm$i.time"; done | median)
strace -f -y -qq -e trace="$traced_calls" -o "$work/r-warm.trace" "${bisync[@]}" >"$work/r-traced.log" 2>&1
trace_summary "$work/r-warm.trace" >"$work/r-warm.summary"
echo "warm run under strace: save files opened $(field "$work/r-warm.summary" save_files_opened)," \
  "read calls on card files $(field "$work/r-warm.summary" card_read_calls) ($(field "$work/r-warm.summary" card_bytes_read) bytes)"

# --- side by side ------------------------------------------------------------------
echo
echo "== warm run, nothing changed: median of $runs, whole process (start-up included)"
printf '%-24s %10s %14s %18s\n' "" "wall s" "CPU s (u+s)" "save files opened"
printf '%-24s %10s %14s %18s\n' "quorvane pass" "$q_wall" "$q_cpu" "$(field "$work/q-warm.summary" save_files_opened)"
printf '%-24s %10s %14s %18s\n' "rclone bisync" "$r_wall" "$r_cpu" "$(field "$work/r-warm.summary" save_files_opened)"
printf '%-24s %10s %14s\n' "ratio rclone / quorvane" "$(ratio "$r_wall" "$q_wall")" "$(ratio "$r_cpu" "$q_cpu")"
echo "(quorvane's pass alone, in-process, median: $q_pass_wall s wall, $q_pass_cpu s CPU)"
