#!/bin/bash
# tovanposd --uinput on a real kernel, with simulated panels on
# pseudo-terminals: what udev and libinput make of the devices and of each
# touch, then the same touches through weston to a Wayland client, and
# through X.Org's libinput driver to the pointer.
. /vm/lib.sh

# Positions are in percent of the axis range, as libinput debug-events
# prints them: a panel's MinimumXPosition lands on 0, its MaximumXPosition
# on the range's last step (99.99 of the default 16384 steps).
tolerance=0.02

# Sets the bridge byte, as mbexpad does: 1 middle, 2 right.
set_bridge() {
    printf "\\$(printf %o "$1")" | dd of=/tmp/dori bs=1 count=1 conv=notrunc status=none
}
bridge_byte() {
    od -An -tu1 -N1 /tmp/dori | tr -d ' '
}
bridge_is() {
    [ "$(bridge_byte)" = "$1" ]
}

# ---- libinput

modprobe uinput
stdbuf -oL libinput debug-events > /tmp/libinput.log 2>&1 &
libinput_pid=$!

# expect WHAT NODE MARK EVENT...: waits until libinput has printed as many
# events of the device since line MARK of its output as expected, then
# compares them, motion within the tolerance. The events, one a line:
#   motion X Y           (percent of the range)
#   button CODE pressed|released
#   removed
# A failure shows every event it got.
expect() {
    local what=$1 node=$2 from=$3 IFS=$'\n' got verdict events end=$((SECONDS + 15))
    shift 3
    while :; do
        # The verdict (ok, short or wrong), then the events.
        got=$(awk -v node="$node" -v from="$from" -v tol="$tolerance" -v want="$*" '
            NR <= from { next }
            { sub(/^[- ]+/, "") }
            $1 != node { next }
            $2 == "POINTER_MOTION_ABSOLUTE" {
                rest = $0; sub(/.*[0-9]s[ \t]+/, "", rest); gsub(/ /, "", rest)
                split(rest, xy, "/"); g[++n] = "motion " xy[1] " " xy[2]
            }
            $2 == "POINTER_BUTTON" {
                match($0, /BTN_[A-Z]+/)
                g[++n] = "button " substr($0, RSTART, RLENGTH) " " \
                    ($0 ~ /pressed/ ? "pressed" : "released")
            }
            $2 == "DEVICE_REMOVED" { g[++n] = "removed" }
            function near(a, b) { return a - b <= tol && b - a <= tol }
            END {
                count = split(want, w, "\n")
                verdict = n < count ? "short" : n > count ? "wrong" : "ok"
                for (i = 1; i <= n && i <= count; i++) {
                    split(w[i], a, " "); split(g[i], b, " ")
                    same = a[1] == "motion" ? b[1] == "motion" && near(a[2], b[2]) && near(a[3], b[3]) \
                                            : w[i] == g[i]
                    if (!same) verdict = "wrong"
                }
                print verdict
                for (i = 1; i <= n; i++) print "    " g[i]
            }' /tmp/libinput.log)
        verdict=${got%%$'\n'*}
        [ "$verdict" = short ] && [ "$SECONDS" -lt "$end" ] || break
        sleep 0.1
    done
    if [ "$verdict" = ok ]; then
        pass "$what"
    else
        events=${got#"$verdict"}
        fail "$what: expected"
        printf '    %s\n' "$@"
        echo "  got${events:- nothing}"
    fi
}
mark() {
    wc -l < /tmp/libinput.log
}

# name, then the subsection's keywords (KEYWORD=VALUE).
panels=("plain"
        "calibrated MinimumXPosition=225 MaximumXPosition=3962 MinimumYPosition=175 MaximumYPosition=3862"
        "swapped SwapXY"
        "mirrored MinimumXPosition=4095 MaximumXPosition=0")
# Waits until libinput has added a panel's device, and keeps its node.
declare -A node
added() {
    wait_for -t 30 grep -q "DEVICE_ADDED *tovan $1 " /tmp/libinput.log || return 1
    node[$1]=$(sed -n "s/^[- ]*\(event[0-9]*\) *DEVICE_ADDED *tovan $1 .*/\1/p" /tmp/libinput.log)
}
for p in "${panels[@]}"; do start_panel "${p%% *}"; done
wait_for -t 30 grep -q "DEVICE_ADDED.*AT Translated" /tmp/libinput.log
start_daemon "${panels[@]}"
for p in "${panels[@]}"; do
    name=${p%% *}
    if added "$name"; then
        pass "tovan $name added as ${node[$name]}"
    else
        fail "tovan $name added"
        show /tmp/tovanposd.log
        show /tmp/libinput.log
        finish
    fi
done

check "udev tags the panel ID_INPUT_MOUSE" \
    sh -c "udevadm info --query=property --name=/dev/input/${node[plain]} | grep -qx ID_INPUT_MOUSE=1"
libinput list-devices > /tmp/list-devices
check "libinput lists the panel as a pointer with a calibration matrix" awk '
    /^Device:/ { this = ($0 ~ /tovan plain$/) }
    this && /^Capabilities: *pointer *$/ { pointer = 1 }
    this && /^Calibration: *identity matrix/ { matrix = 1 }
    END { exit !(pointer && matrix) }' /tmp/list-devices || show /tmp/list-devices

# panel, raw x and y, where libinput puts the tap.
taps=("plain 1024 3072 25.01 75.01"
      "plain 4095 0 99.99 0.00"
      "calibrated 225 3862 0.00 99.99"
      "calibrated 2093 2018 49.99 49.99"
      "calibrated 100 4000 0.00 99.99"
      "swapped 1024 3072 75.01 25.01"
      "mirrored 1024 3072 74.99 75.01")
for t in "${taps[@]}"; do
    set -- $t
    from=$(mark)
    touch_panel "$1" "tap $2 $3"
    expect "tap $2 $3 on $1 at $4/$5" "${node[$1]}" "$from" \
        "motion $4 $5" "button BTN_LEFT pressed" "button BTN_LEFT released"
done

set_bridge 2
from=$(mark)
touch_panel plain "tap 2048 2048"
expect "the bridge's 2 makes the right button" "${node[plain]}" "$from" \
    "motion 50.01 50.01" "button BTN_RIGHT pressed" "button BTN_RIGHT released"
check "the press used the bridge's choice up" test "$(bridge_byte)" = 0

from=$(mark)
touch_panel calibrated "down 2093 2018"
expect "a touch held" "${node[calibrated]}" "$from" "motion 49.99 49.99" "button BTN_LEFT pressed"
from=$(mark)
pull_panel calibrated
expect "the hang-up releases it" "${node[calibrated]}" "$from" "button BTN_LEFT released"
# The device stays while the port is gone: a replugged panel goes on as
# the same device.
start_panel calibrated
from=$(mark)
touch_panel calibrated "tap 225 175"
expect "the replugged panel on the same device" "${node[calibrated]}" "$from" \
    "motion 0.00 0.00" "button BTN_LEFT pressed" "button BTN_LEFT released"

from=$(mark)
kill -TERM "$daemon_pid"
wait "$daemon_pid"
check "tovanposd ends with status 0 at SIGTERM" test $? = 0
for p in "${panels[@]}"; do
    name=${p%% *}
    expect "SIGTERM removes tovan $name" "${node[$name]}" "$from" "removed"
done
for p in "${panels[@]}"; do pull_panel "${p%% *}"; done

# The service's way: the package's udev rule gives /dev/uinput to the group
# uinput, and tovanposd runs as a user of that group and no other; with
# libinput's own calibration from the udev rule the README shows (x
# mirrored).
groupadd --system uinput
cp /vm/bin/70-tovanpos-uinput.rules /etc/udev/rules.d/
cat > /etc/udev/rules.d/99-tovanpos-calibration.rules << 'RULE'
ACTION=="add|change", KERNEL=="event*", ATTRS{id/vendor}=="7476", ATTRS{id/product}=="0001", ENV{LIBINPUT_CALIBRATION_MATRIX}="-1 0 1 0 1 0"
RULE
udevadm control --reload
udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput
udevadm settle
check "the package's udev rule gives /dev/uinput to the group uinput" \
    test "$(stat -c '%G %a' /dev/uinput)" = "uinput 660"
start_panel service
chmod 666 "$(readlink -f /tmp/service)"
as_user=(setpriv --reuid=nobody --regid=nogroup --groups=uinput)
start_daemon service
as_user=()
if check "a user of the group uinput makes the device" added service; then
    from=$(mark)
    touch_panel service "tap 1024 3072"
    expect "libinput's calibration matrix on top mirrors x" "${node[service]}" "$from" \
        "motion 74.99 75.01" "button BTN_LEFT pressed" "button BTN_LEFT released"
else
    show /tmp/tovanposd.log
fi
stop "$daemon_pid"
pull_panel service
rm /etc/udev/rules.d/99-tovanpos-calibration.rules
udevadm control --reload
stop "$libinput_pid"

# ---- weston: a fullscreen Wayland client under the kiosk shell

# Whether wev got no button since line MARK of its output.
wev_no_button() {
    ! tail -n +"$(($1 + 1))" /tmp/wev.log | grep -q "wl_pointer.*button:"
}
# mbexpad on weston's XWayland, at the bottom right over wev, the sale
# application: a tap on its "Right" arms the right press, the next tap on
# wev is one, and a tap on "Right" again still goes to mbexpad.
mbexpad_in_weston() {
    local x_display=:$(ls /tmp/.X11-unix | sed -n 's/^X//p' | head -n 1) from taps=0 end
    # The bottom-right corner, on mbexpad's "Right" once weston shows it.
    local right=$(raw_at $((width - 2)) $((height - 2)) "$width" "$height" 0 4095 0 4095 0)
    DISPLAY=$x_display mbexpad -geometry -0-0 > /tmp/mbexpad.log 2>&1 &
    local mbexpad_pid=$!
    check "mbexpad maps its window on weston's XWayland ($x_display)" wait_for -t 60 \
        env DISPLAY="$x_display" xdotool search --onlyvisible --name '^dori$' ||
        show /tmp/mbexpad.log
    # Until weston shows it, a tap there is wev's.
    end=$((SECONDS + 60))
    while :; do
        from=$(wc -l < /tmp/wev.log)
        touch_panel wayland "tap $right"
        taps=$((taps + 1))
        wait_for -t 15 sh -c "[ \"\$(od -An -tu1 -N1 /tmp/dori | tr -d ' ')\" = 2 ] ||
            tail -n +$((from + 1)) /tmp/wev.log | grep -q 'button: 272.*state: 0'"
        bridge_is 2 || [ "$SECONDS" -ge "$end" ] || continue
        break
    done
    check "a tap on mbexpad's Right arms the right press (tap $taps)" bridge_is 2
    check "and wev does not get it" wev_no_button "$from" || show /tmp/wev.log
    from=$(wc -l < /tmp/wev.log)
    touch_panel wayland "tap 2048 2048"
    check "the next tap on wev is a right press" wait_for -t 15 sh -c \
        "tail -n +$((from + 1)) /tmp/wev.log | grep -q 'wl_pointer.*button:.*button: 273.*state: 1'" ||
        show /tmp/wev.log
    from=$(wc -l < /tmp/wev.log)
    touch_panel wayland "tap $right"
    check "mbexpad stays above wev: a tap on its Right goes to it again" \
        wait_for -t 15 bridge_is 2
    check "and not to wev" wev_no_button "$from" || show /tmp/wev.log
    stop "$mbexpad_pid"
}

if start_weston; then
    stdbuf -oL wev > /tmp/wev.log 2>&1 &
    wev_pid=$!
    # The client's surface fills the output.
    wait_for grep -q "xdg_toplevel.*configure" /tmp/wev.log
    read -r width height < <(sed -n 's/.*xdg_toplevel.*configure: width: \([0-9]*\); height: \([0-9]*\).*/\1 \2/p' \
        /tmp/wev.log | awk '$1 > 0' | tail -n 1)
    start_panel wayland
    start_daemon wayland
    check "weston takes the panel as a pointer" wait_for grep -q "tovan wayland.*pointer" /tmp/weston.log ||
        show /tmp/weston.log
    touch_panel wayland "tap 1024 3072"
    # 25.01 and 75.01 percent of the surface.
    x=$(awk -v w="$width" 'BEGIN { print w * 0.2501 }')
    y=$(awk -v h="$height" 'BEGIN { print h * 0.7501 }')
    at_tap() {
        awk -v x="$x" -v y="$y" '
            /wl_pointer.*(enter|motion):/ {
                match($0, /x, y: [-0-9.]+, [-0-9.]+/)
                split(substr($0, RSTART + 6, RLENGTH - 6), p, ", ")
                if (p[1] - x < 1.5 && x - p[1] < 1.5 && p[2] - y < 1.5 && y - p[2] < 1.5) found = 1
            }
            END { exit !found }' /tmp/wev.log
    }
    check "wev sees the tap at ($x, $y) of its ${width}x$height surface" wait_for -t 15 at_tap ||
        show /tmp/wev.log
    set_bridge 2
    touch_panel wayland "tap 1024 3072"
    check "wev sees the bridge's right press as button 273" \
        wait_for -t 15 grep -q "wl_pointer.*button:.*button: 273.*state: 1" /tmp/wev.log
    check "and its release" wait_for -t 15 grep -q "wl_pointer.*button:.*button: 273.*state: 0" /tmp/wev.log ||
        show /tmp/wev.log
    mbexpad_in_weston
    stop "$daemon_pid"
    pull_panel wayland
    stop "$wev_pid"
    stop "$weston_pid"
else
    fail "weston starts"
    show /tmp/weston.log
    ls -l /dev/dri
fi

# ---- X.Org: its libinput driver takes the device from udev

if start_xorg; then
    start_panel xorg
    start_daemon xorg
    check "xinput lists the panel" wait_for -t 30 sh -c 'xinput list --name-only | grep -qx "tovan xorg"' ||
        show /tmp/Xorg.log
    check "X.Org reads it through libinput" grep -q "Using input driver 'libinput' for 'tovan xorg'" /tmp/Xorg.log
    wait_for sh -c 'xinput list-props "tovan xorg" | grep -q "Device Enabled.*1$"'
    touch_panel xorg "tap 1024 3072"
    # 25.01 and 75.01 percent of 1024x768.
    pointer_at() {
        eval "$(xdotool getmouselocation --shell)"
        [ "$X" -ge 255 ] && [ "$X" -le 257 ] && [ "$Y" -ge 575 ] && [ "$Y" -le 577 ]
    }
    check "a tap moves X's pointer to (256, 576)" wait_for -t 15 pointer_at ||
        { xdotool getmouselocation; grep tovan /tmp/Xorg.log; }
    stop "$daemon_pid"
    pull_panel xorg
    stop "$xorg_pid"
else
    fail "X.Org starts"
    show /tmp/Xorg.log
fi
finish
