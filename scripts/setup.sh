#!/usr/bin/env bash
# Installs, on Debian 12, what building the driver and running it on a
# simulated panel need (scripts/run.sh); with --tests, also what the whole
# build, the tests, the benchmarks and the fuzz targets need.
set -euo pipefail
packages=(build-essential cmake libx11-dev libx11-xcb-dev libxcb-xtest0-dev libxi-dev libxrandr-dev
          libgtk-3-dev xvfb xdotool)
if [ "${1:-}" = --tests ]; then
    packages+=(pkg-config googletest libgtest-dev libbenchmark-dev util-linux groff
               libxtst-dev libcairo2-dev clang libclang-rt-dev
               xserver-xorg-core xserver-xorg-video-dummy xserver-xorg-dev xinput x11-xserver-utils
               qemu-system-x86 debootstrap e2fsprogs cpio
               xserver-xorg-input-elographics x11-apps openbox matchbox-window-manager xterm systemd)
fi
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
