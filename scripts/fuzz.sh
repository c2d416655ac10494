#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the fuzz targets with clang 16 and libFuzzer (with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build/fuzz and runs each for
# SECONDS (default 240) over a working copy of its corpus. Prints one line per target:
#   fuzz <target>: <executions> executions in <seconds> s, <status>
# A crash leaves its input in build/fuzz/artifacts/<target>/; keep it as a regression
# input in tests/fuzz/regressions/<target>/ once the fault is fixed.
#
# Debian 12's libstdc++ enables std::expected only when __cpp_concepts reads as
# C++20's final value (202002); clang 16 implements what it needs but still says
# 201907, so the build states the final value.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-240}
"$root/scripts/setup.sh" clang-16 libclang-rt-16-dev
build="$root/build/fuzz"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -U__cpp_concepts -D__cpp_concepts=202002L" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DQUORVANE_LIBFUZZER=ON >/dev/null
fi
targets=(listing pairing manifest config state http_date stem escape_path local_path running)
ninja -C "$build" -j "${FUZZ_JOBS:-2}" "${targets[@]/#/fuzz_}" >&2
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# The config.json target writes a file per input: memory is faster than a disk.
[[ -w /dev/shm ]] && export TMPDIR=/dev/shm
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  cp -n "$root/tests/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  dict=()
  [[ -f "$root/tests/fuzz/dict/$t.dict" ]] && dict=(-dict="$root/tests/fuzz/dict/$t.dict")
  regressions=()
  [[ -d "$root/tests/fuzz/regressions/$t" ]] && regressions=("$root/tests/fuzz/regressions/$t")
  log="$build/$t.log"
  if "$build/tests/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "${dict[@]}" "$work" "${regressions[@]}" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see ${log#"$root"/} and ${artifacts#"$root"/})"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $t: ${runs:-?} executions in $seconds s, $result"
done
exit $status
