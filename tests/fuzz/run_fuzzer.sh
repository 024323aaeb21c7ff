#!/bin/sh
# Runs a fuzz target for a fixed count of executions from a copy of its seed
# corpus (libFuzzer adds what it finds to the first folder it is given; the
# repository's seeds stay as they are). A failing input is shown in hex.
#   run_fuzzer.sh TARGET SEEDS RUNS [libFuzzer options...]
set -eu
target=$1 seeds=$2 runs=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$seeds"/* "$work/corpus/" 2>/dev/null || true
if "$target" -runs="$runs" -seed=1 -max_len=512 -artifact_prefix="$work/" "$@" "$work/corpus"; then
    exit 0
fi
for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$crash" ] || continue
    echo "failing input $(basename "$crash"):"
    od -An -tx1 "$crash"
done
exit 1
