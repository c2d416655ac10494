#!/bin/sh
# Quorvane for the stock firmware's APPS menu. The program lives in the folder
# "quorvane" beside this script and keeps its data folder ("data") beside itself, so
# the card carries everything; the menu may start this script from any folder.

# The stock pad, read with the firmware's button numbers; the background service that
# the app installs inherits the same choice.
export QUORVANE_FIRMWARE=anbernic

# Said on standard error and kept in a log the user can find on the card (or in /tmp
# when the card is read-only), since the menu shows neither.
complain() {
  line="$(date '+%Y/%m/%d %H:%M:%S') quorvane launcher: $1"
  echo "$line" >&2
  { echo "$line" >>"$here/quorvane-launcher.log"; } 2>/dev/null || { echo "$line" >>/tmp/quorvane-launcher.log; } 2>/dev/null
}

here=$(cd "$(dirname "$0")" 2>/dev/null && pwd -P) || here=
if [ -z "$here" ]; then
  here=/tmp
  complain "cannot find the folder of $0"
  exit 1
fi
app="$here/quorvane"
if [ ! -f "$app/quorvane" ]; then
  complain "$app/quorvane is missing: copy the release's Roms/APPS folder onto the card whole"
  exit 1
fi
if [ ! -x "$app/quorvane" ]; then
  complain "$app/quorvane cannot be run: the card's file system holds it without permission to execute"
  exit 1
fi
cd "$app" || { complain "cannot enter $app"; exit 1; }
# Only the program's own commands are passed on: a menu may hand the script its own
# path or a file it was opened with, and the program would refuse that as a command
# instead of opening the app.
case "${1-}" in
  sync | daemon | version) exec ./quorvane "$1" ;;
  *) exec ./quorvane ;;
esac
