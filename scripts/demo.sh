#!/usr/bin/env bash
# Builds quorvane and shows what it does so far.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/main"
"$root/scripts/build.sh" "$build"
exe="$build/quorvane"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUORVANE_DATA="$work/data" QUORVANE_FIRMWARE=anbernic QUORVANE_CARDS="$work/card"
mkdir -p "$work/card/Roms/GBA" "$work/card/saves_RA/Roms/GBA"
echo rom >"$work/card/Roms/GBA/Zelda.gba"
echo save >"$work/card/saves_RA/Roms/GBA/Zelda.srm"

echo "== quorvane version"
"$exe" version
echo "== quorvane sync (not linked yet)"
"$exe" sync || echo "(exit status $?)"
