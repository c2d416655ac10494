#!/usr/bin/env bash
# The main job, end to end on this machine: a local Quorvane service on loopback, a
# sample card, a linked device, and two sync passes with changes on both sides.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/main"
"$root/scripts/build.sh" "$build" quorvane quorvane-devservice
quorvane="$build/quorvane"
devservice="$build/quorvane-devservice"

work=$(mktemp -d)
service_pid=
cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "starting the local service"
mkdir -p "$work/service"
"$devservice" --listen 127.0.0.1:0 --data "$work/service" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/service.out" ]] && break
  sleep 0.1
done
url=$(head -n 1 "$work/service.out")
echo "listening at $url"

step "a sample card: two games and their saves"
card="$work/card"
mkdir -p "$card/Roms/GBA/RPG" "$card/Roms/SFC" "$card/saves_RA/Roms/GBA/RPG" "$card/saves_RA/Roms/SFC"
echo "game" >"$card/Roms/GBA/RPG/Zelda.gba"
echo "game" >"$card/Roms/SFC/Mario.sfc"
echo "zelda: dungeon 1" >"$card/saves_RA/Roms/GBA/RPG/Zelda.srm"
echo "mario: world 1" >"$card/saves_RA/Roms/SFC/Mario.srm"
(cd "$card" && find . -type f | sort)

export QUORVANE_DATA="$work/data" QUORVANE_SERVER="$url" QUORVANE_FIRMWARE=anbernic QUORVANE_CARDS="$card"

step "linking the device (the service issues a key for the demo account)"
key=$("$devservice" issue-key --data "$work/service" --account demo --device "Demo handheld")
mkdir -p "$QUORVANE_DATA"
(umask 077 && printf '{\n  "server": "%s",\n  "token": "%s",\n  "deviceName": "Demo handheld"\n}' "$url" "$key" \
  >"$QUORVANE_DATA/config.json")
echo "config.json written (token hidden)"

step "quorvane sync: the first pass uploads both saves"
"$quorvane" sync 2>/dev/null

step "a change on each side: Zelda on this device, Mario on another device"
echo "zelda: dungeon 2" >"$card/saves_RA/Roms/GBA/RPG/Zelda.srm"
other_key=$("$devservice" issue-key --data "$work/service" --account demo --device "Other handheld")
curl -sf -u "quorvane:$other_key" -T - "$url/saves/snes/Mario.srm" <<<"mario: world 2 (played elsewhere)"

step "quorvane sync: uploads Zelda, downloads Mario"
"$quorvane" sync 2>/dev/null
echo "Mario on the card now: $(cat "$card/saves_RA/Roms/SFC/Mario.srm")"

step "quorvane sync: nothing left to do"
"$quorvane" sync 2>/dev/null

step "the log"
cat "$QUORVANE_DATA/quorvane.log"
