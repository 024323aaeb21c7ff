#!/bin/bash
# tovancal --screen with tovanposd --uinput, the panel in use: under
# weston's kiosk shell (GTK's Wayland backend, no X at all) with wev showing
# where taps land, and under X.Org's libinput driver with X's pointer. The
# simulated panel touches the four targets where a panel of a known
# mounting puts them; the daemon's calibration must then be that mounting,
# and a tap on each target's spot land on it. Last, the system service as
# installed, calibrated by a clerk through its channel.
. /vm/lib.sh

# name, then the true calibration: MinimumX MaximumX MinimumY MaximumY SwapXY.
mountings=("plain 0 4095 0 4095 0"
           "swapped 0 4095 0 4095 1"
           "mirrored 4095 0 0 4095 0"
           "offset 205 4300 205 4300 0")
# In force before: each round must replace it. Raw 2000, 2000 lands on the
# middle of the screen.
old_calibration="MinimumXPosition=400 MaximumXPosition=3600 MinimumYPosition=300 MaximumYPosition=3700"

# What each setup provides: panel_taken (the compositor has the panel),
# before_tool and window_shown (the tool's window is up since),
# escape (a key press of Escape) and landed X Y (the pointer went to that
# pixel, within 3, since mark_pointer), pointer_report (where it went).
start_tool() {
    before_tool
    tool_started=$(cut -d' ' -f1 /proc/uptime)
    # A sanitizer build does not count GTK's memory kept to the end.
    "${as_user[@]}" env ASAN_OPTIONS=detect_leaks=0 tovancal --screen > /tmp/tovancal.out \
        2> /tmp/tovancal.err &
    tool_pid=$!
    check "$setup: tovancal's window shows" wait_for -t 60 window_shown || show /tmp/tovancal.err
}
# Waits for the tool's end, its exit status in tool_status.
wait_tool() {
    wait_for -t 60 sh -c "! kill -0 $tool_pid 2> /dev/null" || stop "$tool_pid"
    wait "$tool_pid"
    tool_status=$?
}
touch_target() {
    local t=$1
    shift
    touch_panel cal "tap $(raw_at $(target_pixel "$t" "$width" "$height") "$width" "$height" "$@")"
}
# Whether "N of 4" is the tool's last count.
counted() {
    [ "$(tr '\r' '\n' < /tmp/tovancal.err | sed -n 's/^\([0-4]\) of 4 .*/\1/p' | tail -n 1)" = "$1" ]
}
tap_lands() {
    local what=$1 raw=$2 x=$3 y=$4
    mark_pointer
    touch_panel cal "tap $raw"
    check "$what" wait_for -t 15 landed "$x" "$y" || pointer_report
}
# The calibration the daemon put in force last, and the one tovancal printed.
daemon_log() {
    if [ "$setup" = service ]; then journalctl -u tovanposd-uinput -o cat; else cat /tmp/tovanposd.log; fi
}
daemon_calibration() {
    daemon_log | sed -n 's/.*"tovan cal": calibrated: \([-0-9]*\) \([-0-9]*\) \([-0-9]*\) \([-0-9]*\)\(.*\)/\1 \2 \3 \4 \5/p' |
        tail -n 1 | sed 's/ , axes swapped$/ 1/; s/ $/ 0/'
}
printed_calibration() {
    awk '/EndSubSection/ { exit }
         $1 == "MinimumXPosition" { a0 = $2 } $1 == "MaximumXPosition" { a1 = $2 }
         $1 == "MinimumYPosition" { b0 = $2 } $1 == "MaximumYPosition" { b1 = $2 }
         $1 == "SwapXY" { swap = 1 }
         END { print a0, a1, b0, b1, swap + 0 }' /tmp/tovancal.out
}

# The seconds from uptime A to uptime B.
seconds() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'
}

# Escape: the tool ends with status 1 and the old calibration stays.
escape_round() {
    start_tool
    touch_target 0 0 4095 0 4095 0
    wait_for counted 1
    escape
    wait_tool
    check "$setup: Escape ends tovancal with status 1" test "$tool_status" = 1
    check "$setup: and it says the calibration is left" \
        grep -q "the calibration in force is left as it was" /tmp/tovancal.err || show /tmp/tovancal.err
    tap_lands "$setup: the old calibration still in force" "2000 2000" $((width / 2)) $((height / 2))
}

# One mounting: four touches (after a refused round, with refuse), then
# the calibration and the taps.
mounting_round() {
    local name=$1 refuse=$2 t got
    shift 2
    start_tool
    if [ -n "$refuse" ]; then
        # The top left twice: the second, meant for the top right, is refused.
        touch_target 0 "$@"
        touch_target 0 "$@"
        check "$setup: a misclick is refused" wait_for grep -q "Misclick" /tmp/tovancal.err
        check "$setup: and the round asked again" kill -0 "$tool_pid"
    fi
    local touched=$(cut -d' ' -f1 /proc/uptime)
    for t in 0 1 2 3; do
        touch_target "$t" "$@"
        [ "$t" = 3 ] || wait_for counted $((t + 1))
    done
    wait_tool
    local ended=$(cut -d' ' -f1 /proc/uptime)
    check "$setup, $name: tovancal applies a calibration" test "$tool_status" = 0 || show /tmp/tovancal.err
    got=$(daemon_calibration)
    check "$setup, $name: the daemon's calibration ($got) is the mounting's ($*)" within "$got" "$*" ||
        daemon_log
    got=$(printed_calibration)
    check "$setup, $name: tovancal prints it ($got)" within "$got" "$*" || show /tmp/tovancal.out
    echo "time: $setup, $name: from the window to the result" \
        "$(sed -n 's/.* in \([0-9.]*\) s\. .*/\1/p' /tmp/tovancal.err) s (tovancal's count)," \
        "from the first of the four touches to tovancal's end $(seconds "$touched" "$ended") s," \
        "from its start $(seconds "$tool_started" "$ended") s"
    for t in 0 1 2 3; do
        set -- $(target_pixel "$t" "$width" "$height") "$@"
        tap_lands "$setup, $name: a tap on target $t's spot lands on ($1, $2)" \
            "$(raw_at "$1" "$2" "$width" "$height" "${@:3}")" "$1" "$2"
        shift 2
    done
}

# Escape, then a round of each mounting given (all of them without one),
# the first after a refused one.
calibrations() {
    start_panel cal
    start_daemon "cal $old_calibration"
    wait_for -t 30 test -S "$XDG_RUNTIME_DIR/tovanposd.socket"
    check "$setup: the panel is a pointer" wait_for -t 30 panel_taken
    escape_round
    local refuse=yes m
    [ $# -gt 0 ] || set -- "${mountings[@]}"
    for m in "$@"; do
        mounting_round "${m%% *}" "$refuse" ${m#* }
        refuse=
    done
    stop "$daemon_pid"
    pull_panel cal
}

# The system service as the package installs it, started by systemd with
# its hardening, user and groups: a member of the group tovanpos calibrates
# its panel through its channel, under weston.
service() {
    setup=service
    check "systemd is the VM's init" test "$(cat /proc/1/comm)" = systemd
    # The bridge of the daemons before, root's, goes with them.
    rm -f /tmp/dori /tmp/dori.lock
    start_panel cal
    local pty=$(readlink -f /tmp/cal) pid groups
    chgrp dialout "$pty"
    chmod 660 "$pty"
    config "cal $old_calibration" > "$(systemctl cat tovanposd-uinput | sed -n 's/^ConditionPathExists=//p')"
    local weston_mark=$(wc -l < /tmp/weston.log)
    systemctl start tovanposd-uinput
    check "systemd starts tovanposd-uinput" systemctl is-active -q tovanposd-uinput
    pid=$(systemctl show -P MainPID tovanposd-uinput)
    check "it runs as the user tovanpos" test "$(stat -c %U "/proc/$pid")" = tovanpos
    groups=$(getent group tovanpos dialout uinput | cut -d: -f3 | sort -n | tr '\n' ' ')
    check "in the groups tovanpos, dialout and uinput alone" \
        test "$(sed -n 's/^Groups:\t*//p' "/proc/$pid/status" | tr ' ' '\n' | grep . | sort -n | tr '\n' ' ')" = "$groups"
    check "with no capability, no new privileges and a system call filter" awk '
        /^CapEff:/ { caps = $2 } /^NoNewPrivs:/ { nnp = $2 } /^Seccomp:/ { filter = $2 }
        END { exit !(caps == "0000000000000000" && nnp == 1 && filter == 2) }' "/proc/$pid/status"
    check "the system read-only to it" nsenter -t "$pid" -m \
        sh -c '! touch /usr/probe 2> /dev/null && ! touch /etc/probe 2> /dev/null'
    check "the panel's device is weston's pointer" wait_for -t 30 \
        sh -c "tail -n +$((weston_mark + 1)) /tmp/weston.log | grep -q 'tovan cal.*pointer'" ||
        journalctl -u tovanposd-uinput
    check "its channel is for the group tovanpos" \
        test "$(stat -c '%U %G %a' /run/tovanpos/tovanposd.socket)" = "tovanpos tovanpos 660"
    wait_for -t 15 test -e /tmp/dori
    check "and so is the bridge" test "$(stat -c '%G %a' /tmp/dori)" = "tovanpos 660"

    # A clerk of the group tovanpos, in a session of weston's.
    useradd -m -G tovanpos clerk
    local uid=$(id -u clerk)
    install -d -m 700 -o clerk -g clerk "/run/user/$uid"
    chmod 711 "$XDG_RUNTIME_DIR"
    chmod 666 "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups env -u XDG_RUNTIME_DIR)
    "${as_user[@]}" tovancal --screen > /dev/null 2> /tmp/tovancal.err
    check "a user not of the group tovanpos cannot measure" \
        grep -q "cannot reach tovanposd at /run/tovanpos/tovanposd.socket: Permission denied" /tmp/tovancal.err ||
        show /tmp/tovancal.err
    as_user=(setpriv --reuid=clerk --regid=clerk --init-groups
             env "XDG_RUNTIME_DIR=/run/user/$uid" "WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY")
    mounting_round "the clerk, offset" "" 205 4300 205 4300 0
    as_user=()

    # Killed, it comes back: a new device, which weston takes, with the
    # calibration of its configuration. The killed daemon left the line
    # closed to others (TIOCEXCL), which only its last close clears: the
    # simulator holds it open, so the panel is plugged in again, a line
    # that no one holds, as a serial port is once its reader is gone.
    local device=$(grep -lx "tovan cal" /sys/class/input/input*/name)
    kill -KILL "$pid"
    pull_panel cal
    start_panel cal
    pty=$(readlink -f /tmp/cal)
    chgrp dialout "$pty"
    chmod 660 "$pty"
    check "killed, systemd starts tovanposd-uinput again" wait_for -t 30 sh -c \
        "systemctl is-active -q tovanposd-uinput && [ \"\$(systemctl show -P NRestarts tovanposd-uinput)\" = 1 ]"
    device_back() {
        local now=$(grep -lx "tovan cal" /sys/class/input/input*/name 2> /dev/null)
        [ -n "$now" ] && [ "$now" != "$device" ]
    }
    check "and the panel is an input device again" wait_for -t 30 device_back ||
        { journalctl -u tovanposd-uinput -o cat | tail -n 20; show /tmp/cal.err; }
    tap_lands "service: a tap after the restart lands with the configured calibration" \
        "2000 2000" $((width / 2)) $((height / 2))

    systemctl stop tovanposd-uinput
    check "systemctl stop ends it, and its device goes" \
        wait_for -t 15 sh -c '! grep -q "tovan cal" /proc/bus/input/devices'
    pull_panel cal
}

modprobe uinput

# A keyboard for Escape, there before the compositors start: its first
# 32 keys (Escape to D) make it one for udev.
cat > /tmp/keyboard.evemu << 'EOF'
# EVEMU 1.3
N: test keyboard
I: 0003 0001 0001 0001
P: 00 00 00 00 00 00 00 00
B: 00 03 00 00 00 00 00 00 00
B: 01 fe ff ff ff 00 00 00 00
EOF
evemu-device /tmp/keyboard.evemu > /tmp/keyboard.node 2>&1 &
keyboard_pid=$!
wait_for -t 15 grep -q /dev/input/event /tmp/keyboard.node
keyboard=$(grep -o '/dev/input/event[0-9]*' /tmp/keyboard.node)
udevadm settle

# ---- weston: the tool on GTK's Wayland backend, wev below it

unset DISPLAY
if start_weston; then
    setup=weston
    stdbuf -oL wev > /tmp/wev.log 2>&1 &
    wev_pid=$!
    wait_for grep -q "xdg_toplevel.*configure" /tmp/wev.log
    read -r width height < <(sed -n 's/.*xdg_toplevel.*configure: width: \([0-9]*\); height: \([0-9]*\).*/\1 \2/p' \
        /tmp/wev.log | awk '$1 > 0' | tail -n 1)
    echo "weston's output: ${width}x$height"
    wait_for grep -q "wl_keyboard.*enter" /tmp/wev.log
    panel_taken() { grep -q "tovan cal.*pointer" /tmp/weston.log; }
    # The kiosk shell gives the tool's window the keyboard: wev loses it.
    window_shown() {
        [ "$(grep -c "wl_keyboard.*leave" /tmp/wev.log)" -gt "$wev_leaves" ]
    }
    before_tool() { wev_leaves=$(grep -c "wl_keyboard.*leave" /tmp/wev.log); }
    escape() {
        evemu-event "$keyboard" --type EV_KEY --code KEY_ESC --value 1 --sync
        evemu-event "$keyboard" --type EV_KEY --code KEY_ESC --value 0 --sync
    }
    mark_pointer() { wev_mark=$(wc -l < /tmp/wev.log); }
    landed() {
        tail -n +"$((wev_mark + 1))" /tmp/wev.log | awk -v x="$1" -v y="$2" '
            /wl_pointer.*(enter|motion):/ {
                match($0, /x, y: [-0-9.]+, [-0-9.]+/)
                split(substr($0, RSTART + 6, RLENGTH - 6), p, ", ")
                if (p[1] - x <= 3 && x - p[1] <= 3 && p[2] - y <= 3 && y - p[2] <= 3) found = 1
            }
            END { exit !found }'
    }
    pointer_report() { tail -n +"$((wev_mark + 1))" /tmp/wev.log | grep wl_pointer | tail -n 5; }
    calibrations
    service
    stop "$wev_pid"
    stop "$weston_pid"
else
    fail "weston starts"
    show /tmp/weston.log
fi

# ---- X.Org: its libinput driver takes the device; the tool's window on X

if start_xorg; then
    setup=X.Org
    width=1024 height=768
    panel_taken() { xinput list-props "tovan cal" 2> /dev/null | grep -q "Device Enabled.*1$"; }
    before_tool() { :; }
    window_shown() { xdotool search --onlyvisible --name '^tovancal$' > /dev/null 2>&1; }
    escape() { xdotool key Escape; }
    mark_pointer() { :; }
    landed() {
        eval "$(xdotool getmouselocation --shell)"
        [ $((X - $1)) -le 3 ] && [ $(($1 - X)) -le 3 ] && [ $((Y - $2)) -le 3 ] && [ $(($2 - Y)) -le 3 ]
    }
    pointer_report() { xdotool getmouselocation; }
    # The orientations are the tool's, whatever the display: here the
    # plain mounting and the offset one.
    calibrations "${mountings[0]}" "${mountings[3]}"
    stop "$xorg_pid"
else
    fail "X.Org starts"
    show /tmp/Xorg.log
fi
stop "$keyboard_pid"
finish
