#!/usr/bin/env bash
# Builds the threaded tests with ThreadSanitizer in a folder of their own and runs them:
# the log written from many threads (base_test), the pass whose listings run beside
# the card scan (engine_test), and the app, whose frame loop, start task, sync worker
# and update task share the screen record, the request queue and the data folder
# (app_test, app_flow_test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/tsan"
tests=(base_test engine_test app_test app_flow_test)
QUORVANE_CMAKE_OPTIONS="-DQUORVANE_TSAN=ON" "$root/scripts/build.sh" "$build" "${tests[@]}"
# exitcode: a run with a report fails even when every test passed.
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1"
status=0
for t in "${tests[@]}"; do
  echo "== $t under ThreadSanitizer"
  "$build/tests/$t" --gtest_brief=1 || status=$?
done
exit "$status"
