#!/usr/bin/env bash
# run.sh SERVER OUT: drives the local service's account pages in Debian's headless
# Chromium (history_pages.mjs) against a service of its own on loopback, and keeps a
# screenshot of every page in OUT/screenshots. Installs the pinned playwright-core into
# OUT with `npm ci` when the lock file changed. Fails, never skips, when Chromium or
# Node is missing: scripts/setup.sh installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$1
out=$(mkdir -p "$2" && cd "$2" && pwd)
chromium=${QUORVANE_CHROMIUM:-/usr/bin/chromium}

[[ -x $chromium ]] || { echo "FAIL: no Chromium at $chromium (scripts/setup.sh installs Debian's chromium)" >&2; exit 1; }
command -v node >/dev/null || { echo "FAIL: node is not installed" >&2; exit 1; }
command -v npm >/dev/null || { echo "FAIL: npm is not installed" >&2; exit 1; }

if ! cmp -s "$here/package-lock.json" "$out/package-lock.json" || [[ ! -d $out/node_modules/playwright-core ]]; then
  cp "$here/package.json" "$here/package-lock.json" "$out/"
  (cd "$out" && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d)
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

password='correct horse'
key=$("$server" issue-key --data "$work/data" --account alice --device 'Pocket <one> & "two"')
other=$("$server" issue-key --data "$work/data" --account alice --device 'Living room')
printf '%s\n' "$password" | "$server" add-account --data "$work/data" --account alice

"$server" --listen 127.0.0.1:0 --data "$work/data" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
url=
for _ in $(seq 1 200); do
  url=$(head -n 1 "$work/service.out" 2>/dev/null || true)
  [[ -n $url ]] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $url ]] || { echo "FAIL: the service did not start:" >&2; cat "$work/service.err" >&2; exit 1; }

rm -rf "$out/screenshots"
mkdir -p "$out/screenshots"
QV_URL=$url QV_KEY=$key QV_OTHER_KEY=$other QV_PASSWORD=$password QV_SHOTS=$out/screenshots \
  QV_CHROMIUM=$chromium QV_PROFILE=$work/profile NODE_PATH=$out/node_modules \
  node "$here/history_pages.mjs" "$out/node_modules/playwright-core/index.mjs"
echo "screenshots: $out/screenshots"
