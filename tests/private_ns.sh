#!/bin/sh
# Runs a command in a private mount namespace with its own empty /tmp and
# /dev/null in place of /dev/console, so that the fixed paths of the machine
# are neither used nor disturbed.
exec unshare -m --propagation private sh -c '
    mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
    if [ -e /dev/console ]; then mount --bind /dev/null /dev/console || exit 1; fi
    exec "$@"' sh "$@"
