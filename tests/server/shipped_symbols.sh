#!/usr/bin/env bash
# shipped_symbols.sh SERVER TESTING_LIBRARY: the server that is built for use carries no
# fault injection, while the tests' library does (so the names looked for are right).
set -euo pipefail
server=$1
testing=$2
faults='quorvane::server::(Fault\b|FaultQueue|Resumer|shapedResponse|Service::injectFault|Service::clearFaults|HttpServer::(holdBack|respondWithFault))'

shipped=$(nm -C "$server")
grep -q 'quorvane::server::Service::Start' <<<"$shipped" || { echo "no symbols of the server in $server"; exit 1; }
if found=$(grep -E "$faults" <<<"$shipped"); then
  echo "fault injection in the shipped $server:"
  echo "$found"
  exit 1
fi
grep -qE "$faults" <(nm -C "$testing") || { echo "no fault injection found in $testing either: the names are wrong"; exit 1; }
echo "no fault injection in $server"
