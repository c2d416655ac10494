#!/usr/bin/env bash
# Each firmware's bundle, made by scripts/release/bundles.sh with a stand-in for the
# program, unzipped into a root laid out as that firmware's and started as its menu
# starts it: the launcher must name the firmware, run the program from its own folder,
# hand on only the program's commands, and say in a log beside itself when the program
# is missing.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {  # check NAME WANT GOT
  if [[ "$2" == "$3" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3" >&2
  fi
}

# The stand-in prints what it was given and where it runs.
cat >"$work/program" <<'STANDIN'
#!/bin/sh
echo "args=[$*] firmware=${QUORVANE_FIRMWARE-unset} dir=$(pwd -P)"
STANDIN
chmod 0755 "$work/program"
"$src/scripts/release/bundles.sh" "$work/out" "$work/program" "$work/program" >"$work/zips"

# zip | how the menu starts the launcher ({} is the launcher, {dir} its folder) |
# launcher | program folder | firmware
while IFS='|' read -r zip start launcher folder firmware; do
  root="$work/root-$zip-${launcher//\//_}"
  mkdir -p "$root"
  unzip -q "$work/out/$zip" -d "$root" </dev/null
  grep -qx "$zip" "$work/zips"; check "$zip is made" 0 $?
  [[ -x "$root/$launcher" && -x "$root/$folder/quorvane" ]]; check "$zip keeps its execute bits" 0 $?
  # Spruce's menu lists an app by the config.json beside its launcher.
  if [[ "$firmware" == spruce ]]; then
    check "$zip describes the app for Spruce's menu" "Quorvane launch.sh MIYOO_FLIP" \
      "$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["label"], c["launch"], c["devices"][0])' \
        "$root/$folder/config.json" 2>&1)"
  fi
  # muOS's Applications menu takes the icon's glyph and the grid's name from the launcher.
  if [[ "$firmware" == muos ]]; then
    check "$zip names its icon and grid name for muOS" "# ICON: app|# GRID: Quorvane" \
      "$(grep -E '^# (ICON|GRID): ' "$root/$launcher" | paste -sd'|')"
  fi
  run() {  # run ARG...: the launcher started from / as the menu starts it
    local cmd=${start//\{\}/$root/$launcher}
    cmd=${cmd//\{dir\}/$(dirname "$root/$launcher")}
    (cd / && eval "$cmd" '"$@"') 2>&1
  }
  dir=$(cd "$root/$folder" && pwd -P)
  for arg in version sync daemon; do
    check "$zip $arg" "args=[$arg] firmware=$firmware dir=$dir" "$(run "$arg")"
  done
  # What a menu may hand over besides: the launcher's own path, a file, an option.
  for arg in "$root/$launcher" "/userdata/roms/gba/Zelda.gba" "--help" ""; do
    check "$zip given '$arg'" "args=[] firmware=$firmware dir=$dir" "$(run "$arg")"
  done
  # Started by a relative path with a search path for cd that holds a folder of the
  # launcher's folder's name: the launcher's own folder is entered.
  if [[ "$start" != *"{dir}"* ]]; then
    folder_name=$(basename "$(dirname "$root/$launcher")")
    mkdir -p "$work/cdpath/$folder_name"
    cmd=${start//\{\}/$folder_name/$(basename "$launcher")}
    got=$(cd "$(dirname "$(dirname "$root/$launcher")")" && export CDPATH="$work/cdpath" && eval "$cmd" version 2>&1) || true
    check "$zip with CDPATH set" "args=[version] firmware=$firmware dir=$dir" "$got"
  else
    # A folder handed over that holds another script of the launcher's name is not
    # taken for the launcher's own.
    mkdir -p "$work/decoy"
    cp "$root/$launcher" "$work/decoy/"
    got=$(cd / && sh "$root/$launcher" "$work/decoy" version 2>&1) || true
    check "$zip given another folder with a script of its name" "args=[] firmware=$firmware dir=$dir" "$got"
  fi
  # Without its program: a message, and the same line in the log beside the launcher.
  rm "$root/$folder/quorvane"
  out=$(run version) && status=0 || status=$?
  check "$zip without its program fails" 1 "$status"
  [[ "$out" == *"quorvane is missing"* ]]; check "$zip says the program is missing ($out)" 0 $?
  grep -q "quorvane is missing" "$(dirname "$root/$launcher")/quorvane-launcher.log"
  check "$zip logs beside the launcher" 0 $?
done <<'TABLE'
quorvane-handheld-arm64.zip|sh {}|Roms/APPS/Quorvane.sh|Roms/APPS/quorvane|anbernic
quorvane-knulli-arm64.zip|sh {}|roms/ports/Quorvane.sh|roms/ports/quorvane|knulli
quorvane-batocera-arm64.zip|sh {}|roms/ports/Quorvane.sh|roms/ports/quorvane|batocera
quorvane-rocknix-arm64.zip|bash {}|roms/ports/Quorvane.sh|roms/ports/quorvane|rocknix
quorvane-muos-arm64.zip|sh {} {dir}|MUOS/application/Quorvane/mux_launch.sh|MUOS/application/Quorvane|muos
quorvane-minui-arm64.zip|sh {}|Tools/rg35xxplus/Quorvane.pak/launch.sh|Tools/rg35xxplus/Quorvane.pak|minui
quorvane-minui-arm64.zip|sh {}|Tools/tg5040/Quorvane.pak/launch.sh|Tools/tg5040/Quorvane.pak|minui
quorvane-minui-arm64.zip|sh {}|Tools/rgb30/Quorvane.pak/launch.sh|Tools/rgb30/Quorvane.pak|minui
quorvane-spruce-arm64.zip|sh {}|App/Quorvane/launch.sh|App/Quorvane|spruce
quorvane-pc-amd64.zip|{}|Quorvane/Quorvane.sh|Quorvane|unset
TABLE

# A folder whose name ends in a line break is the launcher's folder still.
root="$work/root-quorvane-pc-amd64.zip-Quorvane_Quorvane.sh"
cp "$work/program" "$root/Quorvane/quorvane"
mkdir -p "$work/odd"
cp -a "$root/Quorvane" "$work/odd/Quorvane"$'\n'
got=$(cd / && "$work/odd/Quorvane"$'\n'/Quorvane.sh version 2>&1) || true
check "a folder whose name ends in a line break" "args=[version] firmware=unset dir=$work/odd/Quorvane" "$got"

# The PC's desktop entry starts the launcher beside it wherever the folder is: its Exec
# line, unescaped as a desktop environment does (the string's "\\", then the quoting of
# Exec), with %k the entry's path.
root="$work/root-quorvane-pc-amd64.zip-Quorvane_Quorvane.sh"
cp "$work/program" "$root/Quorvane/quorvane"
exec_line=$(sed -n 's/^Exec=//p' "$root/Quorvane/quorvane.desktop")
got=$(cd / && python3 - "$exec_line" "$root/Quorvane/quorvane.desktop" <<'PY'
import subprocess, sys
line, entry = sys.argv[1], sys.argv[2]
line = line.replace("\\\\", "\\")
args, cur, quoted, i, started = [], "", False, 0, False
while i < len(line):
    c = line[i]
    if quoted and c == "\\" and i + 1 < len(line) and line[i + 1] in '"`$\\':
        cur += line[i + 1]; i += 2; continue
    if c == '"':
        quoted = not quoted; started = True
    elif c == " " and not quoted:
        if started or cur: args.append(cur)
        cur, started = "", False
    else:
        cur += c
    i += 1
if started or cur: args.append(cur)
args = [entry if a == "%k" else a for a in args]
print(subprocess.run(args, capture_output=True, text=True).stdout.strip())
PY
)
check "the desktop entry starts the launcher" "args=[] firmware=unset dir=$(cd "$root/Quorvane" && pwd -P)" "$got"

echo "bundles: $passed passed, $failed failed"
((failed == 0))
