#!/usr/bin/env bash
# bundle_checks.sh ZIPS VERSION URL CA KEY NEXT_ARM64 NEXT_AMD64: each firmware's bundle
# in the folder ZIPS, unzipped into a root laid out as that firmware's (its games and a
# save where its emulator keeps them) and its launcher started as that firmware's menu
# starts it, from "/": `version` must print the start of its own program's digest,
# which for the arm64 bundles is the release's VERSION (the PC's holds the x86_64
# program), and `sync`, with the data folder beside the program linked to the service at
# URL (trusting CA, with the device key KEY), must send the save under the remote path
# that firmware's adapter gives it. Then `daemon`, started the same way, must replace
# the program in the bundle's folder with the next release the service offers (digest
# NEXT_ARM64, the PC's NEXT_AMD64) over HTTPS and come back as it in place. The arm64
# bundles run through binfmt_misc under qemu; the PC's natively.
set -euo pipefail
zips=$1 version=$2 url=$3 ca=$4 key=$5 next_arm64=$6 next_amd64=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=self_update.sh
source "$here/self_update.sh"
work=$(mktemp -d)
daemons=()
cleanup() {
  for p in "${daemons[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
updating=()  # zip|program|digest of each daemon started

# zip | how the menu starts it ({} the launcher, {dir} its folder) | launcher | program
# folder | game | save | remote path. All paths below the root the bundle is unzipped
# at, which is also the card the adapter looks at (the PC's: the home folder).
while IFS='|' read -r zip start launcher folder game save remote; do
  root="$work/${zip%.zip}"
  mkdir -p "$root"
  unzip -q "$zips/$zip" -d "$root" || fail "$zip does not unzip"
  mkdir -p "$(dirname "$root/$game")" "$(dirname "$root/$save")"
  echo game >"$root/$game"
  echo "saved on ${zip%.zip}" >"$root/$save"
  # Saved a minute ago: a save within the card's time tick of a pass waits.
  touch -d "@$(($(date +%s) - 60))" "$root/$save"
  if [[ "$zip" == *-pc-* ]]; then
    mkdir -p "$root/.config/retroarch"
    : >"$root/.config/retroarch/retroarch.cfg"
  fi
  data="$root/$folder/data"
  mkdir -p "$data"
  printf '{"server": "%s", "token": "%s", "deviceName": "Handheld"}' "$url" "$key" >"$data/config.json"
  cmd=${start//\{\}/$root/$launcher}
  cmd=${cmd//\{dir\}/$(dirname "$root/$launcher")}
  env_for=(QUORVANE_SERVER="$url" QUORVANE_EXTRA_CA="$ca" HOME="$root" XDG_CONFIG_HOME="$root/.config")
  [[ "$zip" == *-pc-* ]] || env_for+=(QUORVANE_CARDS="$root")

  want=$(sha256sum "$root/$folder/quorvane" | cut -c1-12)
  [[ "$zip" == *-pc-* || "$want" == "$version" ]] || fail "$zip holds a program other than the release's ($want)"
  got=$(cd / && env "${env_for[@]}" sh -c "$cmd version" 2>"$work/err") || fail "$zip version: $(cat "$work/err")"
  [[ "$got" == "$want" ]] || fail "$zip: the launcher's version printed \"$got\", not $want"
  got=$(cd / && env "${env_for[@]}" sh -c "$cmd sync" 2>"$work/err") || fail "$zip sync: $(cat "$work/err")"
  stored=$(curl -sf --cacert "$ca" -u "quorvane:$key" "$url/saves/$remote") || fail "$zip: $remote is not on the service after \"$got\": $(cat "$work/err")"
  [[ "$stored" == "saved on ${zip%.zip}" ]] || fail "$zip: $remote holds \"$stored\""
  [[ -f "$data/state.json" ]] || fail "$zip: the data folder is not beside the program"
  printf 'ok: %s: the launcher runs version and sync, which sends %s as %s\n' "$zip" "$save" "$remote" >&2
  passed=$((passed + 1))

  # The daemons update side by side; each is waited for below.
  (cd / && exec env "${env_for[@]}" sh -c "exec $cmd daemon" >/dev/null 2>"$work/${zip%.zip}.daemon.err") &
  daemons+=($!)
  next=$next_arm64
  [[ "$zip" != *-pc-* ]] || next=$next_amd64
  updating+=("$zip|$root/$folder/quorvane|$next")
done <<'TABLE'
quorvane-handheld-arm64.zip|sh {}|Roms/APPS/Quorvane.sh|Roms/APPS/quorvane|Roms/GBA/Stock.gba|saves_RA/Roms/GBA/Stock.srm|gba/Stock.srm
quorvane-knulli-arm64.zip|sh {}|roms/ports/Quorvane.sh|roms/ports/quorvane|roms/gba/Knulli.gba|saves/gba/Knulli.srm|gba/Knulli.srm
quorvane-batocera-arm64.zip|sh {}|roms/ports/Quorvane.sh|roms/ports/quorvane|roms/megadrive/Batocera.md|saves/megadrive/Batocera.srm|genesis/Batocera.srm
quorvane-rocknix-arm64.zip|bash {}|roms/ports/Quorvane.sh|roms/ports/quorvane|roms/snes/Rocknix.sfc|roms/snes/Rocknix.srm|snes/Rocknix.srm
quorvane-muos-arm64.zip|sh {} {dir}|MUOS/application/Quorvane/mux_launch.sh|MUOS/application/Quorvane|ROMS/GBA/Muos.gba|MUOS/save/file/mGBA/Muos.srm|gba/Muos.srm
quorvane-minui-arm64.zip|sh {}|Tools/rg35xxplus/Quorvane.pak/launch.sh|Tools/rg35xxplus/Quorvane.pak|Roms/Game Boy Advance (GBA)/Minui.gba|Saves/GBA/Minui.gba.sav|gba/Minui.srm
quorvane-spruce-arm64.zip|sh {}|App/Quorvane/launch.sh|App/Quorvane|Roms/GBA/Spruce.gba|Saves/saves/mGBA/Spruce.srm|gba/Spruce.srm
quorvane-pc-amd64.zip|sh {}|Quorvane/Quorvane.sh|Quorvane|Games/Pc.sfc|.config/retroarch/saves/Snes9x/Pc.srm|snes/Pc.srm
TABLE
for u in "${updating[@]}"; do
  IFS='|' read -r zip program next <<<"$u"
  why=$(updated_in_place "$program" "$next" 300) || fail "$zip: self-update: $why"
  printf 'ok: %s: its daemon replaced %s with the next release (%s) over HTTPS and restarted in place\n' \
    "$zip" "${program#"$work"/}" "${next:0:12}" >&2
  passed=$((passed + 1))
done
printf 'bundles: %d passed, 0 failed\n' "$passed" >&2
