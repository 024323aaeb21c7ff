#!/bin/sh
# Installs a build, with the prefix it was configured with, into a scratch
# root (DESTDIR), and checks that what a session and systemd look for lands
# where they look: the autostart entry in /etc/xdg/autostart, the user units
# in a folder of systemd's user unit path, their program where ExecStart
# names it.
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" > /dev/null
status=0
installed() { (cd "$root" && find . -name "$1" | cut -c2-); }
fail() {
    echo "install_check: $*"
    status=1
}
[ -f "$root/etc/xdg/autostart/mbexpad.desktop" ] ||
    fail "mbexpad.desktop is not in /etc/xdg/autostart but in" \
        "$(installed mbexpad.desktop)"
service=$(installed tovanposd.service)
for unit in "$service" "$(installed tovanpos-session.target)"; do
    case $unit in
        /usr/lib/systemd/user/* | /usr/local/lib/systemd/user/* | /etc/systemd/user/*) ;;
        *) fail "a user unit is at '$unit', where systemd does not look for user units" ;;
    esac
done
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root$service")
[ -x "$root$exec_start" ] || fail "ExecStart names '$exec_start', which is not installed"
[ $status -eq 0 ] && echo "install_check: installed where sessions and systemd look"
exit $status
