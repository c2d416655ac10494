#!/usr/bin/env bash
# test_arm64.sh [CTEST ARGUMENTS...]: builds the whole test suite for arm64, linked as
# the release is (static libraries, Debian's CA certificates built in), and runs it
# under qemu-aarch64 through CMake's cross-compiling emulator. Programs the tests start
# (the executable, the local service, the screens tool) go to qemu through
# binfmt_misc. Installs what it needs; arm64 packages only go into the private sysroot
# under build/third-party.
#
#   scripts/test_arm64.sh                 # everything
#   scripts/test_arm64.sh -R api_test     # one executable's tests
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=cross_env.sh
source "$root/scripts/cross_env.sh"
build="$root/build/arm64-test"

prepare_cross
enable_arm64_binfmt
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64.cmake" \
    -DQUORVANE_SYSROOT="$sysroot" -DQUORVANE_EMULATOR="$(command -v qemu-aarch64)" \
    -DQUORVANE_STATIC=ON -DQUORVANE_CA_BUNDLE="$(ca_bundle)" >/dev/null
fi
ninja -C "$build" -j"$jobs" >&2
cd "$build"
# What takes a second here takes several under emulation: tests that wait for the
# program, or give it a time-out, allow that much longer.
export QUORVANE_TEST_TIME_SCALE=${QUORVANE_TEST_TIME_SCALE:-5}
# Each test runs several times slower under emulation; two at a time keeps the two
# cores busy without starving the local services the tests start.
ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
