#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the programs need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-connectivity-dev qt6-tools-dev qt6-tools-dev-tools
  qt6-l10n-tools qt6-translations-l10n libqt6opengl6-dev libqt6svg6-dev
  libgl-dev libqcustomplot-dev
  nlohmann-json3-dev libzip-dev zlib1g-dev libssl-dev openssl
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  dbus dbus-daemon python3 python3-dbus python3-gi
  xvfb xauth x11-utils imagemagick famfamfam-flag-png
  unzip util-linux zenity tzdata
  fonts-dejavu-core fonts-wqy-microhei
  # The eye buttons of the password fields and the map buttons of the log headers are emoji.
  fonts-noto-color-emoji
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
