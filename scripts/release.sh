#!/usr/bin/env bash
# release.sh: makes a release for the handheld and proves what this machine can prove.
#
#   - an arm64 executable that needs nothing but glibc 2.35 (static libcurl, OpenSSL,
#     expat, FreeType, PNG, zlib, QR and C++ runtime; Debian's CA
#     certificates built in), and an x86_64 one for PCs, as static (it needs glibc 2.36,
#     this machine's);
#   - a bundle per firmware (scripts/release/bundles.sh: the launcher where that
#     firmware's menu looks for it, the program beside it), zipped, and latest.json for
#     the service's download folder;
#   - under qemu-aarch64: the version, a sync with the local service, each firmware's
#     bundle started as its menu starts it, each boot hook written as the app writes it
#     and run as that firmware's init runs it, a self-update from this build to a next
#     one over HTTPS from every bundle's folder, and the app against Debian's arm64
#     SDL2 (once the executable has the app).
#
# Installs what it needs (scripts/setup.sh); arm64 packages only ever go into a private
# sysroot under build/third-party. Output in build/release (QUORVANE_RELEASE_OUT).
# QUORVANE_RELEASE_CHECKS=0 skips the checks under qemu.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=cross_env.sh
source "$root/scripts/cross_env.sh"
cc=$triplet-gcc
objdump=$triplet-objdump
# shellcheck source=release/checks.sh
source "$root/scripts/release/checks.sh"

out=${QUORVANE_RELEASE_OUT:-$root/build/release}
arm_build="$root/build/arm64-release"
amd_build="$root/build/amd64-release"
dev_build="$root/build/main"
started=$SECONDS

prepare_cross
ca=$(ca_bundle)
prove_checks_bite

# The release executables.
say "arm64 release build ($arm_build)"
if [[ ! -f "$arm_build/build.ninja" ]]; then
  cmake -S "$root" -B "$arm_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64.cmake" \
    -DQUORVANE_SYSROOT="$sysroot" -DQUORVANE_RELEASE=ON -DQUORVANE_STATIC=ON -DQUORVANE_TESTS=OFF \
    -DQUORVANE_CA_BUNDLE="$ca" >/dev/null
fi
# The screens tool links the screen toolkit (FreeType, PNG, QR, the fonts) as the app
# will: it must pass the same checks. The boot check, built from the same code, writes
# each firmware's boot hook as the app does, for the checks under qemu; it goes in no
# bundle.
ninja -C "$arm_build" -j"$jobs" quorvane quorvane-screens quorvane-boot-check >&2

say "x86_64 release build ($amd_build)"
prepare_amd64_static
# A folder configured before the x86_64 release was static would keep finding the
# machine's shared libraries in its cache.
if ! grep -qx 'QUORVANE_STATIC:BOOL=ON' "$amd_build/CMakeCache.txt" 2>/dev/null; then rm -rf "$amd_build"; fi
cmake -S "$root" -B "$amd_build" -G Ninja -DQUORVANE_RELEASE=ON -DQUORVANE_STATIC=ON -DQUORVANE_TESTS=OFF \
  -DCMAKE_PREFIX_PATH="$amd64_static" -DQUORVANE_CA_BUNDLE="$ca" >/dev/null
ninja -C "$amd_build" -j"$jobs" quorvane >&2

rm -rf "$out"
mkdir -p "$out"
$triplet-strip -o "$out/quorvane-arm64" "$arm_build/quorvane"
$triplet-strip -o "$out/quorvane-screens-arm64" "$arm_build/quorvane-screens"
strip -o "$out/quorvane-amd64" "$amd_build/quorvane"

for f in "$out/quorvane-arm64" "$out/quorvane-screens-arm64"; do
  check_glibc "$f" || die "$(basename "$f") would not run on the handheld's glibc $glibc_limit"
  check_needed "$f" || die "$(basename "$f") needs more than the C library"
done
objdump=objdump check_needed "$out/quorvane-amd64" || die "quorvane-amd64 needs more than the C library"

# A bundle per firmware, each laid out as it goes on the card (or the PC's folder).
"$root/scripts/release/bundles.sh" "$out" "$out/quorvane-arm64" "$out/quorvane-amd64" >"$out/bundles.txt"

# The manifest the service publishes beside the executables.
member() {
  local file=$1
  printf '{"sha256": "%s", "size": %d, "path": "%s"}' \
    "$(sha256sum "$file" | cut -d' ' -f1)" "$(stat -c %s "$file")" "$(basename "$file")"
}
printf '{\n  "arm64": %s,\n  "amd64": %s\n}\n' "$(member "$out/quorvane-arm64")" "$(member "$out/quorvane-amd64")" \
  >"$out/latest.json"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$out/latest.json" || die "latest.json is no JSON"

report() {
  local name=$1 file=$2
  local size
  size=$(stat -c %s "$file")
  printf '%-26s %9d bytes (%.2f MiB)  glibc %s  NEEDED %s\n' "$name" "$size" "$(echo "$size / 1048576" | bc -l)" \
    "$(highest_glibc "$file")" "$(needed_libraries "$file" | tr '\n' ' ')"
}
{
  echo
  echo "release in $out"
  report "quorvane (arm64)" "$out/quorvane-arm64"
  report "quorvane-screens (arm64)" "$out/quorvane-screens-arm64"
  objdump=objdump report "quorvane (x86_64)" "$out/quorvane-amd64"
  echo "arm64 sha256 $(sha256sum "$out/quorvane-arm64" | cut -d' ' -f1)"
  echo "amd64 sha256 $(sha256sum "$out/quorvane-amd64" | cut -d' ' -f1)"
  limit=$((8 * 1024 * 1024))
  size=$(stat -c %s "$out/quorvane-arm64")
  if ((size > limit)); then echo "note: the arm64 executable is over the 8 MiB goal"; fi
  while read -r zip; do
    echo "bundle: $out/$zip ($(stat -c %s "$out/$zip") bytes)"
    unzip -Z -l "$out/$zip" | awk '/^[-d]/ {print "  " $1 " " $4 " " $NF}'
  done <"$out/bundles.txt"
  echo "manifest: $out/latest.json"
  echo "built in $((SECONDS - started)) s"
} >&2

if [[ "${QUORVANE_RELEASE_CHECKS:-1}" == 0 ]]; then exit 0; fi

# The checks under qemu need the local service (built natively) and run the arm64
# programs through qemu-aarch64, also when one starts another (binfmt_misc).
say "local service ($dev_build)"
"$root/scripts/build.sh" "$dev_build" quorvane-server
enable_arm64_binfmt
"$root/scripts/release/qemu_checks.sh" "$out" "$dev_build/quorvane-server" "$sysroot" "$arm_build/quorvane-boot-check"
