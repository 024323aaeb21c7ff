#!/bin/bash
# The VM itself: the kernel's uinput, udev, libinput's tools, weston with a
# Wayland client and X.Org with its libinput driver all come up.
. /vm/lib.sh

check "modprobe uinput" modprobe uinput
check "/dev/uinput is there" test -c /dev/uinput
check "udev answers" udevadm control --ping
check "libinput list-devices runs" libinput list-devices

if start_weston; then
    stdbuf -oL wev > /tmp/wev.log 2>&1 &
    wev_pid=$!
    check "wev is configured fullscreen" wait_for grep -q "xdg_toplevel.*configure" /tmp/wev.log ||
        { show /tmp/wev.log; show /tmp/weston.log; }
    stop "$wev_pid"
    stop "$weston_pid"
else
    fail "weston starts"
    show /tmp/weston.log
fi

if start_xorg; then
    check "X.Org lists its core pointer" sh -c 'xinput list | grep -q "Virtual core pointer"'
    check "X.Org takes devices through libinput" grep -q "Using input driver 'libinput'" /tmp/Xorg.log
    stop "$xorg_pid"
else
    fail "X.Org starts"
    show /tmp/Xorg.log
fi
finish
