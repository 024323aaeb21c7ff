#!/bin/sh
# Measures the CPU time tovancal uses while the panel stays idle for 5
# seconds, after a few stray bytes (the case that would busy-loop a reader
# that polls a non-blocking port). Target: under 50 ms.
# Runs as root, in a private mount namespace where a simulated panel stands
# at /dev/ttyS3. Usage: bench/tovancal_idle.sh [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
exec "$here/tests/private_ns.sh" sh -c '
    build=$1
    printf "wait 500\nraw 01 02 03\nwait 5500\n" > /tmp/idle.script
    "$build/bin/tovansim" --script /tmp/idle.script > /tmp/sim.out 2>/dev/null &
    sim=$!
    while [ ! -s /tmp/sim.out ]; do sleep 0.05; done
    mount --bind "$(head -n1 /tmp/sim.out)" /dev/ttyS3
    "$build/bin/tovancal" > /dev/null 2> /tmp/cal.err &
    cal=$!
    sleep 5.5
    # Time on the CPU in nanoseconds, from the scheduler.
    ns=$(awk "{print \$1}" /proc/$cal/schedstat)
    kill $cal $sim 2>/dev/null; wait 2>/dev/null || true
    ms=$((ns / 1000000))
    echo "tovancal CPU time over 5.5 s of an idle line after stray bytes: $ms ms (target < 50 ms)"
    echo "messages on standard error: $(grep -c "Oops" /tmp/cal.err || true) Oops lines"
    [ "$ms" -lt 50 ]' sh "$build"
