#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get, and runs the installed
# files alone end to end: Xvfb, the installed tovansim, tovanposd with its
# default module path, one touch that moves the pointer. Every manual page
# renders without a warning. As root (apt-get); the run itself is in a
# private mount namespace, like the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-pkg}
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=Release "$@" > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null
rm -f "$build"/tovanpos_*.deb
(cd "$build" && cpack -G DEB > /dev/null 2>&1)
deb=$(realpath "$build"/tovanpos_*.deb)
echo "package_check: built $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$deb" > /dev/null
dpkg -L tovanpos | grep -E 'bin/|\.so$|man/|\.service$|\.desktop$'

for page in $(dpkg -L tovanpos | grep -E '/man/man[0-9]/'); do
    [ -f "$page" ] || continue
    warnings=$(groff -ww -man -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "package_check: $page: $warnings" >&2
        exit 1
    fi
done
echo "package_check: every manual page renders without a warning"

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
echo "package_check: the installed files work"
