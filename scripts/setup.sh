#!/usr/bin/env bash
# setup.sh [PACKAGE...]: installs what building, testing and the demo need, and any
# further Debian packages named, from Debian's packages. Safe to run again: it only
# calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libfmt-dev nlohmann-json3-dev libexpat1-dev
  libmicrohttpd-dev libgnutls28-dev libgtest-dev libgmock-dev libbenchmark-dev
  systemd
  rclone curl ca-certificates strace
  libfreetype-dev fonts-dejavu-core libqrcodegencpp-dev libpng-dev zlib1g-dev
  libsdl2-dev libsdl2-2.0-0 xvfb xdotool zbar-tools binutils tesseract-ocr tesseract-ocr-eng util-linux
  zip unzip python3
  chromium nodejs
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
