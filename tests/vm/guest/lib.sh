# What the tests inside the VM share: checks that count failures, waiting
# for a condition, simulated panels and tovanposd --uinput, and the
# compositors started the way a kiosk starts them. Every test sources it and
# ends with `finish`.
failures=0

# Each line shows the seconds since the VM booted. Starting a process is
# slow in emulation: what runs often here is built into bash.
pass() {
    IFS=' ' read -r up _ < /proc/uptime
    echo "ok [$up s]: $*"
}
fail() {
    IFS=' ' read -r up _ < /proc/uptime
    echo "FAIL [$up s]: $*"
    failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: runs the command, passes when it succeeds;
# answers the command's success.
check() {
    local what=$1
    shift
    if "$@"; then
        pass "$what"
    else
        fail "$what"
        return 1
    fi
}
# Waits until the command succeeds, looking every 0.1 s; fails after
# LIMIT seconds (default 30).
wait_for() {
    local limit=30
    if [ "$1" = "-t" ]; then
        limit=$2
        shift 2
    fi
    local end=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}
# Prints a file with a heading, for what a failing check leaves behind.
show() {
    echo "---- $1"
    cat "$1" 2> /dev/null
    echo "----"
}
# Ends a process of ours: SIGTERM, and SIGKILL when it has not ended within
# 10 s.
stop() {
    kill "$1" 2> /dev/null || return 0
    wait_for -t 10 sh -c "! kill -0 $1 2> /dev/null || grep -qs '^State:.Z' /proc/$1/status" ||
        kill -KILL "$1" 2> /dev/null
    wait "$1" 2> /dev/null
}
finish() {
    if [ "$failures" -eq 0 ]; then
        echo "all checks passed"
        exit 0
    fi
    echo "$failures checks failed"
    exit 1
}

# A sanitizer build's programs report only what is not the driver's by
# design.
export LSAN_OPTIONS=suppressions=/vm/bin/lsan.supp
export XDG_RUNTIME_DIR=/run/user/0
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# A simulated panel whose script arrives line by line (touch_panel NAME
# ACTION). Its touches wait for a driver's switch-on (two commands), which
# clears what the line carried before.
declare -A sim_pid sim_fd
start_panel() {
    local name=$1 fd
    rm -f "/tmp/$name.in"
    mkfifo "/tmp/$name.in"
    tovansim --link "/tmp/$name" < "/tmp/$name.in" > /dev/null 2> "/tmp/$name.err" &
    sim_pid[$name]=$!
    exec {fd}> "/tmp/$name.in"
    sim_fd[$name]=$fd
    touch_panel "$name" "commands 2"
    wait_for -t 10 test -e "/tmp/$name"
}
touch_panel() {
    echo "$2" >&"${sim_fd[$1]}"
}
# Kills a panel's simulator: its line hangs up, as a pulled adapter's.
pull_panel() {
    local fd=${sim_fd[$1]}
    kill -KILL "${sim_pid[$1]}"
    wait "${sim_pid[$1]}" 2> /dev/null
    exec {fd}>&-
}

# A configuration with a subsection for each "NAME KEYWORD..." given
# (KEYWORD=VALUE): the panel on /tmp/NAME, named "tovan NAME".
config() {
    local panel
    echo 'Section "Xinput"'
    for panel in "$@"; do
        set -- $panel
        printf '  SubSection "tovanpos"\n    Port "/tmp/%s"\n    DeviceName "tovan %s"\n    Beep 0\n' \
            "$1" "$1"
        shift
        for keyword in "$@"; do echo "    ${keyword//=/ }"; done
        echo '  EndSubSection'
    done
    echo 'EndSection'
}
# tovanposd --uinput with that configuration, run through what the array
# as_user holds, if anything.
as_user=()
install -m 666 /dev/null /tmp/tovanposd.log
start_daemon() {
    config "$@" > /tmp/XF86Config
    "${as_user[@]}" tovanposd --uinput --module /vm/bin/tovanpos.so --config /tmp/XF86Config \
        --log /tmp/tovanposd.log 2>> /tmp/tovanposd.log &
    daemon_pid=$!
}

# The calibration's arithmetic, as tovancal --screen does it. The centre
# pixel of target 0..3 (top left, top right, bottom left, bottom right) of a
# width x height screen: 1/8 in from its edges.
target_pixel() {
    local t=$1 w=$2 h=$3
    echo "$((t % 2 ? w - 1 - w / 8 : w / 8)) $((t / 2 ? h - 1 - h / 8 : h / 8))"
}
# The raw position under the middle of pixel x y of a w x h screen, on a
# panel of the true calibration MINX MAXX MINY MAXY SWAP.
raw_at() {
    awk -v x="$1" -v y="$2" -v w="$3" -v h="$4" -v a0="$5" -v a1="$6" -v b0="$7" -v b1="$8" \
        -v swap="$9" 'function round(v) { return v < 0 ? -int(-v + 0.5) : int(v + 0.5) }
        BEGIN {
            a = round(a0 + (x + 0.5) / w * (a1 - a0)); b = round(b0 + (y + 0.5) / h * (b1 - b0))
            print swap ? b " " a : a " " b
        }'
}

# within GOT WANT: whether two calibrations (MINX MAXX MINY MAXY SWAP) are
# the same within 1 % of the panel's range.
within() {
    awk -v tol=41 -v got="$1" -v want="$2" 'BEGIN {
            if (split(got, g, " ") != 5 || split(want, w, " ") != 5 || g[5] != w[5]) exit 1
            for (i = 1; i <= 4; i++) if (g[i] - w[i] > tol || w[i] - g[i] > tol) exit 1
        }'
}

# weston on the virtio GPU with the kiosk shell, which shows every window
# fullscreen; as root on tty1, since Debian 12's weston has no seat library.
# Its XWayland starts when the first X client comes; its socket goes where
# a booted machine's systemd-tmpfiles makes the folder for X's sockets.
start_weston() {
    mkdir -p -m 1777 /tmp/.X11-unix
    weston --backend=drm-backend.so --use-pixman --tty=1 --shell=kiosk-shell.so --xwayland \
        --socket=wayland-0 --log=/tmp/weston.log &
    weston_pid=$!
    export WAYLAND_DISPLAY=wayland-0
    wait_for -t 60 test -S "$XDG_RUNTIME_DIR/wayland-0"
}

# X.Org on display :1 with the dummy video driver and nothing said about
# input: it takes every input device from udev, through its libinput driver.
start_xorg() {
    cat > /tmp/xorg.conf << 'CONF'
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 16384
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "1024x768"
        Virtual 1024 768
    EndSubSection
EndSection
CONF
    Xorg :1 -config /tmp/xorg.conf -logfile /tmp/Xorg.log -nolisten tcp -noreset vt2 -novtswitch \
        2> /dev/null &
    xorg_pid=$!
    export DISPLAY=:1
    wait_for -t 60 xinput list > /dev/null 2>&1
}
