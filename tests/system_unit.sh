#!/bin/sh
# The system service's unit as systemd reads it, running the built program:
# every line understood (systemd-analyze verify only warns about a line it
# cannot use, so any word from it fails), and hardened, with an exposure of
# at most 2.0 on the scale of systemd-analyze security (0 safest, 10 least).
# The manual pages it names are looked for among the checkout's, never the
# machine's: an installed package must not stand in for them.
set -eu
unit=$1 program=$2 docs=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" > "$dir/tovanposd-uinput.service"
for page in "$docs"/*.[1-8]; do
    section=${page##*.}
    mkdir -p "$dir/man/man$section"
    ln -s "$page" "$dir/man/man$section/"
done
out=$(MANPATH=$dir/man systemd-analyze verify "$dir/tovanposd-uinput.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
out=$(systemd-analyze security --offline=yes --threshold=20 "$dir/tovanposd-uinput.service" 2>&1) ||
    { echo "$out"; exit 1; }
echo "$out" | tail -n 1
