#!/bin/sh
# Counts the wake-ups (context switches) and the CPU time of mbexpad over
# 10 s of quiet, once its window is up beside a driver's bridge: it follows
# the bridge through a file monitor, so it should not wake at all. Runs as
# root, in a private mount namespace with a /tmp of its own, on an Xvfb of
# its own. Usage: bench/mbexpad_idle.sh [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
exec "$here/tests/private_ns.sh" sh -c '
    build=$1
    exec 3> /tmp/displayfd
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
    xvfb=$!
    exec 3>&-
    while [ ! -s /tmp/displayfd ]; do sleep 0.05; done
    printf "Section \"Xinput\"\n SubSection \"tovanpos\"\n  Port \"/tmp/panel\"\n  Beep 0\n EndSubSection\nEndSection\n" > /tmp/XF86Config
    "$build/bin/tovansim" --link /tmp/panel --script /dev/null > /dev/null 2>&1 &
    sim=$!
    while [ ! -e /tmp/panel ]; do sleep 0.05; done
    display=":$(cat /tmp/displayfd)"
    "$build/bin/tovanposd" --module "$build/lib/tovanpos.so" --config /tmp/XF86Config \
        --display "$display" > /dev/null 2>&1 &
    daemon=$!
    while [ ! -e /tmp/dori ]; do sleep 0.05; done
    DISPLAY=$display "$build/bin/mbexpad" > /dev/null 2>&1 &
    selector=$!
    sleep 2  # the window comes up and settles
    switches() { awk "/ctxt_switches/ { n += \$2 } END { print n }" /proc/$selector/status; }
    cpu() { awk "{ print int(\$1 / 1000000) }" /proc/$selector/schedstat; }
    s0=$(switches) c0=$(cpu)
    sleep 10
    s1=$(switches) c1=$(cpu)
    kill $selector $daemon $sim $xvfb 2>/dev/null; wait 2>/dev/null || true
    echo "mbexpad over 10 s of quiet: $((s1 - s0)) wake-ups, $((c1 - c0)) ms of CPU (target: 0 wake-ups)"
    [ $((s1 - s0)) -eq 0 ]' sh "$build"
