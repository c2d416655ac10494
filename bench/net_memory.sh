#!/usr/bin/env bash
# bench/net_memory.sh: the memory the service client needs for a large listing and for
# a large upload, against the local service on loopback.
#
# Prints, for a listing of BENCH_ENTRIES (100000) files in one folder and for an upload
# of a BENCH_SAVE_MIB (64) MiB save: the wall time and the process's peak resident
# memory before and after the operation (the difference is what it cost at its peak),
# then the whole run's maximum resident size as /usr/bin/time -v reports it.
#
# Settings (environment): BENCH_ENTRIES, BENCH_SAVE_MIB, BENCH_BUILD_DIR (build/bench),
# BENCH_BUILD_TYPE (RelWithDebInfo), BENCH_KEEP=1 keeps the work folder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
entries=${BENCH_ENTRIES:-100000}
save_mib=${BENCH_SAVE_MIB:-64}

"$root/scripts/setup.sh" time
bench_build quorvane-server quorvane-net-bench
bench="$build/quorvane-net-bench"
server="$build/quorvane-server"
bench_work net-bench

key=$("$server" issue-key --data "$work/service" --account bench --device "Bench handheld")
"$bench" make-listing --data "$work/service" --account bench --folder gba --entries "$entries"
start_and_wait "$work/service.out" "$server" --listen 127.0.0.1:0 --data "$work/service"
url=$(head -n 1 "$work/service.out")

echo "== listing of $entries entries"
/usr/bin/time -v -o "$work/list.time" "$bench" list --server "$url" --key "$key" --folder gba
grep "Maximum resident set size" "$work/list.time"
echo "== upload of a $save_mib MiB save"
/usr/bin/time -v -o "$work/upload.time" "$bench" upload --server "$url" --key "$key" --mib "$save_mib"
grep "Maximum resident set size" "$work/upload.time"
