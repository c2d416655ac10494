// A stand-in for systemctl, written from what the code asks of it, for the tests of the
// background service: installed as "systemctl" in a folder put first on PATH.
#pragma once

#include <string_view>

namespace quorvane::testing {

// Appends its arguments to "calls" beside itself. When a file "fail-<command>" lies
// there, prints it on standard output, a line on standard error, and exits with status
// 3. It keeps whether the unit is enabled as systemd would ("enable" sets it, "disable"
// clears it, "is-enabled" reports it), for the user's manager ("--user") as for the
// system's.
constexpr std::string_view systemctlStandIn = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/calls"
[ "$1" = --user ] && shift
if [ -f "$here/fail-$1" ]; then
  cat "$here/fail-$1"
  echo "stand-in refuses $1" >&2
  exit 3
fi
case "$1" in
  enable) : > "$here/enabled" ;;
  disable) rm -f "$here/enabled" ;;
  is-enabled) if [ -f "$here/enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
esac
exit 0
)";

}  // namespace quorvane::testing
