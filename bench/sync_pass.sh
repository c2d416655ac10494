#!/usr/bin/env bash
# bench/sync_pass.sh: what a sync pass and an idle daemon cost, every figure beside its
# goal, all measured in this one run over a card of 5,000 saves in the 37 systems:
#
#   1. the idle daemon's CPU per 5-second turn, read from /proc over a minute of the
#      real `quorvane daemon` after its first pass, with change notification and with
#      it refused (a preloaded shim), with its memory and the bytes it wrote;
#   2. that daemon's resident memory and heap (the executable in BENCH_DAEMON);
#   3. the warm pass's client CPU against `rclone serve webdav --etag-hash sha256`,
#      beside `rclone bisync` on the same card and store and beside the floor;
#   4. the warm pass's wall time against the local service beside the floor: the same
#      listings fetched with curl, 4 at a time, while `find` stats every save;
#   5. the warm pass's wall time against `rclone serve webdav`, beside `rclone bisync`;
#   6. the cold pass's client CPU per GB uploaded.
# Passes are timed both in the harness (quorvane-pass-bench, one engine pass per
# process) and as the shipped `quorvane sync`: the x86_64 release flavour, static as
# scripts/release.sh builds it, made in BENCH_RELEASE_BUILD_DIR (build/bench-release).
# Then the peak memory of the passes that
# hold the most bytes (bench/pass_memory.sh).
#
# Settings (environment):
#   BENCH_SAVES (5000), BENCH_RUNS (5: warm runs of each tool; medians are compared),
#   BENCH_WALL_RUNS (21: the warm runs against the local service, a few hundredths of
#     a second each, whose wall times the machine's other work moves most),
#   BENCH_BUILD_DIR (build/bench), BENCH_BUILD_TYPE (RelWithDebInfo),
#   BENCH_DAEMON (the executable whose idle daemon is measured; by default the shipped
#     one; the daemon with notification refused is always the development build's,
#     which takes the preloaded shim),
#   BENCH_IDLE_TURNS (12: the idle window is this many 5-second turns),
#   BENCH_CALLGRIND=0 skips the instruction counts, BENCH_COMPARE_SYNC (another
#     `quorvane` executable whose warm sync's instructions are counted beside), BENCH_MEMORY=0 skips
#   bench/pass_memory.sh, BENCH_KEEP=1 keeps the work folder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
saves=${BENCH_SAVES:-5000}
runs=${BENCH_RUNS:-5}
wall_runs=${BENCH_WALL_RUNS:-21}
release_build=${BENCH_RELEASE_BUILD_DIR:-$root/build/bench-release}
idle_turns=${BENCH_IDLE_TURNS:-12}
callgrind=${BENCH_CALLGRIND:-1}

# --- tools and builds --------------------------------------------------------------
extra=(strace)
[[ "$callgrind" == 1 ]] && extra+=(valgrind)
"$root/scripts/setup.sh" "${extra[@]}"

bench_build quorvane quorvane-server quorvane-pass-bench quorvane_no_inotify
configured=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
configured=${configured:-RelWithDebInfo}
bench="$build/quorvane-pass-bench"
server="$build/quorvane-server"
dev_quorvane="$build/quorvane"
no_inotify=$(find "$build" -name 'libquorvane_no_inotify.so' -print -quit)
[[ -n "$no_inotify" ]] || { echo "the no-inotify shim was not built" >&2; exit 1; }

# The shipped `quorvane`: the x86_64 release flavour as scripts/release.sh builds it,
# from the release's static archives (libcurl built from Debian's sources,
# cached under build/third-party).
# shellcheck source=../scripts/cross_env.sh
(source "$root/scripts/cross_env.sh" && prepare_amd64_static)
amd64_static="$root/build/third-party/static-amd64"
if ! grep -qx 'QUORVANE_STATIC:BOOL=ON' "$release_build/CMakeCache.txt" 2>/dev/null; then rm -rf "$release_build"; fi
if [[ ! -f "$release_build/build.ninja" ]]; then
  cmake -S "$root" -B "$release_build" -G Ninja -DQUORVANE_RELEASE=ON -DQUORVANE_STATIC=ON -DQUORVANE_TESTS=OFF \
    -DCMAKE_PREFIX_PATH="$amd64_static" >/dev/null
fi
ninja -C "$release_build" -j2 quorvane >/dev/null
quorvane="$release_build/quorvane"
shipped_what="$quorvane: the x86_64 release flavour as scripts/release.sh builds it (static libcurl, OpenSSL, expat and C++ runtime; the project's default build type; not stripped, without the built-in CA bundle)"

if [[ -n "${BENCH_DAEMON:-}" ]]; then
  daemon_exe=$(realpath "$BENCH_DAEMON")
  daemon_what="BENCH_DAEMON=$daemon_exe"
else
  daemon_exe=$quorvane
  daemon_what="the shipped quorvane"
fi
[[ -x "$daemon_exe" ]] || { echo "no executable at $daemon_exe" >&2; exit 1; }

# --- work folder, cleanup ----------------------------------------------------------
bench_work bench

# --- helpers -----------------------------------------------------------------------
# median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# calc EXPR with awk, variables given as NAME=VALUE before it.
calc() {
  local args=()
  while (($# > 1)); do
    args+=(-v "$1")
    shift
  done
  awk "${args[@]}" "BEGIN { printf $1 }"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else printf "n/a" }'; }
# timed OUT CMD...: runs CMD, its standard output the caller's and its errors into
# OUT.err, and writes "wall user sys" in seconds (bash's clock, to the millisecond;
# user and sys of every process it waited for) into OUT.
timed() {
  local out=$1
  shift
  local TIMEFORMAT='%3R %3U %3S'
  { time "$@" 2>"$out.err"; } 2>"$out"
}
t_wall() { awk '{ print $1 }' "$1"; }
t_cpu() { awk '{ printf "%.3f\n", $2 + $3 }' "$1"; }
# medians over the runs: med_KIND PATTERN [COUNT], the pattern with %d for the run
# number, COUNT runs ($runs when not given); med_field PATTERN NAME [COUNT].
med_wall() { for i in $(seq "${2:-$runs}"); do t_wall "$(printf "$1" "$i")"; done | median; }
med_cpu() { for i in $(seq "${2:-$runs}"); do t_cpu "$(printf "$1" "$i")"; done | median; }
med_field() { for i in $(seq "${3:-$runs}"); do field "$(printf "$1" "$i")" "$2"; done | median; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# link_data DIR URL KEY: a data folder linked to URL with KEY, as the app leaves it.
link_data() {
  mkdir -p "$1"
  (umask 077 && printf '{"server": "%s", "token": "%s", "deviceName": "Bench handheld"}\n' "$2" "$3" >"$1/config.json")
}
# sync_cmd DATA URL: `quorvane sync` as the device runs it, for this card.
sync_cmd() {
  QUORVANE_DATA="$1" QUORVANE_SERVER="$2" QUORVANE_FIRMWARE=anbernic QUORVANE_CARDS="$card" "$quorvane" sync
}
# counts of a harness output, or of `quorvane sync`'s line.
counts() { echo "saves $(field "$1" saves), up $(field "$1" uploaded), down $(field "$1" downloaded), conflicts $(field "$1" conflicts), errors $(field "$1" errors)"; }
# must_be_quiet OUT: a warm pass must have moved nothing.
quiet_harness() { [[ "$(field "$1" uploaded)/$(field "$1" downloaded)/$(field "$1" errors)" == 0/0/0 ]] || die "a warm pass did something: $(counts "$1")"; }
quiet_sync() { grep -q "^$saves saves, 0 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors$" "$1" || die "a warm quorvane sync did something: $(cat "$1")"; }


# trace_summary TRACE: from an `strace -f -y` log, the regular files of the card that
# were opened (folders, which some programs open without O_DIRECTORY, are told apart
# afterwards by what they are on disk), the read calls on card files, and the bytes
# written and the files renamed, removed or made in the data folder DATA.
trace_summary() {
  local trace=$1 data=$2
  rm -f "$trace.opened"
  awk -v card="$card/" -v data="$data/" -v list="$trace.opened" '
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
    (call == "connect") { connects++ }
    END {
      printf "card_read_calls %d\ncard_bytes_read %d\n", cardReads, cardReadBytes
      printf "data_write_calls %d\ndata_bytes_written %d\ndata_renames_removes_mkdirs %d\n", dataWrites, dataBytes, dataChanges
      printf "connects %d\n", connects
    }' "$trace"
  local saves_opened=0 others_opened=0 path
  if [[ -f "$trace.opened" ]]; then
    while IFS= read -r path; do
      [[ -f "$path" ]] || continue
      if [[ "$path" == "$card/saves_RA/"* ]]; then ((++saves_opened)); else ((++others_opened)); fi
    done <"$trace.opened"
  fi
  printf 'save_files_opened %d\nother_card_files_opened %d\n' "$saves_opened" "$others_opened"
}
traced_calls=openat,open,read,pread64,readv,preadv,write,pwrite64,writev,pwritev,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,truncate,ftruncate,connect
snapshot() { (cd "$1" && find . -printf '%p %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort); }

# floor CFG KEY: the least a warm pass must do: the listings of CFG (a curl config, one
# PROPFIND per system folder) fetched by one curl process 4 at a time over reused
# connections, while `find` stats every file below the saves folders.
floor() {
  curl -sS --fail --parallel --parallel-max 4 --parallel-immediate -u "quorvane:$2" -X PROPFIND -H 'Depth: 1' -K "$1" &
  local c=$!
  find "$card/saves_RA/Roms" -printf '%s %T@\n' >/dev/null
  wait "$c"
}
# floor_config BASE OUT: the curl config listing every system folder under BASE/saves.
floor_config() {
  local s
  for s in $(ls "$view"); do printf 'url = "%s/saves/%s/"\noutput = "/dev/null"\n' "$1" "$s"; done >"$2"
}

# --- the card and the local service ------------------------------------------------
card="$work/card"
view="$work/by-system"
echo "== quorvane: the frugal figures, one run"
echo "build: $build (CMAKE_BUILD_TYPE=$configured): harness $bench, service $server"
echo "shipped quorvane (every \`quorvane sync\` below): $shipped_what"
echo "idle daemon measured: $daemon_what"
echo "machine: $(nproc) cores, $(uname -sr); load average at start $(load) (shared with other work: figures are medians of $runs runs, CPU time preferred to wall time)"
echo "rclone: $(rclone version 2>/dev/null | head -n 1); curl: $(curl --version | head -n 1 | cut -d' ' -f1-2)"
"$bench" make-card --card "$card" --saves "$saves" --by-system "$view" >"$work/card.out"
save_bytes=$(field "$work/card.out" save_bytes)
echo "card: $(field "$work/card.out" saves) saves in $(field "$work/card.out" systems) systems," \
  "$(calc b="$save_bytes" '"%.1f MiB", b / 1048576') of saves, sizes 8-512 KiB"
systems=$(ls "$view" | wc -l)

mkdir -p "$work/service"
"$server" --listen 127.0.0.1:0 --data "$work/service" >"$work/service.out" 2>"$work/service.out.log" &
pids+=($!)
wait_first_line "$work/service.out"
url=$(head -n 1 "$work/service.out")
key_h=$("$server" issue-key --data "$work/service" --account harness --device "Bench handheld")
key_s=$("$server" issue-key --data "$work/service" --account shipped --device "Bench handheld")
data_h="$work/data-harness"
data_s="$work/data-shipped"
mkdir -p "$data_h"
link_data "$data_s" "$url" "$key_s"
harness_local=("$bench" pass --card "$card" --data "$data_h" --server "$url" --key "$key_h")
echo "local service: quorvane-server at $url; the harness and \`quorvane sync\` each sync the card with an account of their own"

# --- 6. cold pass: everything uploaded ---------------------------------------------
echo
echo "== cold pass against the local service: all $saves saves uploaded"
timed "$work/cold-h.time" "${harness_local[@]}" >"$work/cold-h.out" || die "cold harness pass failed: $(cat "$work/cold-h.time.err")"
[[ "$(field "$work/cold-h.out" uploaded)" == "$saves" ]] || die "the cold pass did not upload everything: $(counts "$work/cold-h.out")"
printf '%-22s process %7.2f s wall %6.3f s CPU | pass %6.3f s CPU | %s\n' "harness" "$(t_wall "$work/cold-h.time")" \
  "$(t_cpu "$work/cold-h.time")" "$(field "$work/cold-h.out" cpu_s)" "$(counts "$work/cold-h.out")"
timed "$work/cold-s.time" sync_cmd "$data_s" "$url" >"$work/cold-s.out" || die "cold quorvane sync failed: $(cat "$work/cold-s.time.err")"
grep -q "^$saves saves, $saves uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors$" "$work/cold-s.out" ||
  die "the cold quorvane sync did not upload everything: $(cat "$work/cold-s.out")"
printf '%-22s process %7.2f s wall %6.3f s CPU | %s\n' "quorvane sync" "$(t_wall "$work/cold-s.time")" \
  "$(t_cpu "$work/cold-s.time")" "$(cat "$work/cold-s.out")"
# OpenSSL's digest, as the client's (coreutils' sha256sum here is several times slower).
timed "$work/sha.time" find "$card/saves_RA/Roms" -type f -exec openssl dgst -sha256 {} + >/dev/null
printf '%-22s process %7.2f s wall %6.3f s CPU | the cost of hashing the same bytes\n' "openssl dgst -sha256" \
  "$(t_wall "$work/sha.time")" "$(t_cpu "$work/sha.time")"
gb=$(calc b="$save_bytes" '"%.4f", b / 1e9')
cold_h_gb=$(calc c="$(t_cpu "$work/cold-h.time")" g="$gb" '"%.2f", c / g')
cold_s_gb=$(calc c="$(t_cpu "$work/cold-s.time")" g="$gb" '"%.2f", c / g')
sha_gb=$(calc c="$(t_cpu "$work/sha.time")" g="$gb" '"%.2f", c / g')
echo "per GB uploaded ($gb GB = 10^9 bytes): harness $cold_h_gb s, quorvane sync $cold_s_gb s, hashing alone $sha_gb s (load $(load))"

# --- 4. warm passes against the local service, and the floor ------------------------
echo
echo "== warm passes against the local service, nothing changed ($systems listings)"
# One unmeasured pass each first, so that every measured one starts from the state a
# warm pass leaves.
"${harness_local[@]}" >"$work/settle-h.out"
sync_cmd "$data_s" "$url" >"$work/settle-s.out" 2>/dev/null
floor_config "$url" "$work/floor-local.curl"
for i in $(seq "$wall_runs"); do
  timed "$work/lw-h$i.time" "${harness_local[@]}" >"$work/lw-h$i.out" || die "warm pass failed: $(cat "$work/lw-h$i.time.err")"
  quiet_harness "$work/lw-h$i.out"
  timed "$work/lw-s$i.time" sync_cmd "$data_s" "$url" >"$work/lw-s$i.out" || die "quorvane sync failed: $(cat "$work/lw-s$i.time.err")"
  quiet_sync "$work/lw-s$i.out"
  timed "$work/lw-f$i.time" floor "$work/floor-local.curl" "$key_h" || die "the floor failed: $(cat "$work/lw-f$i.time.err")"
  printf 'run %d   harness %6.3f s wall %6.3f s CPU (pass alone %6.3f wall %6.3f CPU) | quorvane sync %6.3f s wall %6.3f s CPU | floor %6.3f s wall %6.3f s CPU\n' \
    "$i" "$(t_wall "$work/lw-h$i.time")" "$(t_cpu "$work/lw-h$i.time")" "$(field "$work/lw-h$i.out" wall_s)" \
    "$(field "$work/lw-h$i.out" cpu_s)" "$(t_wall "$work/lw-s$i.time")" "$(t_cpu "$work/lw-s$i.time")" \
    "$(t_wall "$work/lw-f$i.time")" "$(t_cpu "$work/lw-f$i.time")"
done
lw_h_wall=$(med_wall "$work/lw-h%d.time" "$wall_runs"); lw_h_cpu=$(med_cpu "$work/lw-h%d.time" "$wall_runs")
lw_s_wall=$(med_wall "$work/lw-s%d.time" "$wall_runs"); lw_s_cpu=$(med_cpu "$work/lw-s%d.time" "$wall_runs")
lw_f_wall=$(med_wall "$work/lw-f%d.time" "$wall_runs"); lw_f_cpu=$(med_cpu "$work/lw-f%d.time" "$wall_runs")
lw_pass_wall=$(med_field "$work/lw-h%d.out" wall_s "$wall_runs"); lw_pass_cpu=$(med_field "$work/lw-h%d.out" cpu_s "$wall_runs")
echo "medians of $wall_runs: harness $lw_h_wall s wall $lw_h_cpu s CPU | quorvane sync $lw_s_wall s wall $lw_s_cpu s CPU | floor $lw_f_wall s wall $lw_f_cpu s CPU (load $(load))"

snapshot "$data_h" >"$work/data.before"
strace -f -y -qq -e trace="$traced_calls" -o "$work/lw.trace" "${harness_local[@]}" >"$work/lw-traced.out"
snapshot "$data_h" >"$work/data.after"
trace_summary "$work/lw.trace" "$data_h" >"$work/lw.summary"
if cmp -s "$work/data.before" "$work/data.after"; then data_same=unchanged; else data_same=CHANGED; fi
echo "a harness warm pass under strace ($(counts "$work/lw-traced.out")):"
echo "  save files opened $(field "$work/lw.summary" save_files_opened) (must be 0), read calls on card files $(field "$work/lw.summary" card_read_calls)," \
  "bytes written into the data folder $(field "$work/lw.summary" data_bytes_written) (must be 0), data folder before/after: $data_same," \
  "connections opened $(field "$work/lw.summary" connects) for $systems listings"

# --- 3 and 5: against rclone serve webdav, beside rclone bisync ---------------------
echo
cp -rL "$view" "$work/served"
rclone serve webdav "$work/served" --addr 127.0.0.1:0 --baseurl /saves --etag-hash sha256 \
  --user quorvane --pass "$key_h" --config /dev/null >"$work/serve.out" 2>&1 &
pids+=($!)
served_at=
for _ in $(seq 200); do
  served_at=$(grep -oE 'http://127\.0\.0\.1:[0-9]+' "$work/serve.out" | head -n 1 || true)
  [[ -n "$served_at" ]] && break
  sleep 0.1
done
[[ -n "$served_at" ]] || die "rclone serve webdav did not start: $(cat "$work/serve.out")"
echo "== warm passes against rclone serve webdav --etag-hash sha256 at $served_at/saves (a copy of the saves; it hashes every file it lists)"
data_hr="$work/data-harness-rclone"
data_sr="$work/data-shipped-rclone"
mkdir -p "$data_hr"
link_data "$data_sr" "$served_at" "$key_h"
harness_rclone=("$bench" pass --card "$card" --data "$data_hr" --server "$served_at" --key "$key_h")
# The first passes find every save already there: they hash the card and record it.
timed "$work/rfirst-h.time" "${harness_rclone[@]}" >"$work/rfirst-h.out" || die "first pass against rclone failed: $(cat "$work/rfirst-h.time.err")"
quiet_harness "$work/rfirst-h.out"
sync_cmd "$data_sr" "$served_at" >"$work/rfirst-s.out" 2>/dev/null
quiet_sync "$work/rfirst-s.out"
printf 'first pass (hashes the card, nothing to send): harness %.2f s wall %.3f s CPU\n' "$(t_wall "$work/rfirst-h.time")" "$(t_cpu "$work/rfirst-h.time")"
# One unmeasured warm pass each, as against the local service: the measured ones start
# from the state a warm pass leaves.
"${harness_rclone[@]}" >"$work/rsettle-h.out"
sync_cmd "$data_sr" "$served_at" >"$work/rsettle-s.out" 2>/dev/null

touch "$work/rclone.conf"
export RCLONE_CONFIG="$work/rclone.conf"
export RCLONE_CONFIG_QSTORE_TYPE=webdav RCLONE_CONFIG_QSTORE_URL="$served_at/saves" RCLONE_CONFIG_QSTORE_VENDOR=owncloud
export RCLONE_CONFIG_QSTORE_USER=quorvane
RCLONE_CONFIG_QSTORE_PASS=$(rclone obscure "$key_h")
export RCLONE_CONFIG_QSTORE_PASS
bisync=(rclone bisync "$view" qstore: --copy-links --workdir "$work/bisync" -v)
# path1: one symbolic link per system to the card's saves_RA/Roms/<ROM folder>, followed
# with --copy-links; path2 with vendor owncloud (with vendor other, bisync refuses: no
# modification times).
# (timed keeps a command's errors, where rclone logs, in TIMEFILE.err.)
timed "$work/r-resync.time" "${bisync[@]}" --resync --size-only >/dev/null ||
  die "rclone bisync --resync failed: $(tail -n 15 "$work/r-resync.time.err")"
printf 'rclone bisync --resync: %.2f s wall %.3f s CPU\n' "$(t_wall "$work/r-resync.time")" "$(t_cpu "$work/r-resync.time")"

floor_config "$served_at" "$work/floor-rclone.curl"
for i in $(seq "$runs"); do
  timed "$work/rw-h$i.time" "${harness_rclone[@]}" >"$work/rw-h$i.out" || die "warm pass failed: $(cat "$work/rw-h$i.time.err")"
  quiet_harness "$work/rw-h$i.out"
  timed "$work/rw-s$i.time" sync_cmd "$data_sr" "$served_at" >"$work/rw-s$i.out" || die "quorvane sync failed: $(cat "$work/rw-s$i.time.err")"
  quiet_sync "$work/rw-s$i.out"
  timed "$work/rw-f$i.time" floor "$work/floor-rclone.curl" "$key_h" || die "the floor failed: $(cat "$work/rw-f$i.time.err")"
  timed "$work/rw-b$i.time" "${bisync[@]}" >/dev/null ||
    die "rclone bisync warm run $i failed: $(tail -n 15 "$work/rw-b$i.time.err")"
  grep -q 'No changes found' "$work/rw-b$i.time.err" || die "rclone bisync found changes: $(tail -n 15 "$work/rw-b$i.time.err")"
  printf 'run %d   harness %6.2f s wall %6.3f s CPU | quorvane sync %6.2f s wall %6.3f s CPU | floor %6.2f s wall %6.3f s CPU | rclone bisync %6.2f s wall %6.3f s CPU\n' \
    "$i" "$(t_wall "$work/rw-h$i.time")" "$(t_cpu "$work/rw-h$i.time")" "$(t_wall "$work/rw-s$i.time")" \
    "$(t_cpu "$work/rw-s$i.time")" "$(t_wall "$work/rw-f$i.time")" "$(t_cpu "$work/rw-f$i.time")" \
    "$(t_wall "$work/rw-b$i.time")" "$(t_cpu "$work/rw-b$i.time")"
done
rw_h_wall=$(med_wall "$work/rw-h%d.time"); rw_h_cpu=$(med_cpu "$work/rw-h%d.time")
rw_s_wall=$(med_wall "$work/rw-s%d.time"); rw_s_cpu=$(med_cpu "$work/rw-s%d.time")
rw_f_wall=$(med_wall "$work/rw-f%d.time"); rw_f_cpu=$(med_cpu "$work/rw-f%d.time")
rw_b_wall=$(med_wall "$work/rw-b%d.time"); rw_b_cpu=$(med_cpu "$work/rw-b%d.time")
echo "medians: harness $rw_h_wall s wall $rw_h_cpu s CPU | quorvane sync $rw_s_wall s wall $rw_s_cpu s CPU |" \
  "floor $rw_f_wall s wall $rw_f_cpu s CPU | rclone bisync $rw_b_wall s wall $rw_b_cpu s CPU (load $(load))"
strace -f -y -qq -e trace="$traced_calls" -o "$work/rb.trace" "${bisync[@]}" >"$work/rb-traced.log" 2>&1
trace_summary "$work/rb.trace" "$work/bisync" >"$work/rb.summary"
echo "a warm rclone bisync under strace: save files opened $(field "$work/rb.summary" save_files_opened)," \
  "bytes read from card files $(field "$work/rb.summary" card_bytes_read) (it hashes every local file on each run)"

# --- instruction counts ------------------------------------------------------------
# callgrind_ir OUT ARGS...: the user-space instructions callgrind counted.
callgrind_ir() {
  local out=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >"$out.out" 2>"$out.err" || die "callgrind failed: $(tail -n 5 "$out.err")"
  awk '$1 == "summary:" { print $2; exit }' "$out"
}
if [[ "$callgrind" == 1 ]]; then
  echo
  echo "== user-space instructions (callgrind; the kernel's share, stat and network calls, is not counted)"
  fp_ir=$(callgrind_ir "$work/cg.fp" --collect-atstart=no "--toggle-collect=quorvane::firmware::Fingerprint(*" \
    "$bench" idle --card "$card" --turns 9)
  watch_ir=$(callgrind_ir "$work/cg.watch" --collect-atstart=no "--toggle-collect=quorvane::TreeWatch::changed()" \
    "$bench" idle --card "$card" --turns 10)
  pass_ir=$(callgrind_ir "$work/cg.pass" "${harness_local[@]}")
  quiet_harness "$work/cg.pass.out"
  echo "a fingerprint: $(calc i="$fp_ir" '"%.0f", i / 10') | a watch check: $(calc i="$watch_ir" '"%.0f", i / 10') |" \
    "a warm harness pass against the local service, whole process: $pass_ir"
  # The shipped `quorvane sync`, and another build of it on the same card
  # (BENCH_COMPARE_SYNC, say an earlier commit's release build), side by side. Each
  # gets a copy of the data folder and one run outside valgrind first: a release build
  # hashes its own executable once for the version it logs, and keeps that in the data
  # folder for its file only.
  for exe in "$quorvane" ${BENCH_COMPARE_SYNC:+"$(realpath "$BENCH_COMPARE_SYNC")"}; do
    data_cg=$(mktemp -d "$work/data-cg.XXXXXX")
    cp -a "$data_s/." "$data_cg/"
    sync_cmd_with() { QUORVANE_DATA="$data_cg" QUORVANE_SERVER="$url" QUORVANE_FIRMWARE=anbernic QUORVANE_CARDS="$card" "$@"; }
    sync_cmd_with "$exe" sync >"$work/cg.sync.first" 2>&1 || die "quorvane sync ($exe) failed: $(cat "$work/cg.sync.first")"
    sync_cmd_with callgrind_ir "$work/cg.sync" "$exe" sync >"$work/cg.sync.ir"
    quiet_sync "$work/cg.sync.out"
    echo "a warm quorvane sync against the local service, whole process ($exe): $(cat "$work/cg.sync.ir")"
    sync_ir=${sync_ir:-$(cat "$work/cg.sync.ir")}  # the shipped one's, for the table
  done
fi

# --- 1 and 2: the idle daemon -------------------------------------------------------
# proc_cpu PID: CPU time of every thread of PID in nanoseconds (schedstat), and
# utime+stime in clock ticks (/proc/PID/stat, whole process, ended threads included)
# with cutime+cstime, the children it waited for: the daemon runs each pass in a child.
proc_cpu() {
  local ns=0 t v
  for t in /proc/"$1"/task/*/schedstat; do
    read -r v _ <"$t" && ns=$((ns + v))
  done
  local ticks
  ticks=$(sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 + $14 + $15 }')
  echo "$ns $ticks"
}
io_field() { awk -v n="$2:" '$1 == n { print $2 }' "/proc/$1/io"; }
status_kib() { awk -v n="$2:" '$1 == n { print $2 }' "/proc/$1/status"; }
# smaps_split PID: resident KiB by kind of mapping.
smaps_split() {
  awk -v exe="$(readlink "/proc/$1/exe")" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = ""; for (i = 6; i <= NF; i++) name = name (i > 6 ? " " : "") $i
      kind = name == "[heap]" ? "heap" : name == "" ? "anon" : name == "[stack]" ? "stack" : name == exe ? "exe" : substr(name, 1, 1) == "/" ? "libs" : "other"
      next }
    $1 == "Rss:" { rss[kind] += $2 }
    END { printf "heap_kib %d\nanon_kib %d\nstack_kib %d\nexe_kib %d\nlibs_kib %d\nother_kib %d\n", rss["heap"], rss["anon"], rss["stack"], rss["exe"], rss["libs"], rss["other"] }
  ' "/proc/$1/smaps"
}
# smaps_files PID: the files whose mappings are most resident, "name KiB" by size.
smaps_files() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 && substr($6, 1, 1) == "/") ? $6 : ""; next }
    $1 == "Rss:" && name != "" { rss[name] += $2 }
    END { for (n in rss) printf "%d %s\n", rss[n], n }
  ' "/proc/$1/smaps" | sort -rn | head -n 8 | awk '{ n = $2; sub(/.*\//, "", n); printf "%s %.1f, ", n, $1 / 1024 }' | sed 's/, $//'
}
# asleep PID: the daemon sleeps between turns: one thread, in a sleep system call
# (nanosleep 35 or clock_nanosleep 230 on x86_64, 101/115 on arm64).
asleep() {
  local n
  n=$(ls "/proc/$1/task" | wc -l)
  [[ "$n" == 1 ]] || return 1
  case "$(cut -d' ' -f1 "/proc/$1/syscall")" in
    35 | 230 | 101 | 115) return 0 ;;
  esac
  return 1
}
wait_asleep() {
  for _ in $(seq 600); do
    asleep "$1" && return 0
    kill -0 "$1" 2>/dev/null || die "the daemon ended: $(cat "$2")"
    sleep 0.05
  done
  die "the daemon did not go to sleep"
}

# idle_daemon NAME EXE [PRELOAD]: starts `EXE daemon` with its own data folder (the
# shipped pass's state) and a new save on the card, waits until its first pass has
# sent that save and it sleeps, then reads /proc over BENCH_IDLE_TURNS turns. Writes
# "name value" lines into $work/idle-NAME.out.
idle_daemon() {
  local name=$1 exe=$2 preload=${3:-}
  local dir="$work/idle-$name"
  link_data "$dir" "$url" "$key_s"
  cp "$data_s/state.json" "$dir/"
  local probe="Idle probe $name.srm"
  head -c 8192 /dev/urandom >"$card/saves_RA/Roms/GBA/$probe"
  touch -d '-1 minute' "$card/saves_RA/Roms/GBA/$probe"
  env QUORVANE_DATA="$dir" QUORVANE_SERVER="$url" QUORVANE_FIRMWARE=anbernic QUORVANE_CARDS="$card" \
    ${preload:+LD_PRELOAD="$preload"} "$exe" daemon >/dev/null 2>"$dir/stderr" &
  local pid=$!
  pids+=($pid)
  local passed=
  for _ in $(seq 1200); do
    if grep -qF "up [gba/$probe]" "$dir/quorvane.log" 2>/dev/null; then passed=1; break; fi
    kill -0 "$pid" 2>/dev/null || die "the daemon ended: $(cat "$dir/stderr")"
    sleep 0.1
  done
  [[ -n "$passed" ]] || die "the daemon's first pass did not send the new save: $(cat "$dir/quorvane.log")"
  wait_asleep "$pid" "$dir/stderr"
  local log_before io_w0 io_wb0 io_r0 cpu0 cpu1 t0 t1
  log_before=$(wc -l <"$dir/quorvane.log")
  io_w0=$(io_field "$pid" wchar); io_wb0=$(io_field "$pid" write_bytes); io_r0=$(io_field "$pid" rchar)
  cpu0=$(proc_cpu "$pid"); t0=$(date +%s.%N)
  # The window: the turns plus half a turn, so that exactly that many turns fall in it.
  sleep "$((idle_turns * 5)).5"
  wait_asleep "$pid" "$dir/stderr"
  cpu1=$(proc_cpu "$pid"); t1=$(date +%s.%N)
  {
    echo "seconds $(calc a="$t0" b="$t1" '"%.1f", b - a')"
    echo "turns $idle_turns"
    calc a="${cpu0% *}" b="${cpu1% *}" n="$idle_turns" '"cpu_ms_per_turn %.3f\n", (b - a) / 1e6 / n'
    calc a="${cpu0#* }" b="${cpu1#* }" n="$idle_turns" t="$(getconf CLK_TCK)" '"ticks_ms_per_turn %.2f\n", (b - a) * 1000 / t / n'
    echo "wchar $(( $(io_field "$pid" wchar) - io_w0 ))"
    echo "write_bytes $(( $(io_field "$pid" write_bytes) - io_wb0 ))"
    echo "rchar $(( $(io_field "$pid" rchar) - io_r0 ))"
    echo "log_lines $(( $(wc -l <"$dir/quorvane.log") - log_before ))"
    echo "vmrss_kib $(status_kib "$pid" VmRSS)"
    echo "vmhwm_kib $(status_kib "$pid" VmHWM)"
    echo "rssanon_kib $(status_kib "$pid" RssAnon)"
    echo "rssfile_kib $(status_kib "$pid" RssFile)"
    smaps_split "$pid"
    echo "files $(smaps_files "$pid")"
  } >"$work/idle-$name.out"
  stop "$pid"
  # The new save goes again, so that the card is as the passes above left it.
  rm -f "$card/saves_RA/Roms/GBA/$probe"
  grep -v "quorvane .* daemon$" "$dir/quorvane.log" | sed 's/^/    log: /' | cut -c1-200 >"$work/idle-$name.log"
}
mib() { calc k="$1" '"%.1f", k / 1024'; }
show_idle() {
  local f="$work/idle-$1.out"
  echo "$2: CPU per turn $(field "$f" cpu_ms_per_turn) ms (schedstat of the daemon; utime+stime with its passes' children: $(field "$f" ticks_ms_per_turn) ms at $(getconf CLK_TCK) ticks/s)" \
    "over $(field "$f" turns) turns in $(field "$f" seconds) s"
  echo "    VmRSS $(mib "$(field "$f" vmrss_kib)") MiB, VmHWM $(mib "$(field "$f" vmhwm_kib)") MiB (the daemon's own peak: passes run in children; their peaks are bench/pass_memory.sh's)," \
    "RssAnon $(mib "$(field "$f" rssanon_kib)") MiB, RssFile $(mib "$(field "$f" rssfile_kib)") MiB"
  echo "    resident by mapping: [heap] $(mib "$(field "$f" heap_kib)") MiB, other anonymous (malloc arenas, large blocks) $(mib "$(field "$f" anon_kib)") MiB," \
    "[stack] $(mib "$(field "$f" stack_kib)") MiB, the executable $(mib "$(field "$f" exe_kib)") MiB, libraries $(mib "$(field "$f" libs_kib)") MiB"
    echo "    most resident files (MiB): $(sed -n 's/^files //p' "$f")"
  echo "    written in the window: $(field "$f" wchar) bytes through write calls, $(field "$f" write_bytes) bytes to storage;" \
    "read $(field "$f" rchar) bytes; log lines $(field "$f" log_lines)"
  cat "$work/idle-$1.log"
}

echo
echo "== the idle daemon: $daemon_exe daemon against the local service, $idle_turns turns after its first pass"
idle_daemon notify "$daemon_exe"
show_idle notify "change notification"
# A static executable ignores LD_PRELOAD: notification is refused to the dynamic build.
idle_daemon fallback "$dev_quorvane" "$no_inotify"
grep -q "watching the saves: .*looking at every save at each turn instead" "$work/idle-fallback/quorvane.log" ||
  die "the shim did not make the daemon fall back: $(cat "$work/idle-fallback/quorvane.log")"
show_idle fallback "notification refused ($dev_quorvane, LD_PRELOAD $(basename "$no_inotify"))"
f_cpu="$(field "$work/idle-fallback.out" cpu_ms_per_turn) ms"
echo "(load $(load))"

"$bench" idle --card "$card" --turns 50 >"$work/idle-parts.out"
echo "in-process, median of 50 on the thread's CPU clock: a fingerprint $(field "$work/idle-parts.out" fingerprint_cpu_us) us" \
  "(min $(field "$work/idle-parts.out" fingerprint_cpu_min_us)), a watch check $(field "$work/idle-parts.out" watch_cpu_us) us" \
  "over $(field "$work/idle-parts.out" watch_folders) folders (setting the watch up: $(field "$work/idle-parts.out" watch_open_cpu_us) us)"

# --- the table ---------------------------------------------------------------------
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo MISSED; fi; }
n_cpu=$(field "$work/idle-notify.out" cpu_ms_per_turn)
n_rss=$(mib "$(field "$work/idle-notify.out" vmrss_kib)")
n_heap=$(mib "$(field "$work/idle-notify.out" heap_kib)")
n_malloc=$(mib "$(( $(field "$work/idle-notify.out" heap_kib) + $(field "$work/idle-notify.out" anon_kib) ))")
row() { printf '%-56s | %-30s | %-62s | %s\n' "$@"; }
echo
echo "== the figures beside their goals (medians of $runs runs, of $wall_runs for 4; machine shared and loaded, load average now $(load))"
row "figure" "goal" "measured" "verdict"
row "1. idle daemon CPU per 5-second turn, nothing changed" "< 1 ms" "$n_cpu ms (notification refused: $f_cpu)" "$(verdict "$n_cpu < 1")"
row "   idle daemon VmRSS / VmHWM / written per minute" "-" "$n_rss MiB / $(mib "$(field "$work/idle-notify.out" vmhwm_kib)") MiB / $(field "$work/idle-notify.out" wchar) bytes" "-"
row "2. idle daemon VmRSS ($(basename "$(dirname "$daemon_exe")")/$(basename "$daemon_exe"))" "<= 6 MiB in the release build" "$n_rss MiB" "$(verdict "$n_rss <= 6")"
row "   idle daemon heap ([heap] + malloc's anonymous maps)" "< 3 MiB" "$n_malloc MiB ([heap] alone $n_heap MiB)" "$(verdict "$n_malloc < 3")"
row "3. warm client CPU vs rclone serve: quorvane sync" ">= 10x less than bisync" "$rw_s_cpu s; bisync $rw_b_cpu s: $(ratio "$rw_b_cpu" "$rw_s_cpu") less" "$(verdict "$rw_s_cpu * 10 <= $rw_b_cpu")"
row "   the same, harness" ">= 10x less than bisync" "$rw_h_cpu s: $(ratio "$rw_b_cpu" "$rw_h_cpu") less" "$(verdict "$rw_h_cpu * 10 <= $rw_b_cpu")"
row "   ... against the floor (curl + find CPU)" "-" "sync $(ratio "$rw_s_cpu" "$rw_f_cpu"), harness $(ratio "$rw_h_cpu" "$rw_f_cpu") of $rw_f_cpu s" "-"
row "4. warm wall vs local service: quorvane sync" "- (every listing parsed)" "$lw_s_wall s: $(ratio "$lw_s_wall" "$lw_f_wall") of $lw_f_wall s" "-"
row "   the same, harness (process; pass alone)" "-" "$lw_h_wall s: $(ratio "$lw_h_wall" "$lw_f_wall"); pass alone $lw_pass_wall s" "-"
row "   (CPU: quorvane sync / harness / floor)" "-" "$lw_s_cpu s / $lw_h_cpu s / $lw_f_cpu s" "-"
row "5. warm wall vs rclone serve: quorvane sync" "faster than rclone bisync" "$rw_s_wall s; bisync $rw_b_wall s (floor $rw_f_wall s)" "$(verdict "$rw_s_wall < $rw_b_wall")"
row "   the same, harness" "faster than rclone bisync" "$rw_h_wall s" "$(verdict "$rw_h_wall < $rw_b_wall")"
row "   ... against the floor (the same listings by curl)" "<= 1.5x the floor" "sync $(ratio "$rw_s_wall" "$rw_f_wall") of $rw_f_wall s" "$(verdict "$rw_s_wall <= 1.5 * $rw_f_wall")"
row "6. cold pass client CPU per GB uploaded: quorvane sync" "<= 3.5 s/GB" "$cold_s_gb s/GB (hashing alone: $sha_gb s/GB)" "$(verdict "$cold_s_gb <= 3.5")"
row "   the same, harness" "<= 3.5 s/GB" "$cold_h_gb s/GB" "$(verdict "$cold_h_gb <= 3.5")"
if [[ -n "${sync_ir:-}" ]]; then
  row "7. warm quorvane sync, user-space instructions" "<= 450 M (callgrind)" "$(calc i="$sync_ir" '"%.0f M", i / 1e6')" "$(verdict "$sync_ir <= 450000000")"
fi

# --- peak memory of the passes that hold the most bytes -----------------------------
if [[ "${BENCH_MEMORY:-1}" == 1 ]]; then
  echo
  BENCH_BUILD_DIR="$build" BENCH_KEEP= "$root/bench/pass_memory.sh"
fi
