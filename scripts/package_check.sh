#!/usr/bin/env bash
# Builds the Debian packages and installs them as the README does
# (scripts/package.sh), lets lintian judge them (any error fails), and runs
# the installed files alone: every manual page renders without a warning;
# the user units and the system unit pass systemd-analyze verify, and the
# system service's user and group exist; on Xvfb, the installed
# tovansim and tovanposd with its default module path move the pointer with
# one touch; in a user manager of its own, the kiosk's session target starts
# tovanposd, which is not started at all without its configuration.
# As root on Debian 12, a bare root included: it installs what it needs.
# The runs are in private namespaces, like the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 -y "$@"; }

# Earlier versions came as one package "tovanpos" that held every file.
if dpkg -S /usr/lib/xorg/modules/input/tovanpos_drv.so 2> /dev/null | grep -q '^tovanpos:'; then
    apt_get purge tovanpos > /dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PACKAGE_DIR=$work scripts/package.sh
apt_get install --no-install-recommends lintian xvfb xdotool groff-base man-db systemd \
    util-linux > /dev/null
packages=(xserver-xorg-input-tovanpos tovanpos tovancal-screen mbexpad)

echo "package_check: lintian"
lintian_status=0
lintian --fail-on error -I "$work"/*.changes > "$work/lintian" 2>&1 || lintian_status=$?
grep -v 'not recommended' "$work/lintian" || echo "package_check: lintian: no tag at all"
[ $lintian_status -eq 0 ] || { echo "package_check: lintian finds errors" >&2; exit 1; }

dpkg -L "${packages[@]}" | grep -E 'bin/|\.so$|man/.*\.gz$|\.service$|\.target$|\.desktop$'
dpkg -s xserver-xorg-input-tovanpos | grep -E '^(Depends|Provides|Recommends):'

for page in $(dpkg -L "${packages[@]}" | grep -E '/man/man[0-9]/.*\.gz$'); do
    warnings=$(zcat "$page" | groff -ww -man -z 2>&1)
    if [ -n "$warnings" ]; then
        echo "package_check: $page: $warnings" >&2
        exit 1
    fi
done
echo "package_check: every manual page renders without a warning"

units=$(dpkg -L tovanpos | grep -E '/systemd/user/.*\.(service|target)$')
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify $units
echo "package_check: systemd-analyze verify passes the user units"
systemd-analyze verify $(dpkg -L tovanpos | grep -E '/systemd/system/.*\.service$')
getent passwd tovanpos > /dev/null && getent group uinput > /dev/null ||
    { echo "package_check: the installation made no user tovanpos or no group uinput" >&2; exit 1; }
echo "package_check: systemd-analyze verify passes the system unit; its user and group exist"

tests/private_ns.sh bash -c '
    set -euo pipefail
    cd /
    exec 3> /tmp/displayfd
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
    xvfb=$!
    exec 3>&-
    for _ in $(seq 100); do [ -s /tmp/displayfd ] && break; sleep 0.05; done
    display=":$(cat /tmp/displayfd)"
    printf "commands 2\nwait 200\ndown 2048 1024\nup 2048 1024\n" > /tmp/touch
    tovansim --link /tmp/panel --script /tmp/touch > /dev/null 2> /tmp/sim.err &
    sim=$!
    for _ in $(seq 100); do [ -e /tmp/panel ] && break; sleep 0.05; done
    printf "Section \"Xinput\"\n SubSection \"tovanpos\"\n  Port \"/tmp/panel\"\n  Beep 0\n EndSubSection\nEndSection\n" > /tmp/XF86Config
    tovanposd --config /tmp/XF86Config --display "$display" --events > /tmp/events 2> /tmp/daemon.err &
    daemon=$!
    for _ in $(seq 100); do grep -q "script done" /tmp/sim.err && break; sleep 0.05; done
    sleep 0.3
    where=$(DISPLAY=$display xdotool getmouselocation | cut -d" " -f1-2)
    kill $daemon $sim $xvfb 2>/dev/null || true
    wait 2>/dev/null || true
    cat /tmp/events
    echo "package_check: the pointer is at $where"
    if [ "$where" != "x:512 y:192" ]; then cat /tmp/daemon.err >&2; exit 1; fi'

tests/user_session_check.sh
echo "package_check: the installed files work"
