#!/bin/sh
# Runs a command in a private mount namespace where the machine's fixed paths
# are stand-ins: an empty /tmp of its own, /dev/null in place of
# /dev/console, and an empty /dev/ttyS3 over which a test may bind-mount a
# simulated panel. The machine's own files are neither used nor disturbed.
exec unshare -m --propagation private sh -c '
    set -e
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mkdir /tmp/.hostdev
    mount --rbind /dev /tmp/.hostdev
    mount -t tmpfs -o mode=755 tmpfs /dev
    for n in null zero full random urandom tty; do
        [ -e /tmp/.hostdev/$n ] || continue
        touch /dev/$n
        mount --bind /tmp/.hostdev/$n /dev/$n
    done
    for d in pts shm mqueue; do
        [ -d /tmp/.hostdev/$d ] || continue
        mkdir /dev/$d
        mount --rbind /tmp/.hostdev/$d /dev/$d
    done
    ln -s pts/ptmx /dev/ptmx
    ln -s /proc/self/fd /dev/fd
    touch /dev/console /dev/ttyS3
    mount --bind /dev/null /dev/console
    exec "$@"' sh "$@"
