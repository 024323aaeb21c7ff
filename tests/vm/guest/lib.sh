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

# tovanposd --uinput with a subsection for each "NAME KEYWORD..." given,
# run through what the array as_user holds, if anything.
as_user=()
install -m 666 /dev/null /tmp/tovanposd.log
start_daemon() {
    local panel
    {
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
    } > /tmp/XF86Config
    "${as_user[@]}" tovanposd --uinput --module /vm/bin/tovanpos.so --config /tmp/XF86Config \
        --log /tmp/tovanposd.log 2>> /tmp/tovanposd.log &
    daemon_pid=$!
}

# weston on the virtio GPU with the kiosk shell, which shows every window
# fullscreen; as root on tty1, since Debian 12's weston has no seat library.
start_weston() {
    weston --backend=drm-backend.so --use-pixman --tty=1 --shell=kiosk-shell.so \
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
