#!/usr/bin/env bash
# build.sh DIR [TARGET...]: configures DIR once (cmake options from
# $QUORVANE_CMAKE_OPTIONS) and builds the given targets, or everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
if [[ ! -f "$dir/build.ninja" ]]; then
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$dir" -G Ninja ${QUORVANE_CMAKE_OPTIONS:-} >/dev/null
fi
ninja -C "$dir" "$@" >&2
