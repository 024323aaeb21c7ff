#!/usr/bin/env bash
# The main job: the driver module on a simulated panel, driving a live X
# display. Uses $DISPLAY or --display NAME; starts its own Xvfb when neither
# is given. Shows every event and where the pointer went, then stops all it
# started. Builds in build-run without the tests and mbexpad, which need more
# packages (scripts/test.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
display=${DISPLAY:-}
if [ "${1:-}" = "--display" ] && [ -n "${2:-}" ]; then display=$2; fi

scripts/setup.sh
build=build-run
cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTOVAN_MBEXPAD=OFF >/dev/null
cmake --build $build -j "$(nproc)" --target tovanposd tovansim tovanpos >/dev/null

# Only a live driver stops the run, since the demo's driver would share its
# bridge. Every live driver holds the lock beside /tmp/dori, which no one
# but its user can open; a bridge left by a driver that died is taken over,
# and another user's is left alone by the demo's driver.
if [ -O /tmp/dori.lock ] && [ ! -L /tmp/dori.lock ] && ! flock -n /tmp/dori.lock true; then
    echo "run: another tovanpos driver is running here (it holds /tmp/dori); stop it first" >&2
    exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$display" ]; then
    exec 3> "$work/displayfd"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    exec 3>&-
    for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
    display=":$(cat "$work/displayfd")"
    echo "run: started Xvfb on $display (1024x768)"
else
    echo "run: using the display $display"
fi

$build/bin/tovansim --script scripts/demo.tovansim --link "$work/panel" \
    > "$work/sim.out" 2> "$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/panel" ] && break; sleep 0.05; done
echo "run: simulated panel on $(head -n1 "$work/sim.out")"

cat > "$work/XF86Config" <<CONF
Section "Xinput"
    SubSection "tovanpos"
        Port "$work/panel"
        DeviceName "touchpanel"
        Beep 0
    EndSubSection
EndSection
CONF

echo "run: tovanposd --events (raw panel position -> screen position)"
$build/bin/tovanposd --module $build/lib/tovanpos.so --config "$work/XF86Config" \
    --display "$display" --events --log "$work/tovanposd.log" 2>> "$work/tovanposd.log" &
daemon=$!
pids+=($daemon)

for _ in $(seq 200); do
    grep -q "script done" "$work/sim.err" && break
    if ! kill -0 "$daemon" 2>/dev/null; then
        echo "run: tovanposd failed; its own words:" >&2
        cat "$work/tovanposd.log" >&2
        exit 1
    fi
    sleep 0.05
done
sleep 0.2
echo "run: the pointer is at $(DISPLAY=$display xdotool getmouselocation | cut -d' ' -f1-2)"
kill -TERM "$daemon"
wait "$daemon" && echo "run: tovanposd stopped; /tmp/dori $( [ -e /tmp/dori ] && echo is left || echo is gone)"
