#!/usr/bin/env bash
# Builds the Debian packages from this checkout as Debian builds them
# (dpkg-buildpackage with debhelper, never more compilers than cores) into
# build-deb/ (or $PACKAGE_DIR), and installs them with apt-get: the ones
# named, or all four. As root, or as a user who may sudo; installs what
# the build needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${PACKAGE_DIR:-$PWD/build-deb}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=600 -y "$@"; }

apt_get update > /dev/null
apt_get build-dep ./ > /dev/null
# dpkg-buildpackage writes the packages beside the folder it builds, and
# its own files into it: it builds a copy.
rm -rf "$out/src"
mkdir -p "$out/src"
tar --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$out/src" -xf -
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
if ! (cd "$out/src" &&
    DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" \
        dpkg-buildpackage -b -us -uc) > "$out/build.log" 2>&1; then
    tail -n 50 "$out/build.log" >&2
    echo "package: the build failed; $out/build.log has all it said" >&2
    exit 1
fi
rm -rf "$out/src"
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(xserver-xorg-input-tovanpos tovanpos tovancal-screen mbexpad)
debs=()
for p in "${packages[@]}"; do debs+=("$out/${p}_"*.deb); done
apt_get install --reinstall "${debs[@]}" > /dev/null
echo "package: built $(cd "$out" && echo *.deb)"
echo "package: installed ${packages[*]}"
