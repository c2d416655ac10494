#!/usr/bin/env bash
# bench/pass_memory.sh: the peak memory of `quorvane sync` (VmHWM, the most resident
# memory the process ever had, as /usr/bin/time reports it) in the passes that hold the
# most bytes: uploading, downloading and keeping both copies of the largest save
# (64 MiB), listing a folder of 100,000 saves, and reading twelve listing answers padded
# to 60 MB each. The handheld has 1 GB shared with the emulator: a pass should stay
# within a small multiple of its largest save, and under 32 MiB whatever the answers
# weigh.
#
# Settings (environment): BENCH_SAVE_MIB (64), BENCH_LISTING (100000), BENCH_PADDED_MB
# (60), BENCH_BUILD_DIR (build/bench), BENCH_KEEP=1 keeps the work folder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
save_mib=${BENCH_SAVE_MIB:-64}
listing=${BENCH_LISTING:-100000}
padded_mb=${BENCH_PADDED_MB:-60}

"$root/scripts/setup.sh" time rclone iproute2 curl
bench_build quorvane quorvane-server
quorvane="$build/quorvane"
server="$build/quorvane-server"

bench_work memory

# device NAME KEY URL: a card with one game and a linked data folder for it.
device() {
  local dir="$work/$1"
  mkdir -p "$dir/card/Roms/GBA" "$dir/card/saves_RA/Roms/GBA" "$dir/data"
  echo game >"$dir/card/Roms/GBA/Big.gba"
  (umask 077 && printf '{"server": "%s", "token": "%s", "deviceName": "%s"}' "$3" "$2" "$1" >"$dir/data/config.json")
}

# peak NAME URL LABEL: one `quorvane sync` of device NAME; prints LABEL, its counts and
# its peak resident memory in MiB.
peak() {
  local dir="$work/$1"
  local counts
  counts=$(QUORVANE_DATA="$dir/data" QUORVANE_SERVER="$2" QUORVANE_FIRMWARE=anbernic QUORVANE_CARDS="$dir/card" \
    /usr/bin/time -f "%M" -o "$work/time" "$quorvane" sync 2>"$work/err") ||
    counts="the pass failed: $(grep -v '^Command exited' "$work/err" | tail -n 1)"
  local kib
  kib=$(tail -n 1 "$work/time")
  printf '%-44s %8.1f MiB   %s\n' "$3" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$counts"
}

big() { head -c "$((save_mib << 20))" /dev/urandom >"$1"; }

echo "== peak memory of a sync pass"
echo "build: $build"
echo "largest save: $save_mib MiB; listing: $listing entries"
echo

mkdir -p "$work/service"
start_and_wait "$work/service.out" "$server" --listen 127.0.0.1:0 --data "$work/service"
url=$(head -n 1 "$work/service.out")
key_a=$("$server" issue-key --data "$work/service" --account bench --device A)
key_b=$("$server" issue-key --data "$work/service" --account bench --device B)
device a "$key_a" "$url"
device b "$key_b" "$url"

peak a "$url" "nothing to do (baseline)"
big "$work/a/card/saves_RA/Roms/GBA/Big.srm"
peak a "$url" "upload of a $save_mib MiB save"
peak b "$url" "download of a $save_mib MiB save"
# Both change it; B's copy is older, so B keeps both: it holds both copies at once.
big "$work/a/card/saves_RA/Roms/GBA/Big.srm"
peak a "$url" "upload of a changed $save_mib MiB save"
big "$work/b/card/saves_RA/Roms/GBA/Big.srm"
touch -d '2026-01-01' "$work/b/card/saves_RA/Roms/GBA/Big.srm"
peak b "$url" "conflict keeping both $save_mib MiB copies"

# A folder of $listing saves on a store that is not the local service: rclone's WebDAV
# server over a folder of small files, none of which has a game on the device.
store="$work/store/gba"
mkdir -p "$store"
(cd "$store" && seq -f "save %06g.srm" 1 "$listing" | xargs -d '\n' touch)
port=$(comm -23 <(seq 20000 40000) <(ss -Htan | awk '{ print $4 }' | sed 's/.*://' | sort -u) | shuf -n 1)
rclone_url="http://127.0.0.1:$port"
rclone serve webdav "$work/store" --addr "127.0.0.1:$port" --baseurl /saves --user quorvane --pass "$key_a" \
  --etag-hash sha256 --config /dev/null >"$work/rclone.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  curl -sf -o /dev/null -u "quorvane:$key_a" -X PROPFIND -H 'Depth: 0' "$rclone_url/saves/" && break
  sleep 0.1
done
device c "$key_a" "$rclone_url"
peak c "$rclone_url" "listing of $listing saves"

# Twelve folders whose answers are padded to $padded_mb MB each, the same bytes each
# time: a pass reads each as it arrives and keeps only the one save it lists.
folders=(gba snes nes gb gbc genesis n64 psx tg16 sms gamegear neo-geo-pocket)
roms=(GBA SFC FC GB GBC MD N64 PS PCE SMS GG NGP)
port=$(comm -23 <(seq 20000 40000) <(ss -Htan | awk '{ print $4 }' | sed 's/.*://' | sort -u) | shuf -n 1)
start_and_wait "$work/padded.out" python3 "$(dirname "$0")/padded_store.py" "$port" "$((padded_mb * 1000000))" "${folders[@]}"
device d "$key_a" "http://127.0.0.1:$port"
for rom in "${roms[@]}"; do
  mkdir -p "$work/d/card/Roms/$rom"
  echo game >"$work/d/card/Roms/$rom/Game.rom"
done
peak d "http://127.0.0.1:$port" "12 listings padded to $padded_mb MB each"

echo
awk -v mib="$save_mib" 'BEGIN { printf "largest save %d MiB; the goal is a small multiple of it, and under 32 MiB for the padded listings\n", mib }'
