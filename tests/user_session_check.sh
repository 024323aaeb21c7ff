#!/usr/bin/env bash
# The installed user units in a real systemd user manager, on a kiosk whose
# startx script runs the README's lines: tovanposd, enabled once, starts
# with tovanpos-session.target and moves the pointer, and stops with it;
# without its configuration it is not started at all (no failure, no
# restart). As root, once the packages are installed
# (scripts/package_check.sh).
#
# Everything runs in namespaces of its own (private_ns.sh): /tmp, /run (where
# the manager finds itself on a systemd machine), and a cgroup made for the
# run and removed after, the root of the manager's cgroup namespace: the
# machine's own cgroups and processes are left as they were.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
case "${1:-}" in
    "")
        exec "$here/tests/private_ns.sh" "$here/tests/user_session_check.sh" --namespaced
        ;;
    --namespaced)
        mount -t tmpfs -o mode=755 tmpfs /run
        mkdir /tmp/cgroup2
        mount -t cgroup2 cgroup2 /tmp/cgroup2
        cg=/tmp/cgroup2/tovan-session-check.$$
        mkdir "$cg"
        status=0
        bash -c 'echo $$ > "$1/cgroup.procs" && exec unshare -C "$2" --session' \
            _ "$cg" "$here/tests/user_session_check.sh" || status=$?
        echo 1 > "$cg/cgroup.kill"
        for _ in $(seq 100); do
            [ -z "$(find "$cg" -name cgroup.procs -exec cat {} +)" ] && break
            sleep 0.05
        done
        find "$cg" -depth -type d -exec rmdir {} +
        exit $status
        ;;
esac

# The session: the cgroup namespace's root is the run's cgroup.
[ -d /sys/fs/cgroup ] || mount -t sysfs sysfs /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mkdir -p /run/systemd/system /run/user/0 /tmp/home
chmod 700 /run/user/0
export HOME=/tmp/home XDG_RUNTIME_DIR=/run/user/0
unset XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS XAUTHORITY
fail() {
    echo "user_session_check: $*" >&2
    systemctl --user status tovanposd --no-pager >&2 || true
    cat /tmp/manager.log >&2
    exit 1
}

# The README's lines: once, and at the start and the end of each session.
readme=$(cat "$here/README.md")
enable=$(grep -E '^systemctl --user enable' <<< "$readme")
session=$(sed -n '/^# ~\/.xinitrc/,/^```/p' <<< "$readme")
start=$(grep -E '^systemctl --user (import-environment|start)' <<< "$session")
stop=$(grep -E '^systemctl --user stop' <<< "$session")
[ -n "$enable" ] && [ -n "$start" ] && [ -n "$stop" ] ||
    fail "the README gives no kiosk session lines"

exec 3> /tmp/displayfd
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
exec 3>&-
for _ in $(seq 100); do [ -s /tmp/displayfd ] && break; sleep 0.05; done
export DISPLAY=":$(cat /tmp/displayfd)"

/lib/systemd/systemd --user > /tmp/manager.log 2>&1 &
for _ in $(seq 200); do
    case $(systemctl --user is-system-running 2> /dev/null) in running | degraded) break ;; esac
    sleep 0.05
done
eval "$enable"

state() {
    for p in ActiveState ConditionResult NRestarts; do
        systemctl --user show tovanposd -p "$p" --value
    done | paste -sd' '
}
# Waits until tovanposd is in this state (ActiveState ConditionResult
# NRestarts, a pattern); the session's start returns before the units it
# pulls in are done.
expect_state() {
    for _ in $(seq 100); do case $(state) in $1) return ;; esac; sleep 0.05; done
    fail "$2: tovanposd is '$(state)', not '$1'"
}

# No configuration: the session starts, the unit is not started at all.
eval "$start"
expect_state "inactive no 0" "without a configuration"
eval "$stop"
echo "user_session_check: without a configuration tovanposd is not started"

mkdir -p /tmp/home/.config/tovanpos
printf 'Section "Xinput"\n SubSection "tovanpos"\n  Port "/tmp/panel"\n  Beep 0\n EndSubSection\nEndSection\n' \
    > /tmp/home/.config/tovanpos/XF86Config
printf 'commands 2\nwait 200\ndown 2048 1024\nup 2048 1024\n' > /tmp/touch
tovansim --link /tmp/panel --script /tmp/touch > /dev/null 2> /tmp/sim.err &
for _ in $(seq 100); do [ -e /tmp/panel ] && break; sleep 0.05; done
eval "$start"
expect_state "active yes 0" "with a configuration"
for _ in $(seq 100); do
    where=$(xdotool getmouselocation | cut -d' ' -f1-2)
    [ "$where" = "x:512 y:192" ] && break
    sleep 0.05
done
[ "$where" = "x:512 y:192" ] || fail "the pointer is at $where"
eval "$stop"
# Stopped, never restarted. A stopped unit may be unloaded at once, and a
# unit loaded afresh shows no condition result: that field says nothing here.
expect_state "inactive * 0" "once the session is over"
echo "user_session_check: tovanposd starts with the kiosk session, moves the pointer to $where and stops with it"
systemctl --user exit
