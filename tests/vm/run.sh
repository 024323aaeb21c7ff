#!/usr/bin/env bash
# Boots the VM that image.sh made, with the given files on a disk of the
# run's own, runs one test of guest/ inside it, prints what the test
# printed and exits with its exit status.
#
#   run.sh CASE IMAGE_FILE [--install BUILD] FILE...
#
# IMAGE_FILE holds the folder image.sh printed (the test vm.image writes it);
# the FILEs (programs, the module, a sanitizer's suppressions) go to /vm/bin.
# --install BUILD installs that build (cmake --install) into the VM's root,
# which then boots with systemd as its init (guest/init).
# The VM runs in pure emulation (TCG): no KVM is needed. A VM that has not
# powered off within TOVAN_VM_TIMEOUT seconds (default 600) is killed, and so
# is qemu whenever this script ends, however it ends. Where there is no
# image or no qemu, says so and exits 77 (1 in CI).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case=$1 image_file=$2
shift 2
limit=${TOVAN_VM_TIMEOUT:-600}

# CI installs everything: there, what is missing is a failure.
skip() {
    echo "vm: $*"
    [ "${CI:-}" != true ] || exit 1
    exit 77
}
image=$(cat "$image_file" 2> /dev/null || true)
[ -f "$image/root.img" ] || skip "no VM image here (the test vm.image says why)"
command -v qemu-system-x86_64 > /dev/null ||
    skip "qemu-system-x86_64 is missing (scripts/setup.sh installs qemu-system-x86)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP

payload=$work/payload
mkdir -p "$payload/bin"
cp "$here/guest/init" "$here/guest/lib.sh" "$payload/"
cp "$here/guest/$case.sh" "$payload/test"
if [ "${1:-}" = --install ]; then
    DESTDIR=$payload/root cmake --install "$2" > /dev/null
    shift 2
fi
[ $# -eq 0 ] || cp "$@" "$payload/bin/"
mke2fs -q -t ext4 -L vm -d "$payload" "$work/run.img" "$(($(du -sm "$payload" | cut -f1) + 16))M" \
    > /dev/null

started=$(date +%s)
# qemu dies with timeout, and timeout with this script, however it ends
# (setpriv --pdeathsig). The kernel's oops or panic ends the run at once: it
# reboots, and qemu exits instead (-no-reboot). Its check of the timer's
# interrupt fails at boot when a busy host starves the emulation, a panic:
# it is skipped (no_timer_check).
setpriv --pdeathsig KILL timeout -s KILL "$limit" \
    setpriv --pdeathsig KILL qemu-system-x86_64 -nodefaults -nographic -no-reboot \
    -machine q35 -cpu max -smp 1 -m 1024 \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "console=ttyS0 quiet panic=-1 oops=panic no_timer_check" \
    -drive "file=$image/root.img,format=raw,if=virtio,snapshot=on" \
    -drive "file=$work/run.img,format=raw,if=virtio,readonly=on" \
    -device virtio-gpu-pci \
    -serial "file:$work/console" -serial "file:$work/out" -monitor none &
wait $! || qemu_status=$?    # unlike a command in the foreground, a signal ends it

cat "$work/out"
status=$(sed -n 's/^vm-status: \([0-9]*\)$/\1/p' "$work/out" | tail -n 1)
echo "vm: $case took $(($(date +%s) - started)) s"
if [ -z "$status" ]; then
    [ "${qemu_status:-0}" != 137 ] || echo "vm: the VM did not power off within $limit s; killed"
    echo "vm: no exit status from the test; the console's end:"
    tail -n 40 "$work/console"
    exit 1
fi
exit "$status"
