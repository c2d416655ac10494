#!/usr/bin/env bash
# The main job as a person does it: the local Quorvane service on loopback, the app on a
# virtual screen (Xvfb) with a sample card, the code read from the QR code and confirmed
# through the /link page as a phone would, the first sync watched until "Up to date", a
# change on each side, Return to sync again, a second handheld on Knulli that takes a
# save and changes it, Return to have it back, and Escape to leave. A screenshot of each
# step is kept in the folder named at the end ($QUORVANE_DEMO_SHOTS, or
# build/demo-screenshots).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/main"
"$root/scripts/build.sh" "$build" quorvane quorvane-server
quorvane="$build/quorvane"
server="$build/quorvane-server"
shots=${QUORVANE_DEMO_SHOTS:-$root/build/demo-screenshots}
rm -rf "$shots"
mkdir -p "$shots"

work=$(mktemp -d)
service_pid= xvfb_pid= app_pid=
stop() { [[ -n "$1" ]] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null; return 0; }
cleanup() {
  stop "$app_pid"
  stop "$xvfb_pid"
  stop "$service_pid"
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  [[ -f "$work/data/quorvane.log" ]] && cat "$work/data/quorvane.log" >&2
  exit 1
}

frame="$work/frame.png"
shot_number=0
# keep LABEL: copies the frame on the screen now into the screenshots folder.
keep() {
  shot_number=$((shot_number + 1))
  local name
  name=$(printf '%s/%02d-%s.png' "$shots" "$shot_number" "$1")
  cp "$frame" "$name"
  echo "screenshot: $name"
}
# screen_text: what the screen says now, as tesseract reads it.
screen_text() { [[ -s "$frame" ]] && tesseract "$frame" - 2>/dev/null || true; }
# wait_for_screen PATTERN...: until the screen shows every pattern (60 s at most).
wait_for_screen() {
  local text
  for _ in $(seq 300); do
    text=$(screen_text)
    local all=1
    for p in "$@"; do grep -q -- "$p" <<<"$text" || all=0; done
    if ((all)); then
      grep -v '^[[:space:]]*$' <<<"$text" | sed 's/^/  | /'
      return 0
    fi
    sleep 0.2
  done
  fail "the screen never showed: $*"
}
# wait_for_log TEXT COUNT: until TEXT appears COUNT times in the app's log.
wait_for_log() {
  for _ in $(seq 300); do
    (( $(grep -c -- "$1" "$work/data/quorvane.log" 2>/dev/null || true) >= $2 )) && return 0
    sleep 0.2
  done
  fail "the log never said \"$1\" $2 times"
}

step "starting the local service"
mkdir -p "$work/service"
"$server" --listen 127.0.0.1:0 --data "$work/service" --poll-interval 2 >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/service.out" ]] && break
  sleep 0.1
done
url=$(head -n 1 "$work/service.out")
echo "listening at $url"
echo 'correct horse' | "$server" add-account --data "$work/service" --account demo
echo "account \"demo\" with a password for the /link page"

step "a virtual screen of 640x480"
# Xvfb picks a free display number and writes it once it accepts connections.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 300); do
  grep -q . "$work/display" 2>/dev/null && break
  sleep 0.1
done
grep -q . "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
echo "DISPLAY=$DISPLAY"

step "a sample card: two games and their saves"
card="$work/card"
mkdir -p "$card/Roms/GBA/RPG" "$card/Roms/SFC" "$card/saves_RA/Roms/GBA/RPG" "$card/saves_RA/Roms/SFC"
echo "game" >"$card/Roms/GBA/RPG/Zelda.gba"
echo "game" >"$card/Roms/SFC/Mario.sfc"
echo "zelda: dungeon 1" >"$card/saves_RA/Roms/GBA/RPG/Zelda.srm"
echo "mario: world 1" >"$card/saves_RA/Roms/SFC/Mario.srm"
(cd "$card" && find . -type f | sort)

step "opening the app (quorvane with no argument) in a 640x480 window"
# PATH holds no systemctl for the app: the demo never installs a background service on
# this machine, and the app says it cannot sync in the background.
mkdir -p "$work/no-tools"
env PATH="$work/no-tools" SDL_VIDEODRIVER=x11 QUORVANE_WINDOW=640x480 QUORVANE_SCREENSHOT="$frame" \
  QUORVANE_DATA="$work/data" QUORVANE_SERVER="$url" QUORVANE_FIRMWARE=anbernic QUORVANE_CARDS="$card" \
  "$quorvane" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

step "the pairing screen: reading its QR code"
address=
for _ in $(seq 300); do
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended: $(cat "$work/app.err")"
  if [[ -s "$frame" ]] && address=$(zbarimg -q --raw "$frame" 2>/dev/null); then break; fi
  sleep 0.2
done
[[ -n "$address" ]] || fail "no QR code appeared"
keep pairing
echo "the QR code holds $address"
code=${address##*code=}
echo "the code is $code"

step "confirming the code on /link, as a phone would"
curl -sf "$address" | grep -q "value=\"$code\"" && echo "the form opens with the code filled in"
curl -sf -o /dev/null --data-urlencode "code=$code" --data-urlencode "name=Demo handheld" \
  --data-urlencode "account=demo" --data-urlencode "password=correct horse" "$url/link"
echo "confirmed for account \"demo\" as \"Demo handheld\""

step "the app links itself and syncs: waiting for \"Up to date\""
wait_for_screen "Up to date" "2 saves: 2 sent"
keep up-to-date

step "a change on each side: Zelda on this device, Mario on another device"
echo "zelda: dungeon 2" >"$card/saves_RA/Roms/GBA/RPG/Zelda.srm"
other_key=$("$server" issue-key --data "$work/service" --account demo --device "Other handheld")
curl -sf -u "quorvane:$other_key" -T - "$url/saves/snes/Mario.srm" <<<"mario: world 2 (played elsewhere)"

step "Return: sync again"
xdotool key Return
wait_for_log "sync: " 2
wait_for_screen "Up to date" "1 sent, 1 received"
keep synced-again
echo "Mario on the card now: $(cat "$card/saves_RA/Roms/SFC/Mario.srm")"

step "a second handheld, on Knulli: quorvane sync puts the saves where Knulli reads them"
# Knulli keeps games in roms/<system> and RetroArch's saves flat in saves/<system>: the
# same two games, another layout, one account.
knulli="$work/knulli"
mkdir -p "$knulli/roms/gba" "$knulli/roms/snes" "$knulli/saves" "$work/knulli-data"
echo "game" >"$knulli/roms/gba/Zelda.gba"
echo "game" >"$knulli/roms/snes/Mario.sfc"
knulli_key=$("$server" issue-key --data "$work/service" --account demo --device "Knulli handheld")
(umask 077 && printf '{"server": "%s", "token": "%s", "deviceName": "Knulli handheld"}\n' "$url" "$knulli_key" \
  >"$work/knulli-data/config.json")
knulli_sync() {
  env QUORVANE_DATA="$work/knulli-data" QUORVANE_SERVER="$url" QUORVANE_FIRMWARE=knulli QUORVANE_CARDS="$knulli" \
    "$quorvane" sync || fail "quorvane sync on the Knulli card failed"
}
knulli_sync
(cd "$knulli" && find saves -type f | sort)
[[ "$(cat "$knulli/saves/gba/Zelda.srm")" == "zelda: dungeon 2" ]] || fail "Zelda did not reach the Knulli card"
echo "Zelda on the Knulli card: $(cat "$knulli/saves/gba/Zelda.srm")"
echo "zelda: dungeon 3 (played on Knulli)" >"$knulli/saves/gba/Zelda.srm"
knulli_sync

step "Return on the first handheld: Zelda comes back from Knulli"
# A save written within the card's 2-second tick may still be being written: the app
# leaves it for a later pass. Zelda was written on this card a moment ago.
sleep 2
xdotool key Return
wait_for_log "sync: " 3
wait_for_screen "Up to date" "2 saves: 1 received"
keep back-from-knulli
[[ "$(cat "$card/saves_RA/Roms/GBA/RPG/Zelda.srm")" == "zelda: dungeon 3 (played on Knulli)" ]] ||
  fail "Zelda did not come back from the Knulli card"
echo "Zelda on the first card now: $(cat "$card/saves_RA/Roms/GBA/RPG/Zelda.srm")"

step "Escape: leave"
xdotool key Escape
status=0
wait "$app_pid" || status=$?
app_pid=
echo "the app ended with status $status"

step "the app's log"
cat "$work/data/quorvane.log"

step "screenshots"
ls -1 "$shots"
echo "kept in $shots"
((status == 0)) || exit "$status"
