#!/bin/sh
# Installs a build, with the prefix it was configured with, into a scratch
# root (DESTDIR), and checks that what a session, systemd and udev look for
# lands where they look: the autostart entry in /etc/xdg/autostart, the user
# units in a folder of systemd's user unit path, the system service's unit,
# udev rule and user in theirs, the programs where ExecStart names them, the
# service's configuration where its --config names it.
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
system=$(installed tovanposd-uinput.service)
case $system in
    /usr/lib/systemd/system/* | /usr/local/lib/systemd/system/*) ;;
    *) fail "the system unit is at '$system', where systemd does not look for system units" ;;
esac
case $(installed 70-tovanpos-uinput.rules) in
    /usr/lib/udev/rules.d/* | /usr/local/lib/udev/rules.d/*) ;;
    *) fail "the udev rule is at '$(installed 70-tovanpos-uinput.rules)', where udev does not look" ;;
esac
case $(installed tovanpos.conf) in
    /usr/lib/sysusers.d/* | /usr/local/lib/sysusers.d/*) ;;
    *) fail "the service's user is at '$(installed tovanpos.conf)', where systemd-sysusers does not look" ;;
esac
for unit in "$service" "$system"; do
    exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root$unit")
    [ -x "$root$exec_start" ] || fail "ExecStart names '$exec_start', which is not installed"
done
config=$(sed -n 's/^ExecStart=.*--config \([^ ]*\).*/\1/p' "$root$system")
[ -f "$root$config" ] || fail "the system unit reads '$config', which is not installed"
[ $status -eq 0 ] && echo "install_check: installed where sessions and systemd look"
exit $status
