#!/bin/sh
# The system service's unit as systemd reads it, running the built program:
# every line understood (systemd-analyze verify only warns about a line it
# cannot use, so any word from it fails), and hardened, with an exposure of
# at most 2.0 on the scale of systemd-analyze security (0 safest, 10 least).
set -eu
unit=$1 program=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" > "$dir/tovanposd-uinput.service"
out=$(systemd-analyze verify "$dir/tovanposd-uinput.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
out=$(systemd-analyze security --offline=yes --threshold=20 "$dir/tovanposd-uinput.service" 2>&1) ||
    { echo "$out"; exit 1; }
echo "$out" | tail -n 1
