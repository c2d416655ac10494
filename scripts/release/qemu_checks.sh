#!/usr/bin/env bash
# qemu_checks.sh OUT SERVER SYSROOT BOOTCHECK: runs the release in OUT (release.sh
# made it) under qemu-aarch64 as the handheld would, against the local service
# SERVER. BOOTCHECK is the arm64 quorvane-boot-check, which writes each firmware's
# boot hook as the app does (see hook_checks.sh).
#
# The executable runs in a root that holds nothing but glibc's files, so it cannot
# lean on a library this machine happens to have; only the app's check adds Debian's
# arm64 SDL2 (from SYSROOT), which the device brings itself. Arm64 programs that start
# arm64 programs (the daemon restarting after its update, the launcher) need
# binfmt_misc to send them to qemu (release.sh sets that up).
set -euo pipefail
out=$1
server=$2
sysroot=$3
bootcheck=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=self_update.sh
source "$here/self_update.sh"

work=$(mktemp -d)
pids=()
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
ok() { printf 'ok: %s\n' "$*" >&2; passed=$((passed + 1)); }
failed() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
not_run() { printf 'not run: %s\n' "$*" >&2; }

# A root with glibc alone: the loader and the libraries NEEDED may name.
glibc_root="$work/glibc-root"
mkdir -p "$glibc_root/lib/aarch64-linux-gnu"
for f in ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0; do
  cp -L "$sysroot/lib/aarch64-linux-gnu/$f" "$glibc_root/lib/aarch64-linux-gnu/"
done
ln -s aarch64-linux-gnu/ld-linux-aarch64.so.1 "$glibc_root/lib/ld-linux-aarch64.so.1"
export QEMU_LD_PREFIX="$glibc_root"
arm() { qemu-aarch64 -L "$QEMU_LD_PREFIX" "$@"; }

exe="$out/quorvane-arm64"
digest=$(sha256sum "$exe" | cut -d' ' -f1)

# Waits up to `seconds` for `file` to hold a line matching `pattern`.
wait_for_line() {
  local file=$1 pattern=$2 seconds=$3
  local deadline=$((SECONDS + seconds))
  until grep -qE "$pattern" "$file" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# --- version
version=$(arm "$exe" version 2>/dev/null)
[[ "$version" =~ ^[0-9a-f]{12}$ && "$digest" == "$version"* ]] ||
  failed "version printed \"$version\", not the first 12 digits of $digest"
ok "version prints $version, the start of the executable's digest"

# --- the local service over HTTPS, with a test authority of its own
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=release-check-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/ext"
openssl x509 -req -in "$work/cert.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/ext" -out "$work/cert.pem" 2>/dev/null
service="$work/service"
mkdir -p "$service"
"$server" --listen 127.0.0.1:0 --data "$service" --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
  >"$work/service.out" 2>"$work/service.log" &
pids+=($!)
wait_for_line "$work/service.out" '^https://' 30 || failed "the local service did not start: $(cat "$work/service.log")"
url=$(head -n 1 "$work/service.out")

# --- sync: a card with two saves, a change on each side
card="$work/card"
mkdir -p "$card/Roms/GBA" "$card/Roms/SFC" "$card/saves_RA/Roms/GBA" "$card/saves_RA/Roms/SFC"
echo game >"$card/Roms/GBA/Zelda.gba"
echo game >"$card/Roms/SFC/Mario.sfc"
echo "zelda 1" >"$card/saves_RA/Roms/GBA/Zelda.srm"
echo "mario 1" >"$card/saves_RA/Roms/SFC/Mario.srm"
# Saved a minute ago: a save written within the card's time tick of a pass is never
# overwritten by that pass (the emulator may still be writing it).
touch -d "@$(( $(date +%s) - 60 ))" "$card/saves_RA/Roms/GBA/Zelda.srm" "$card/saves_RA/Roms/SFC/Mario.srm"
key=$("$server" issue-key --data "$service" --account release --device Handheld)
link() {  # writes a config.json for the service into the data folder $1
  mkdir -p "$1"
  printf '{"server": "%s", "token": "%s", "deviceName": "Handheld"}' "$url" "$key" >"$1/config.json"
}
link "$work/data"
device_env=(QUORVANE_SERVER="$url" QUORVANE_EXTRA_CA="$work/ca.pem" QUORVANE_FIRMWARE=anbernic QUORVANE_CARDS="$card")
first=$(env "${device_env[@]}" QUORVANE_DATA="$work/data" qemu-aarch64 -L "$glibc_root" "$exe" sync 2>"$work/sync.err") ||
  failed "sync: $(cat "$work/sync.err")"
[[ "$first" == "2 saves, 2 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors" ]] || failed "first sync: $first"
other=$("$server" issue-key --data "$service" --account release --device Other)
curl -sf --cacert "$work/ca.pem" -u "quorvane:$other" -T - "$url/saves/snes/Mario.srm" <<<"mario 2" >/dev/null
echo "zelda 2" >"$card/saves_RA/Roms/GBA/Zelda.srm"
second=$(env "${device_env[@]}" QUORVANE_DATA="$work/data" qemu-aarch64 -L "$glibc_root" "$exe" sync 2>"$work/sync.err") ||
  failed "second sync: $(cat "$work/sync.err")"
[[ "$second" == "2 saves, 1 uploaded, 1 downloaded, 0 conflicts, 0 waiting, 0 errors" ]] || failed "second sync: $second"
[[ "$(cat "$card/saves_RA/Roms/SFC/Mario.srm")" == "mario 2" ]] || failed "the download did not reach the card"
stored=$(curl -sf --cacert "$work/ca.pem" -u "quorvane:$key" "$url/saves/gba/Zelda.srm")
[[ "$stored" == "zelda 2" ]] || failed "the upload did not reach the service: \"$stored\""
ok "sync over HTTPS: uploads both saves, then uploads one and downloads the other"

# --- bad input: no CA bundle on the device. /etc/ssl is hidden in a mount namespace of
# its own (qemu would otherwise fall back to this machine's files); the built-in
# bundle takes its place, the test authority is still trusted on top of it, and
# without that the service's certificate is refused.
without_bundles() {
  unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /etc/ssl && exec "$@"' sh "$@"
}
nobundle=$(without_bundles env "${device_env[@]}" QUORVANE_DATA="$work/data" \
  qemu-aarch64 -L "$glibc_root" "$exe" sync 2>"$work/nobundle.err") || failed "sync without a CA bundle: $(cat "$work/nobundle.err")"
[[ "$nobundle" == "2 saves, 0 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors" ]] ||
  failed "sync without a CA bundle: $nobundle"
grep -q "tls: no CA bundle on this system" "$work/nobundle.err" || failed "the built-in bundle was not used: $(cat "$work/nobundle.err")"
if without_bundles env "${device_env[@]}" QUORVANE_EXTRA_CA= QUORVANE_DATA="$work/data" \
  qemu-aarch64 -L "$glibc_root" "$exe" sync >/dev/null 2>"$work/untrusted.err"; then
  failed "without the test authority, the built-in bundle accepted the service's certificate"
fi
grep -qi "certificate" "$work/untrusted.err" || failed "sync without the test authority said: $(cat "$work/untrusted.err")"
ok "bad input: no CA bundle on the device: $(grep -o 'tls: no CA bundle.*' "$work/nobundle.err" | head -n 1); verification stays on: $(tail -n 1 "$work/untrusted.err")"

# --- the bundle, unzipped, started by the launcher from another folder
unzip -q "$out/quorvane-handheld-arm64.zip" -d "$work/unzipped"
apps="$work/unzipped/Roms/APPS"
[[ -x "$apps/Quorvane.sh" && -x "$apps/quorvane/quorvane" ]] || failed "the bundle lost its execute bits"
launched=$(cd / && sh "$apps/Quorvane.sh" version 2>/dev/null)
[[ "$launched" == "$version" ]] || failed "the launcher, started from /, printed \"$launched\""
link "$apps/quorvane/data"
(cd / && env QUORVANE_SERVER="$url" QUORVANE_EXTRA_CA="$work/ca.pem" QUORVANE_CARDS="$card" \
  sh "$apps/Quorvane.sh" sync >"$work/launcher.out" 2>"$work/launcher.err") ||
  failed "sync through the launcher (it sets the firmware): $(cat "$work/launcher.err")"
grep -q "quorvane $version sync" "$apps/quorvane/data/quorvane.log" || failed "no log in the data folder beside the executable"
ok "the launcher runs the executable from its folder (started from /) with its data folder beside it and the stock firmware chosen"

# --- each firmware's boot hook, written by the arm64 build as the app writes it, run as
# that firmware's init runs it (before any next release is published: the daemons it
# starts must run this build)
"$here/hook_checks.sh" "$out" "$url" "$work/ca.pem" "$key" "$bootcheck" 2>"$work/hooks.err" ||
  failed "the boot hooks: $(cat "$work/hooks.err")"
cat "$work/hooks.err" >&2
ok "each boot hook (Knulli, Batocera, ROCKNIX, muOS), written by the arm64 build as the app writes it, starts the bundle's daemon at boot, which syncs a change; it ends at once without the app; removing it keeps the user's lines"

# --- a next release on the service, for every self-update below
publish_next "$service" "$exe" "$out/quorvane-amd64"

# --- every firmware's bundle, unzipped into a root laid out as that firmware's, its
# launcher started as that firmware's menu starts it; each one's daemon updates itself
"$here/bundle_checks.sh" "$out" "$version" "$url" "$work/ca.pem" "$key" "$next_arm64" "$next_amd64" 2>"$work/bundles.err" ||
  failed "the firmwares' bundles: $(cat "$work/bundles.err")"
cat "$work/bundles.err" >&2
ok "each firmware's bundle: its launcher, started as that firmware starts it, runs version and sync with that firmware's adapter, and its daemon replaces the program in the bundle's folder with the next release over HTTPS and restarts in place"

# --- bad input: a launcher without its program, a read-only card
mkdir -p "$work/broken"
cp "$apps/Quorvane.sh" "$work/broken/"
if (cd / && sh "$work/broken/Quorvane.sh" 2>"$work/broken.err"); then failed "the launcher went on without its program"; fi
grep -q "quorvane/quorvane is missing" "$work/broken.err" || failed "the launcher said: $(cat "$work/broken.err")"
grep -q "is missing" "$work/broken/quorvane-launcher.log" || failed "the launcher left no log on the card"
readonly_card="$work/readonly"
cp -a "$work/unzipped" "$readonly_card"
rm -rf "$readonly_card/Roms/APPS/quorvane/data"
mount --bind "$readonly_card" "$readonly_card" && mounts+=("$readonly_card")
mount -o remount,bind,ro "$readonly_card"
set +e
(cd / && env QUORVANE_SERVER="$url" QUORVANE_EXTRA_CA="$work/ca.pem" QUORVANE_CARDS="$card" \
  sh "$readonly_card/Roms/APPS/Quorvane.sh" sync >/dev/null 2>"$work/readonly.err")
status=$?
set -e
((status == 1)) || failed "sync on a read-only card ended with status $status: $(cat "$work/readonly.err")"
grep -q "data folder" "$work/readonly.err" || failed "sync on a read-only card said: $(cat "$work/readonly.err")"
ok "bad input: a launcher without its program says so (also in quorvane-launcher.log); a read-only card: $(tail -n 1 "$work/readonly.err")"

# --- self-update over HTTPS, from this build to a next one, of the bare program
device="$work/device"
mkdir -p "$device"
cp "$exe" "$device/quorvane"
link "$device/data"
env "${device_env[@]}" QUORVANE_DATA="$device/data" qemu-aarch64 -L "$glibc_root" "$device/quorvane" daemon \
  >/dev/null 2>"$work/daemon.err" &
daemon=$!
pids+=("$daemon")
why=$(updated_in_place "$device/quorvane" "$next_arm64" 180) || failed "self-update: $why"
kill "$daemon" && wait "$daemon" 2>/dev/null || true
ok "self-update over HTTPS: $version -> ${next_arm64:0:12}, restarted in place as the daemon"

# --- the app, against Debian's arm64 SDL2
set +e
arm "$exe" >/dev/null 2>"$work/app.err"
set -e
if grep -q "not part of this build" "$work/app.err"; then
  not_run "the app: this executable has no app yet ($(tail -n 1 "$work/app.err" | sed "s|^[0-9/]* [0-9:]* ||"))"
  not_run "the app without SDL2 on the device"
else
  # No SDL2 at all: the glibc-only root has none.
  set +e
  env "${device_env[@]}" QUORVANE_DATA="$work/app-data" SDL_VIDEODRIVER=dummy timeout 120 \
    qemu-aarch64 -L "$glibc_root" "$exe" >/dev/null 2>"$work/nosdl.err"
  status=$?
  set -e
  ((status == 1)) || failed "the app without SDL2 ended with status $status: $(cat "$work/nosdl.err")"
  grep -q "loading SDL2" "$work/nosdl.err" || failed "the app without SDL2 said: $(cat "$work/nosdl.err")"
  ok "the app without SDL2: \"$(grep "loading SDL2" "$work/nosdl.err" | tail -n 1 | sed "s|^[0-9/]* [0-9:]* ||")\""

  # Debian's SDL2 with the dummy video driver; a stand-in in front of it pushes Back
  # once a frame was shown.
  # The stand-in needs "libSDL2-real.so", which at run time is Debian's SDL2 under
  # that name (linked against a stub of that name, since the linker would record the
  # real library's own name, which is the stand-in's).
  shim="$work/shim"
  mkdir -p "$shim" "$work/stub"
  echo 'void quorvane_sdl_real_stub(void) {}' >"$work/stub/stub.c"
  aarch64-linux-gnu-gcc -shared -fPIC -Wl,-soname,libSDL2-real.so -o "$work/stub/libSDL2-real.so" "$work/stub/stub.c"
  aarch64-linux-gnu-gcc -O2 -shared -fPIC -Wl,-soname,libSDL2-2.0.so.0 -o "$shim/libSDL2-2.0.so.0" \
    "$here/sdl_back.c" -L"$work/stub" -Wl,--no-as-needed -lSDL2-real -ldl
  ln -s "$sysroot/usr/lib/aarch64-linux-gnu/libSDL2-2.0.so.0" "$shim/libSDL2-real.so"
  set +e
  env "${device_env[@]}" QUORVANE_DATA="$work/app-data" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout 300 qemu-aarch64 -L "$sysroot" -E LD_LIBRARY_PATH="$shim" "$exe" >/dev/null 2>"$work/sdl.err"
  status=$?
  set -e
  ((status == 0)) || failed "the app with SDL2 ended with status $status: $(tail -n 5 "$work/sdl.err")"
  grep -q "sdl_back: frame 1 shown" "$work/sdl.err" || failed "the app showed no frame: $(tail -n 5 "$work/sdl.err")"
  grep -q "sdl_back: Back sent" "$work/sdl.err" || failed "Back was never asked for"
  ok "the app opened Debian's arm64 SDL2 (dummy video), showed $(grep -c 'frame .* shown' "$work/sdl.err") frame(s) and ended on Back"
fi

echo "$passed checks passed under qemu-aarch64" >&2
