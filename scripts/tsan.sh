#!/usr/bin/env bash
# Builds the app's threaded tests with ThreadSanitizer in a folder of their own and runs
# them: the frame loop, the start task, the sync worker and the update task share the
# screen record, the request queue and the data folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/tsan"
QUORVANE_CMAKE_OPTIONS="-DQUORVANE_TSAN=ON" "$root/scripts/build.sh" "$build" app_test app_flow_test
# exitcode: a run with a report fails even when every test passed.
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1"
status=0
for t in app_test app_flow_test; do
  echo "== $t under ThreadSanitizer"
  "$build/tests/$t" --gtest_brief=1 || status=$?
done
exit "$status"
