#!/bin/sh
# The X.Org driver file's symbols: the driver's calls of its host functions
# (ErrorF, xf86PostMotionEvent, ... which X.Org also defines, with other
# meanings) are bound inside the file, and every symbol the file leaves
# undefined is one that X.Org or a library the file needs defines.
#   xorg_symbols.sh CORE_OBJECT DRIVER_FILE HOST_HEADER [XORG_BINARY]
set -eu
core=$1 driver=$2 header=$3 xorg=${4:-/usr/lib/xorg/Xorg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the host provides, by the header's own list.
sed -n '/Provided by the host/,/Provided by the module/p' "$header" |
    grep -oE '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(|extern [A-Za-z_]+ [A-Za-z_][A-Za-z0-9_]*;' |
    sed -E 's/^extern [A-Za-z_]+ //; s/[;([:space:]]//g' |
    grep -vE '^(__attribute__|format|printf)$' | sort -u > "$work/host"
[ -s "$work/host" ] || { echo "no host functions found in $header"; exit 1; }

nm "$core" | awk '$1 == "U" { print $2 }' | sort -u > "$work/core-undefined"
comm -12 "$work/host" "$work/core-undefined" > "$work/leaked"
if [ -s "$work/leaked" ]; then
    echo "the driver's logic calls these host functions outside the file (X.Org would answer):"
    cat "$work/leaked"
    exit 1
fi

nm -D --defined-only "$xorg" | awk '{ print $NF }' > "$work/provided"
for lib in $(ldd "$driver" | awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^\//) print $i }'); do
    nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' >> "$work/provided"
done
sort -u -o "$work/provided" "$work/provided"
nm -D --undefined-only "$driver" | awk '$1 == "U" { print $2 }' | sed 's/@.*//' | sort -u > "$work/needed"
comm -23 "$work/needed" "$work/provided" > "$work/missing"
if [ -s "$work/missing" ]; then
    echo "undefined in $driver and defined neither by X.Org nor by its libraries:"
    cat "$work/missing"
    exit 1
fi
echo "$(wc -l < "$work/host") host names bound inside; $(wc -l < "$work/needed") symbols from X.Org and libraries"
