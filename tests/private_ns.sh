#!/bin/sh
# Runs a command in a private mount namespace where the machine's fixed paths
# are stand-ins: an empty /tmp of its own, /dev/null in place of
# /dev/console, and an empty /dev/ttyS3 over which a test may bind-mount a
# simulated panel. The machine's own files are neither used nor disturbed.
#
# Root gets the namespace with unshare -m; any other user with unshare -r -m
# (an unprivileged user namespace, where the user is root over its own
# mounts). A checkout or a build under the machine's /tmp stays visible in
# the private /tmp. Where no namespace can be had, says why and exits 77,
# which CTest counts as skipped.
# Listing a test program's tests touches nothing.
case "$*" in *--gtest_list_tests*) exec "$@" ;; esac
if [ "$(id -u)" -eq 0 ]; then flags="-m"; else flags="-r -m"; fi
if ! unshare $flags true 2>/dev/null; then
    echo "private_ns: no private mount namespace here (unshare -m needs root; unshare -r -m" \
         "needs unprivileged user namespaces, which this machine does not allow):" \
         "the end-to-end tests cannot run" >&2
    exit 77
fi
# The top folders under /tmp that hold the checkout, the build and the
# working folder.
here=$(cd "$(dirname "$0")/.." && pwd -P)
keep=""
for p in "$here" "$(pwd -P)" "$(dirname "$(readlink -f "$1")")"; do
    case "$p" in
        /tmp/?*) top=${p#/tmp/}; keep="$keep ${top%%/*}" ;;
    esac
done
exec unshare $flags --propagation private sh -c '
    set -e
    keep=$1 here=$2
    shift 2
    # The machine'"'"'s /tmp, held at /mnt while /tmp is replaced.
    mount --rbind /tmp /mnt
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for top in $keep; do
        [ -d "/tmp/$top" ] && continue
        mkdir "/tmp/$top"
        mount --rbind "/mnt/$top" "/tmp/$top"
    done
    mkdir /tmp/.hostdev
    mount --rbind /dev /tmp/.hostdev
    mount -t tmpfs -o mode=755 tmpfs /dev
    for n in null zero full random urandom tty; do
        [ -e /tmp/.hostdev/$n ] || continue
        touch /dev/$n
        mount --bind /tmp/.hostdev/$n /dev/$n
    done
    # Pseudo-terminals of its own: the simulated panels live there.
    mkdir /dev/pts
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
    ln -s pts/ptmx /dev/ptmx
    for d in shm mqueue; do
        [ -d /tmp/.hostdev/$d ] || continue
        mkdir /dev/$d
        mount --rbind /tmp/.hostdev/$d /dev/$d
    done
    ln -s /proc/self/fd /dev/fd
    touch /dev/console /dev/ttyS3
    mount --bind /dev/null /dev/console
    cd "$here" 2>/dev/null || true
    exec "$@"' sh "$keep" "$(pwd -P)" "$@"
