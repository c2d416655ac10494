#!/usr/bin/env bash
# hook_checks.sh ZIPS URL CA KEY BOOTCHECK: the background hook of each firmware that
# runs one at boot (Knulli, Batocera with custom.sh and with its user services, ROCKNIX,
# muOS), under qemu through binfmt_misc.
#
# Each bundle is unzipped where that firmware keeps it, below a root of its own that
# stands for "/". BOOTCHECK (the arm64 quorvane-boot-check, built from the same code,
# never shipped) writes the hook for the bundle's program as the app's install does: the
# firmware the launcher names, its adapter's Boot(), then Install(), the system's paths
# below that root. The hook, run as the firmware's init runs it with nothing of this
# shell's variables but PATH (and the loader's prefix qemu needs), must return at once
# and start the bundle's program as the daemon, which must send a save changed
# afterwards to the service at URL (trusting CA, the device key KEY). Then: with the
# app's folder gone the hook ends at once and starts nothing; Remove() takes the hook
# out and leaves the user's own lines of custom.sh byte for byte.
set -euo pipefail
zips=$1 url=$2 ca=$3 key=$4 bootcheck=$5
work=$(mktemp -d)
started=()
cleanup() {
  # The daemons the hooks started, by the ids found for this run's own paths.
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

boot_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QEMU_LD_PREFIX="$QEMU_LD_PREFIX")

# The ids of processes whose command line holds the given arguments, one after the
# other (under binfmt_misc, qemu's own arguments come first).
pids_running() {
  local want pid args
  want=$(printf '\1%s' "$@")$'\1'
  for pid in /proc/[0-9]*; do
    args=$(tr '\0' '\1' 2>/dev/null <"$pid/cmdline") || continue
    [[ $'\1'"$args" == *"$want"* ]] && echo "${pid#/proc/}"
  done
  return 0
}

# The daemons running the program $1: those processes running "$1 daemon" that are
# not a child of another (each pass runs in a child with the same command line).
daemons_of() {
  local all pid parent
  all=" $(pids_running "$1" daemon | tr '\n' ' ')"
  for pid in $all; do
    parent=$(awk '/^PPid:/ {print $2}' 2>/dev/null <"/proc/$pid/status") || continue
    [[ "$all" == *" $parent "* ]] || echo "$pid"
  done
  return 0
}

# Waits up to `seconds` until `command...` succeeds.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
stored_is() { [[ "$(curl -sf --cacert "$ca" -u "quorvane:$key" "$url/saves/$1" 2>/dev/null)" == "$2" ]]; }
none_running() { [[ -z "$(pids_running "$@")" ]]; }
file_has() { grep -qF -- "$2" "$1" 2>/dev/null; }

# The user's own boot script, its last line without an end of line.
users_custom_sh=$'#!/bin/sh\n# my own lines, kept by every program that adds to this file\necho "mine: $1" >>"$(dirname "$0")/mine.log"\nexit 0'

# zip | where the firmware mounts the bundle's partition (below "/") | launcher and
# program folder (below it) | the hook (below "/") | how the init runs it | state after install | game |
# save | remote path
while IFS='|' read -r zip mount launcher folder hook runs state game save remote; do
  name=${zip%.zip}-$(basename "$hook")
  fs="$work/$name"
  card="$fs/$mount"
  app="$card/$folder"
  mkdir -p "$card" "$fs/run"
  unzip -q "$zips/$zip" -d "$card" || fail "$zip does not unzip"
  firmware=$(sed -n 's/^export QUORVANE_FIRMWARE=//p' "$card/$launcher")
  [[ -n "$firmware" ]] || fail "$zip: its launcher $launcher names no firmware"
  mkdir -p "$(dirname "$card/$game")" "$(dirname "$card/$save")" "$app/data"
  echo game >"$card/$game"
  printf '{"server": "%s", "token": "%s", "deviceName": "Handheld"}' "$url" "$key" >"$app/data/config.json"
  case "$hook" in
    */custom.sh)
      mkdir -p "$(dirname "$fs/$hook")"
      printf '%s' "$users_custom_sh" >"$fs/$hook"
      chmod 0755 "$fs/$hook"
      ;;
    */autostart/*) mkdir -p "$fs/storage/.config" ;;
    */services/*)
      # A Batocera with user services: its tools, and its settings with a service of
      # the user's enabled.
      mkdir -p "$fs/usr/bin" "$fs/etc/init.d" "$fs/userdata/system"
      touch "$fs/usr/bin/batocera-services" "$fs/etc/init.d/S99userservices"
      printf 'wifi.enabled=1\nsystem.services=mine\n' >"$fs/userdata/system/batocera.conf"
      ;;
  esac

  # Written while the program is not there (its card not mounted yet): what Install
  # starts at once ends at once, and the daemon below is the boot's alone.
  mv "$app/quorvane" "$app/quorvane.away"
  got=$(cd "$app" && "${boot_env[@]}" QUORVANE_FIRMWARE="$firmware" QUORVANE_SERVER="$url" QUORVANE_EXTRA_CA="$ca" \
    QUORVANE_CARDS="$card" "$bootcheck" "$fs" "$app/quorvane" install 2>"$work/err") ||
    fail "$zip: the hook was not written: $(cat "$work/err")"
  [[ "$got" == "$state" ]] || fail "$zip: after install the background is \"$got\", not $state"
  [[ -x "$fs/$hook" ]] || fail "$zip: no executable hook at /$hook: $(find "$fs" -newer "$app/data/config.json" -type f)"
  mv "$app/quorvane.away" "$app/quorvane"
  wait_until 30 none_running "$app/quorvane" daemon || fail "$zip: a daemon runs before the boot"

  # The boot.
  case "$runs" in
    start) boot=(sh "$fs/$hook" start) ;;
    exec) boot=("$fs/$hook") ;;
    sh) boot=(sh "$fs/$hook") ;;
  esac
  t0=$SECONDS
  (cd / && "${boot_env[@]}" timeout 20 "${boot[@]}" >"$work/boot.out" 2>&1) || fail "$zip: the hook failed at boot: $(cat "$work/boot.out")"
  ((SECONDS - t0 <= 5)) || fail "$zip: the boot waited $((SECONDS - t0)) s on the hook"
  [[ "$hook" != */custom.sh ]] || file_has "$fs/$(dirname "$hook")/mine.log" "mine: start" ||
    fail "$zip: the user's own lines of custom.sh did not run at boot"
  [[ "$firmware" != muos ]] || [[ -f "$fs/run/quorvane-init-ran" ]] || fail "$zip: the init script left no stamp in /run"
  [[ "$hook" != */services/* ]] || file_has "$fs/userdata/system/batocera.conf" "system.services=mine quorvane" ||
    fail "$zip: the service is not enabled: $(cat "$fs/userdata/system/batocera.conf")"
  wait_until 120 file_has "$app/data/quorvane.log" " daemon" ||
    fail "$zip: the hook started no daemon: $(cat "$app/data/quorvane.log" 2>/dev/null)"
  mapfile -t daemons < <(daemons_of "$app/quorvane")
  ((${#daemons[@]} == 1)) || fail "$zip: ${#daemons[@]} daemons of the bundle's program run after the boot"
  started=("${daemons[@]}")

  content="changed on $name after the boot, $(date +%s%N)"
  echo "$content" >"$card/$save"
  wait_until 180 stored_is "$remote" "$content" ||
    fail "$zip: $remote never held the change: $(tail -n 5 "$app/data/quorvane.log")"

  # The app's folder removed: the daemon stopped, its loop finds no program and ends,
  # and the hook run at the next boot ends at once and starts nothing.
  mv "$app" "$app.removed"
  kill "${daemons[@]}"
  wait_until 60 none_running "$fs/$hook" || fail "$zip: the hook's loop stays without the program"
  wait_until 30 none_running "$app/quorvane" daemon || fail "$zip: a daemon or a pass of it still runs"
  started=()
  t0=$SECONDS
  (cd / && "${boot_env[@]}" timeout 10 "${boot[@]}" >"$work/boot.out" 2>&1) ||
    fail "$zip: without the app's folder the hook failed or stalled: $(cat "$work/boot.out")"
  ((SECONDS - t0 <= 3)) || fail "$zip: without the app's folder the boot waited $((SECONDS - t0)) s"
  wait_until 10 none_running "$fs/$hook" || fail "$zip: without the app's folder the hook left a process"
  none_running "$app/quorvane" daemon || fail "$zip: without the app's folder a daemon started"
  mv "$app.removed" "$app"

  (cd "$app" && "${boot_env[@]}" QUORVANE_FIRMWARE="$firmware" QUORVANE_CARDS="$card" \
    "$bootcheck" "$fs" "$app/quorvane" remove 2>"$work/err") || fail "$zip: remove: $(cat "$work/err")"
  if [[ "$hook" == */custom.sh ]]; then
    [[ "$(cat "$fs/$hook"; echo .)" == "$users_custom_sh." ]] ||
      fail "$zip: after remove custom.sh is not the user's own: $(cat -A "$fs/$hook")"
  else
    [[ ! -e "$fs/$hook" ]] || fail "$zip: remove left /$hook"
  fi
  if [[ "$hook" == */services/* ]]; then
    [[ "$(cat "$fs/userdata/system/batocera.conf")" == $'wifi.enabled=1\nsystem.services=mine' ]] ||
      fail "$zip: after remove batocera.conf is not as it was: $(cat -A "$fs/userdata/system/batocera.conf")"
  fi
  printf 'ok: %s: %s writes /%s; run as the init runs it, it returns at once, the daemon sends %s; without the app it ends at once; remove %s\n' \
    "$zip" "$firmware" "$hook" "$remote" "$([[ "$hook" == */custom.sh ]] && echo "leaves the user's custom.sh byte for byte" || echo "deletes it")" >&2
  passed=$((passed + 1))
done <<'TABLE'
quorvane-knulli-arm64.zip|userdata|roms/ports/Quorvane.sh|roms/ports/quorvane|userdata/system/custom.sh|start|ready|roms/gba/HookKnulli.gba|saves/gba/HookKnulli.srm|gba/HookKnulli.srm
quorvane-batocera-arm64.zip|userdata|roms/ports/Quorvane.sh|roms/ports/quorvane|userdata/system/custom.sh|start|ready|roms/snes/HookBatocera.sfc|saves/snes/HookBatocera.srm|snes/HookBatocera.srm
quorvane-batocera-arm64.zip|userdata|roms/ports/Quorvane.sh|roms/ports/quorvane|userdata/system/services/quorvane|start|ready|roms/snes/HookService.sfc|saves/snes/HookService.srm|snes/HookService.srm
quorvane-rocknix-arm64.zip|storage|roms/ports/Quorvane.sh|roms/ports/quorvane|storage/.config/autostart/quorvane.sh|exec|ready|roms/snes/HookRocknix.sfc|roms/snes/HookRocknix.srm|snes/HookRocknix.srm
quorvane-muos-arm64.zip|mnt/mmc|MUOS/application/Quorvane/mux_launch.sh|MUOS/application/Quorvane|mnt/mmc/MUOS/init/quorvane.sh|sh|waits-for-setting|ROMS/GBA/HookMuos.gba|MUOS/save/file/mGBA/HookMuos.srm|gba/HookMuos.srm
TABLE
((passed == 4)) || fail "$passed hooks checked, not 4"
printf 'hooks: %d passed, 0 failed\n' "$passed" >&2
