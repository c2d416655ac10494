#!/usr/bin/env bash
# proof.sh: runs the proofs at scale and writes docs/proof.md, a report a user can
# read: the randomized multi-device test over many seeds, the crash test with many
# kills of the real `quorvane sync`, every fuzz target under libFuzzer, the whole test
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the benchmarks.
#
# Settings (environment), with their defaults:
#   PROOF_SEEDS=5000        seeds of the randomized test (split over two processes)
#   PROOF_STEPS=60          random steps per seed
#   PROOF_KILLS=100         kills of `quorvane sync` in the crash test
#   PROOF_CRASH_MIB=16      largest save in the crash test, MiB
#   PROOF_FUZZ_SECONDS=240  libFuzzer time per target (0 skips the fuzzing)
#   PROOF_SUITE=1           run the whole test suite (scripts/test.sh); 0 skips it
#   PROOF_BENCH=1           run the benchmarks; 0 skips them
#   PROOF_OUT=docs/proof.md where the report goes
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=${PROOF_SEEDS:-5000}
steps=${PROOF_STEPS:-60}
kills=${PROOF_KILLS:-100}
crash_mib=${PROOF_CRASH_MIB:-16}
fuzz_seconds=${PROOF_FUZZ_SECONDS:-240}
out=${PROOF_OUT:-$root/docs/proof.md}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/scripts/setup.sh"
build="$root/build/sanitize"
QUORVANE_CMAKE_OPTIONS="-DQUORVANE_SANITIZE=ON" "$root/scripts/build.sh" "$build" proof_test quorvane
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
seconds() { date +%s; }

# --- the randomized multi-device test --------------------------------------------------
echo "randomized test: $seeds seeds of $steps steps" >&2
t0=$(seconds)
half=$(( (seeds + 1) / 2 ))
pids=()
for part in 0 1; do
  start=$(( 1 + part * half ))
  count=$(( part == 0 ? half : seeds - half ))
  QUORVANE_SEEDS=$count QUORVANE_SEED_START=$start QUORVANE_STEPS=$steps \
    "$build/tests/proof_test" --gtest_filter='Shards/RandomSeeds.*' >"$work/sim$part.log" 2>&1 &
  pids+=($!)
done
sim_status=ok
for p in "${pids[@]}"; do wait "$p" || { sim_status=FAILED; failed=1; }; done
sim_seconds=$(( $(seconds) - t0 ))
cat "$work"/sim*.log > "$work/sim.log"
sum() { grep -o "$1=[0-9]*" "$work/sim.log" | cut -d= -f2 | awk '{s+=$1} END {print s+0}'; }
sim_failure=$(grep -m1 -A3 '^seed [0-9]*:' "$work/sim.log" || true)
sim_failing=$(sed -n 's/^proof-sim failing seeds: //p' "$work/sim.log" | tr '\n' ' ')

# --- crash consistency -----------------------------------------------------------------
echo "crash test: $kills kills" >&2
t0=$(seconds)
crash_status=ok
QUORVANE_KILLS=$kills QUORVANE_CRASH_MIB=$crash_mib "$build/tests/proof_test" --gtest_filter='Killed.*' \
  >"$work/crash.log" 2>&1 || { crash_status=FAILED; failed=1; }
crash_seconds=$(( $(seconds) - t0 ))
crash_line=$(grep -m1 '^proof-crash:' "$work/crash.log" || echo "proof-crash: (no figures: see the failure)")
crash_field() { echo "$crash_line" | grep -o "$1=[0-9]*" | cut -d= -f2; }

# --- fuzzing ---------------------------------------------------------------------------
fuzz_lines="(skipped: PROOF_FUZZ_SECONDS=0)"
if (( fuzz_seconds > 0 )); then
  echo "fuzzing: $fuzz_seconds s per target" >&2
  if ! "$root/scripts/fuzz.sh" "$fuzz_seconds" >"$work/fuzz.log" 2>"$work/fuzz.err"; then failed=1; fi
  fuzz_lines=$(grep '^fuzz ' "$work/fuzz.log" || echo "(the fuzz build failed: $(tail -3 "$work/fuzz.err"))")
fi

# --- the whole suite under the sanitizers ----------------------------------------------
suite_line="(skipped: PROOF_SUITE=0)"
tsan_lines="(skipped: PROOF_SUITE=0)"
screen_key="(skipped: PROOF_SUITE=0)"
if [[ ${PROOF_SUITE:-1} == 1 ]]; then
  echo "the whole test suite under ASan+UBSan" >&2
  if ! "$root/scripts/test.sh" >"$work/suite.log" 2>&1; then failed=1; fi
  suite_line=$(grep -E '^[0-9]+% tests passed' "$work/suite.log" || echo "(no summary: see scripts/test.sh)")
  tsan_lines=$(awk '/^== .* under ThreadSanitizer/ {t = $2}
                    /^\[  PASSED  \]|^\[  FAILED  \]|^WARNING: ThreadSanitizer/ {print t ": " $0}' "$work/suite.log")
  [[ -n $tsan_lines ]] || tsan_lines="(no ThreadSanitizer run in the suite's output)"
  screen_key=$(grep -E 'AnEchoedKeyIsNeverOnTheScreen .*(Passed|Failed)' "$work/suite.log" | grep -oE 'Passed|\*\*\*Failed' | head -1)
  screen_key=${screen_key:-"(not in the suite's output)"}
fi

# --- benchmarks ------------------------------------------------------------------------
bench_text="(skipped: PROOF_BENCH=0)"
if [[ ${PROOF_BENCH:-1} == 1 ]]; then
  bench_text=""
  for b in sync_pass pass_memory net_memory ui_redraw; do
    echo "benchmark $b" >&2
    bench_text+="### bench/$b.sh"$'\n\n'"\`\`\`"$'\n'
    bench_text+="$("$root/bench/$b.sh" 2>&1 | grep -v '^\[' | tail -40 || echo "bench/$b.sh failed")"
    bench_text+=$'\n'"\`\`\`"$'\n\n'
  done
fi

open_findings=$(
  grep -rho 'TEST[_F]*([A-Za-z]*, DISABLED_[A-Za-z]*)' "$root/tests" | sed 's/TEST[_F]*(\(.*\), DISABLED_\(.*\))/\1.\2/' || true
  cd "$root" && ls -d tests/fuzz/pending/*/* 2>/dev/null || true)
open_findings=${open_findings:-"(none)"}

# --- the report ------------------------------------------------------------------------
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
cpu=$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)
mkdir -p "$(dirname "$out")"
cat >"$out" <<REPORT
# What was proven, and how

Written by \`scripts/proof.sh\` on $(date -u +"%Y-%m-%d %H:%M UTC") for commit \`$commit\`, on
$(nproc) cores ($cpu) with $(free -g | awk '/^Mem:/ {print $2}') GiB of memory. Every figure below was
measured in that run; rerun the script to check them.

## Randomized multi-device test: $sim_status

Several simulated handhelds (two or three, each with its own card and data folder,
some keeping file times to 2 seconds as FAT32 does, each running one of the stock
firmware, Knulli, ROCKNIX, MinUI, muOS or EmuDeck with that firmware's folders, names
and launcher for the same games) share one account on the local service, in one
process, so that a save made on one firmware must continue on the others. Each seed runs $steps random steps: the emulators write saves
(same size and same time stamp within the card's time tick, earlier contents again,
in place or by rename, in the save's own folder or in a stale sub-folder), also at the
worst moments inside a pass (after the scan, before an upload is sent, between a
download and its rename); passes run on random devices; games start and stop; clocks
are set back, forward, or lost to 2001; games are added; state.json is lost; and
faults strike at random: the service failing a request (500, 503, 507, 404, 402,
401), a body cut short, an answer that stalls until the client times out, a request
carried out whose answer is lost (an upload stored, the device told nothing), a pass
cancelled, a flush of a written file failing. After the two quiet passes a third
round must send and write nothing; the versions it stores all the same are counted
below. After every step: no version is lost
(every content a save held when a pass began, or that the emulator wrote during a
pass, is still in that file or in the service's history), no save of a running game
was written, and state.json and config.json parse (config.json stays 0600). At the
end the faults stop, the games end, every device runs two passes minutes apart, and
every device and the service must hold the same content for every save whose game is
on that device, but for a save whose last write kept its size and times (a restored
time, a write through a mapping) while the device's hash cache still takes it for the
service's copy: a scan cannot see such a write until the file changes visibly again,
and it is counted below (it stays on the card, and is read again before anything
replaces it).

| Figure | Value |
|---|---|
| seeds | $seeds (replay one with \`QUORVANE_SEED=N build/sanitize/tests/proof_test --gtest_filter='RandomSeedsReplay.*'\`) |
| steps | $(sum steps) |
| passes (of which ended by a fault) | $(sum passes) ($(sum failed_passes)) |
| emulator writes (of which inside a pass) | $(sum edits) ($(sum seam_edits)) |
| faults injected (flushes made to fail) | $(sum faults) ($(sum failed_flushes)) |
| versions checked against device and history | $(sum versions_checked) |
| versions in the service's history at the end | $(sum versions_stored) |
| versions stored by passes after the devices converged | $(sum quiet_resends) |
| saves left unsent at the end by a write that kept size and times | $(sum hidden_writes) |
| symbolic links put where a save or a folder of saves would be | $(sum links) |
| time (2 processes, ASan+UBSan build) | ${sim_seconds} s |

${sim_failing:+Failing seeds: $sim_failing

}${sim_failure:+First failure:

\`\`\`
$sim_failure
\`\`\`
}
## Crash consistency: $crash_status

The real \`quorvane sync\` (ASan build) synced saves of 1 to $crash_mib MiB both ways
(another handheld uploading new versions, the emulator writing new ones) and was killed
with SIGKILL at a random moment of its pass, $kills times. After every kill: each save
held one whole version (every byte checked against the version its header names), no
\`.quorvane\` temporary file was listed as a save, state.json and config.json parsed,
and what the card held when the pass began was on the card or in the service's
history. Every fourth kill, a pass left alone succeeded and left both sides equal.

| Figure | Value |
|---|---|
| kills | $(crash_field kills) |
| of which fell within a pass (the process died of the kill) | $(crash_field killed_mid_pass) |
| of which came after the pass had ended | $(crash_field finished_first) |
| length of a whole pass, for choosing the moments | $(crash_field pass_ms) ms |
| time | ${crash_seconds} s |

## Fuzzing

Each target ran under libFuzzer (clang 16, ASan+UBSan) for $fuzz_seconds s from its corpus
in \`tests/fuzz/corpus\`; inputs that once broke a target stay in
\`tests/fuzz/regressions\` and run in every test run.

\`\`\`
$fuzz_lines
\`\`\`

## The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer

\`scripts/test.sh\`: $suite_line

## Threads under ThreadSanitizer, and the app's screenshots

\`scripts/tsan.sh\` (the last step of \`scripts/test.sh\`) builds the threaded tests with
ThreadSanitizer and runs them: the log written from many threads (\`base_test\`), the
pass whose listings run beside the card scan (\`engine_test\`), and the app's frame
loop, start task, sync worker, update task and screen record (\`app_test\`,
\`app_flow_test\`). A report fails the run even when every test passed.

\`\`\`
$tsan_lines
\`\`\`

The app's screenshots are drawn from its screen record and nothing else;
\`AppFlow.AnEchoedKeyIsNeverOnTheScreen\` syncs against a service that echoes the device
key in every text it can send (failure bodies, a broken listing, a redirect's Location)
and checks every state the record went through for every form of the key: $screen_key

## Benchmarks

Each script builds an optimised \`build/bench\` and states how it measures.

$bench_text
## Faults these proofs found, fixed since

Each is kept as a test that failed before its fix:

- A save changed on both sides whose game is not on the device was uploaded twice
  more by every pass, each adding two versions to the account's history
  (\`EngineFindings.ConflictWithoutItsGameIsSentAgainByEveryPass\`, found by the
  simulation).
- With the clock set back, a cached hash hid a same-size rewrite within the card's time
  tick, and the service's copy was downloaded over the emulator's save
  (\`EngineFindings.ClockSetBackLetsTheCacheHideASameTickRewrite\`, found by the
  simulation).
- Quoting a character the log cannot show as \`\\u008c\` could join the rest of the text
  into the Base64 form of the device key after the key had been removed
  (\`KeyFindings.QuotingNeverSpellsTheKeyAfterItWasRemoved\` and
  \`tests/fuzz/regressions/listing\`, found by the listing fuzz target).

## Faults found and not fixed yet

Each has its smallest case, disabled until the fix, or a fuzz input kept aside:

\`\`\`
$open_findings
\`\`\`

## What this does not cover

- A real FAT32 card: the simulation stamps FAT32's 2-second times on files of a
  memory file system; the kernel's vfat driver, its caches and a card's own
  controller are not exercised.
- A real power cut: SIGKILL ends the process but keeps everything it wrote in the
  kernel's cache. What reaches the card before power goes is not tested here (the
  program flushes each file and its folder for that).
- The device itself: the handheld's processor, its 1 GB of memory shared with the
  emulator, its slow cards, its firmware and a real emulator writing saves.
- The real Quorvane service: the local service stands in for it.
- Time-outs of uploads as such: the simulation stalls answers to listings and
  downloads until the client gives up, and loses answers to uploads the service
  stored; an upload the service stores after the client gave up is not simulated.
REPORT
echo "wrote $out" >&2
exit $failed
