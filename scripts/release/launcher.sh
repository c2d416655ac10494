#!/bin/sh
# Quorvane's launcher for @TITLE@. The program is @APPDIR@/quorvane, from this
# script's folder, and keeps its data folder ("data") beside itself, so the card
# carries everything; the menu may start this script from any folder.

# The firmware is named rather than detected: the background service the app installs
# inherits the same choice.
@FIRMWARE_LINE@

# A folder is entered as named, never through a search path the caller set.
unset CDPATH

# Said on standard error and kept in a log the user can find beside this script (or in
# /tmp when the card is read-only), since the menu shows neither.
complain() {
  line="$(date '+%Y/%m/%d %H:%M:%S') quorvane launcher: $1"
  echo "$line" >&2
  { echo "$line" >>"$here/quorvane-launcher.log"; } 2>/dev/null || { echo "$line" >>/tmp/quorvane-launcher.log; } 2>/dev/null
}

# Sets `found` to the folder `$1` names, as an absolute path (empty when it cannot be
# entered). What a command prints ends in "." before it is cut, so that a name ending
# in a line break keeps it.
folder_of() {
  found=$(cd -- "$1" 2>/dev/null && pwd -P && echo .) || found=..
  found=${found%??}
}

# A menu that hands the script its own folder as the first argument (@FOLDER_ARG@)
# is believed only when that folder holds this very script, not another of its name.
here=
if [ "@FOLDER_ARG@" = yes ] && [ -n "${1-}" ] && [ "${1-}/$(basename -- "$0")" -ef "$0" ]; then
  folder_of "$1"
  here=$found
  shift
fi
if [ -z "$here" ]; then
  own=$(dirname -- "$0"; echo .)
  folder_of "${own%??}"
  here=$found
fi
if [ -z "$here" ]; then
  here=/tmp
  complain "cannot find the folder of $0"
  exit 1
fi
app="$here/@APPDIR@"
app=${app%/.}
if [ ! -f "$app/quorvane" ]; then
  complain "$app/quorvane is missing: unzip the release at the card's root, folders and all"
  exit 1
fi
if [ ! -x "$app/quorvane" ]; then
  complain "$app/quorvane cannot be run: the card's file system holds it without permission to execute"
  exit 1
fi
cd "$app" || { complain "cannot enter $app"; exit 1; }
# Only the program's own commands are passed on: a menu may hand the script its own
# path, its folder or a file it was opened with, and the program would refuse that as a
# command instead of opening the app.
case "${1-}" in
  sync | daemon | version) exec ./quorvane "$1" ;;
  *) exec ./quorvane ;;
esac
