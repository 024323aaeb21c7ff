#!/usr/bin/env bash
# A new user's first hour on a bare Debian 12 machine: a minbase root made
# afresh by debootstrap, a copy of this checkout in it, and there, as root,
# the README's two commands exactly as it writes them (scripts/run.sh, then
# scripts/test.sh), then scripts/package_check.sh. Fails when any of them
# fails or when a test is skipped: everything runs there.
#
# The root is a file system of its own (tmpfs) with a private /proc, /tmp and
# /dev (pseudo-terminals of its own; of the machine's devices only null,
# zero, full, random, urandom, tty and kvm, for a test's virtual machine; no
# /dev/ttyS3, no /dev/console), in mount and PID namespaces that end with the
# stage: when it ends, however it ends, nothing it started runs on and the
# root is gone with its mounts. Only downloads are kept for the next run,
# under /var/tmp/tovan-ci-cache: debootstrap's tarball and apt's archives;
# the tests' VM image is the machine's own cache (/var/tmp/tovan-vm).
#   .ci/fresh_root.sh
set -euo pipefail
cd "$(dirname "$0")/.."
mirror=http://deb.debian.org/debian
cache=/var/tmp/tovan-ci-cache
tarball=$cache/bookworm-minbase-$(dpkg --print-architecture).tgz

if [ "${1:-}" = --inside ]; then
    # In the new namespaces: the root, its own mounts, then the commands.
    root=$2
    mount -t tmpfs -o mode=755 tmpfs "$root"
    start=$SECONDS
    debootstrap --variant=minbase --unpack-tarball="$tarball" bookworm "$root" "$mirror" \
        > "$root.debootstrap.log" || { cat "$root.debootstrap.log"; exit 1; }
    echo "fresh_root: a bare Debian 12 root in $((SECONDS - start)) s"
    mkdir "$root/root/tovanpos"
    git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -c | tar -x -C "$root/root/tovanpos"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$root/dev"
    for n in null zero full random urandom tty kvm; do
        [ -e "/dev/$n" ] || continue
        touch "$root/dev/$n"
        mount --bind "/dev/$n" "$root/dev/$n"
    done
    mkdir "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    mount --bind "$cache/archives" "$root/var/cache/apt/archives"
    # The tests' virtual machine, kept by the package versions it was built
    # from (tests/vm/image.sh): the machine's, where a CI run before built it.
    mkdir -p /var/tmp/tovan-vm "$root/var/tmp/tovan-vm"
    mount --bind /var/tmp/tovan-vm "$root/var/tmp/tovan-vm"
    # As a root login shell would start, from the top of the copy.
    exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c 'set -e; cd /root/tovanpos
            for command in scripts/run.sh scripts/test.sh scripts/package_check.sh; do
                echo "fresh_root: $command"
                start=$SECONDS
                $command
                echo "fresh_root: $command passed in $((SECONDS - start)) s"
            done' < /dev/null
fi

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends debootstrap git > /dev/null
mkdir -p "$cache/archives/partial"
if [ ! -s "$tarball" ]; then
    rm -rf "$cache/make"
    debootstrap --variant=minbase --make-tarball="$tarball.part" bookworm "$cache/make" "$mirror"
    mv "$tarball.part" "$tarball"
fi

work=$(mktemp -d /var/tmp/tovan-fresh.XXXXXX)
mkdir "$work/root"
inside=
cleanup() {
    # unshare dies of SIGKILL alone; its child, and so the namespaces, die
    # with it.
    [ -z "$inside" ] || kill -KILL "$inside" 2> /dev/null || true
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

start=$SECONDS
# There before the stage writes to it, so that its tail shows every line.
: > "$work/log"
# Killed with this script, even by SIGKILL.
setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child --propagation private \
    "$0" --inside "$work/root" > "$work/log" 2>&1 &
inside=$!
tail --pid="$inside" -n +1 -f "$work/log" &
status=0
wait "$inside" || status=$?
inside=
wait $!
[ "$status" -eq 0 ] || exit "$status"
skipped=$(sed -n '/^The following tests did not run:/,/^$/p' "$work/log" | grep 'Skipped' || true)
if [ -n "$skipped" ]; then
    echo "fresh_root: tests were skipped on a fresh machine, where everything must run:" >&2
    echo "$skipped" >&2
    exit 1
fi
echo "fresh_root: the README's commands and the package check passed on a bare Debian 12" \
     "in $((SECONDS - start)) s"
