#!/usr/bin/env bash
# Installs what building, testing and running need, on Debian 12.
set -euo pipefail
packages=(build-essential cmake pkg-config googletest libgtest-dev util-linux
          libx11-dev libxtst-dev libx11-xcb-dev libxcb-xtest0-dev libgtk-3-dev xvfb xdotool clang libclang-rt-dev
          xserver-xorg-core xserver-xorg-video-dummy xserver-xorg-dev xinput x11-xserver-utils
          libxi-dev libbenchmark-dev xserver-xorg-input-elographics
          openbox matchbox-window-manager xterm)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
