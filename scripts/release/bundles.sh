#!/usr/bin/env bash
# bundles.sh OUT ARM64_EXE AMD64_EXE: the bundle of each firmware, a zip to unpack at
# the card's (or the storage's) root, with the launcher where that firmware's menu looks
# for it. Prints the zips' names, one a line.
#
#   quorvane-handheld-arm64.zip  stock       Roms/APPS/Quorvane.sh, Roms/APPS/quorvane/
#   quorvane-knulli-arm64.zip    Knulli      roms/ports/Quorvane.sh, roms/ports/quorvane/ (at /userdata)
#   quorvane-batocera-arm64.zip  Batocera    the same
#   quorvane-rocknix-arm64.zip   ROCKNIX     the same, the launcher run by bash (at /storage)
#   quorvane-muos-arm64.zip      muOS        MUOS/application/Quorvane/mux_launch.sh and the program
#   quorvane-minui-arm64.zip     MinUI       Tools/<platform>/Quorvane.pak/launch.sh and the program, for
#                                            tg5040, my355, zero28, rgb30, magicmini and rg35xxplus
#   quorvane-spruce-arm64.zip    Spruce      App/Quorvane/launch.sh, config.json and the program
#   quorvane-pc-amd64.zip        PC, Deck    Quorvane/Quorvane.sh, the program, Quorvane/quorvane.desktop
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 arm=$2 amd=$3
template="$here/launcher.sh"

# launcher FILE TITLE FIRMWARE APPDIR FOLDER_ARG SHELL
launcher() {
  local file=$1 title=$2 firmware=$3 appdir=$4 folder_arg=$5 shell=$6 line
  if [[ -n "$firmware" ]]; then
    line="export QUORVANE_FIRMWARE=$firmware"
  else
    line="# (left to detection: EmuDeck and RetroArch are told apart by their files)"
  fi
  mkdir -p "$(dirname "$file")"
  sed -e "1s|.*|#!$shell|" -e "s|@TITLE@|$title|g" -e "s|@FIRMWARE_LINE@|$line|" -e "s|@APPDIR@|$appdir|g" \
    -e "s|@FOLDER_ARG@|$folder_arg|g" "$template" >"$file"
  chmod 0755 "$file"
}

# bundle ZIP LAUNCHER PROGRAM_FOLDER EXE TITLE FIRMWARE FOLDER_ARG SHELL [LAUNCHER PROGRAM_FOLDER]...
# (further pairs: more places in one bundle, each with its launcher and program)
bundle() {
  local zip=$1 launcher_path=$2 program_folder=$3 exe=$4 title=$5 firmware=$6 folder_arg=$7 shell=$8
  local root appdir
  root=$(mktemp -d)
  set -- "$launcher_path" "$program_folder" "${@:9}"
  while (($# >= 2)); do
    launcher_path=$1 program_folder=$2
    shift 2
    # The program folder as the launcher names it: relative to the launcher's folder.
    appdir=$(realpath -m --relative-to="$(dirname "/$launcher_path")" "/$program_folder")
    launcher "$root/$launcher_path" "$title" "$firmware" "$appdir" "$folder_arg" "$shell"
    if [[ "$firmware" == muos ]]; then
      # muOS's frontend reads a launcher's "# KEY: value" lines below the first: the
      # glyph of its icon and its name in the grid (MustardOS/frontend common/fileio.c
      # get_script_value, module/muxapp.c), the help line older releases show.
      sed -i '1a # HELP: Syncs game saves with your account\n# ICON: app\n# GRID: Quorvane' "$root/$launcher_path"
    fi
    mkdir -p "$root/$program_folder"
    install -m 0755 "$exe" "$root/$program_folder/quorvane"
    if [[ "$zip" == *-pc-* ]]; then desktop_entry "$root/$program_folder/quorvane.desktop"; fi
    if [[ "$firmware" == spruce ]]; then spruce_app "$root/$program_folder/config.json"; fi
  done
  rm -f "$out/$zip"
  (cd "$root" && zip -q -X -r "$out/$zip" .)
  rm -rf "$root"
  echo "$zip"
}

# A desktop entry that starts the launcher beside it (%k is the entry's own path), so
# that the folder can go anywhere; copied into ~/.local/share/applications it needs
# Exec= set to the launcher's path.
desktop_entry() {
  cat >"$1" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Quorvane
Comment=Syncs game saves
Exec=sh -c "exec \\"\\$(dirname \\"\\$1\\")/Quorvane.sh\\"" sh %k
Terminal=false
Categories=Game;
ENTRY
}

# Spruce lists each folder of App/ that holds a config.json: its label, what to run
# ("launch.sh" beside it), a line of description, and the devices it is for, by the
# names its menu gives them (spruceUI/spruceOS App/PyUI/main-ui/apps/miyoo/
# miyoo_app_config.py; the 64-bit devices as App/Moonlight/config.json lists them: the
# program is arm64, and Spruce's Miyoo A30 and Mini are 32-bit).
spruce_app() {
  cat >"$1" <<'APP'
{
  "label": "Quorvane",
  "launch": "launch.sh",
  "description": "Syncs your game saves with your account",
  "devices": ["MIYOO_FLIP", "GKD_PIXEL2", "TRIMUI_SMART_PRO", "TRIMUI_SMART_PRO_S", "TRIMUI_BRICK",
              "ANBERNIC_RG34XXSP", "ANBERNIC_RG28XX", "ANBERNIC_RGXX640480", "ANBERNIC_RGCUBEXX", "MAGICX_ZERO28"]
}
APP
}

mkdir -p "$out"
out=$(cd "$out" && pwd)
bundle quorvane-handheld-arm64.zip Roms/APPS/Quorvane.sh Roms/APPS/quorvane "$arm" "the stock firmware's APPS menu" anbernic no /bin/sh
bundle quorvane-knulli-arm64.zip roms/ports/Quorvane.sh roms/ports/quorvane "$arm" "Knulli's Ports" knulli no /bin/sh
bundle quorvane-batocera-arm64.zip roms/ports/Quorvane.sh roms/ports/quorvane "$arm" "Batocera's Ports" batocera no /bin/sh
bundle quorvane-rocknix-arm64.zip roms/ports/Quorvane.sh roms/ports/quorvane "$arm" "ROCKNIX's Ports" rocknix no /bin/bash
bundle quorvane-muos-arm64.zip MUOS/application/Quorvane/mux_launch.sh MUOS/application/Quorvane "$arm" "muOS's Applications" muos yes /bin/sh
# MinUI lists Tools/<platform>/<Name>.pak of the platform it runs on: a pak for each
# platform whose handhelds run an arm64 program (shauninman/MinUI makefile PLATFORMS and
# toolchains; skeleton/EXTRAS/README.txt), and for the rg35xx family as before.
minui_paks=()
for platform in tg5040 my355 zero28 rgb30 magicmini; do
  minui_paks+=("Tools/$platform/Quorvane.pak/launch.sh" "Tools/$platform/Quorvane.pak")
done
bundle quorvane-minui-arm64.zip Tools/rg35xxplus/Quorvane.pak/launch.sh Tools/rg35xxplus/Quorvane.pak "$arm" "MinUI's Tools" minui no /bin/sh "${minui_paks[@]}"
bundle quorvane-spruce-arm64.zip App/Quorvane/launch.sh App/Quorvane "$arm" "Spruce's Apps" spruce no /bin/sh
bundle quorvane-pc-amd64.zip Quorvane/Quorvane.sh Quorvane "$amd" "a PC or a Steam Deck" "" no /bin/sh
