#!/usr/bin/env bash
# What X.Org's input thread does for each report of each serial device while
# build/bin/xorg_bench measures the latency: the system calls between the
# thread's wake-up and its next wait, and how long the thread takes from the
# wake-up to the read, from the end of the read to the wake-up of the main
# thread, and in all. Devices are told apart by what they read at once: the
# binding 5 bytes (a type-1 report), the Elo driver 10 (its packet). The
# kernel's system-call tracepoints are recorded with perf; what they cost
# the thread is the same for every device. As root, on a build:
#   bench/trace_input_thread.sh [REPORTS]   (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
reports=${1:-600}
command -v perf > /dev/null || { echo "perf is not installed (linux-perf)" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "X.Org starts only for the machine's root" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# private_ns.sh execs the benchmark in place: $! is the benchmark, X.Org its
# child.
tests/private_ns.sh build/bin/xorg_bench "$reports" latency > "$work/bench" 2>&1 &
bench=$!
thread=""
for _ in $(seq 240); do
    xorg=$(pgrep -x Xorg -P "$bench" || true)
    if [ -n "$xorg" ]; then
        for t in /proc/"$xorg"/task/*; do
            [ "$(cat "$t/comm" 2> /dev/null)" = InputThread ] && thread=${t##*/}
        done
    fi
    [ -n "$thread" ] && break
    sleep 0.25
done
if [ -z "$thread" ]; then
    wait "$bench" || true
    echo "no X.Org input thread to trace" >&2
    cat "$work/bench" >&2
    exit 1
fi
tracepoints=()
for call in read poll ppoll select pselect6 write ioctl futex openat epoll_wait; do
    tracepoints+=(-e "syscalls:sys_enter_$call" -e "syscalls:sys_exit_$call")
done
perf record -q -m 2048 -t "$thread" -o "$work/perf.data" "${tracepoints[@]}" &
recorder=$!
status=0
wait "$bench" || status=$?
kill -INT "$recorder"
wait "$recorder" || true
perf script -i "$work/perf.data" --ns -F time,event,trace 2> /dev/null |
    awk '
    function hex(s,    v, i) {
        v = 0
        for (i = 3; i <= length(s); ++i)
            v = v * 16 + index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
        return v
    }
    # The q quantile of n numbers in a list.
    function quantile(list, n, q,    a, i, j, t) {
        split(list, a, " ")
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        i = int(q * n) + 1
        return a[i > n ? n : i]
    }
    {
        t = $1; sub(/:$/, "", t); t *= 1e6
        ev = $2; sub(/^syscalls:sys_/, "", ev); sub(/:$/, "", ev)
    }
    ev == "exit_epoll_wait" { woke = t; calls = ""; size = ""; read_end = 0; wake = 0; next }
    woke == 0 { next }
    ev == "enter_read" && size == "" { size = hex($NF); read_at = t }
    ev == "exit_read" { read_end = t }
    ev == "enter_write" && wake == 0 { wake = t }
    ev ~ /^enter_/ && ev != "enter_epoll_wait" { c = ev; sub(/^enter_/, "", c); calls = calls " " c }
    ev == "enter_epoll_wait" {
        if (size != "" && read_end > 0) {
            if (wake == 0)
                wake = t
            k = size
            n[k]++
            seq[k, calls]++
            to_read[k] = to_read[k] " " (read_at - woke)
            after[k] = after[k] " " (wake - read_end)
            total[k] = total[k] " " (wake - woke)
        }
        woke = 0
    }
    END {
        for (k in n) {
            printf "reads of %d bytes: %d wake-ups\n", k, n[k]
            for (s in seq) {
                split(s, part, SUBSEP)
                if (part[1] == k)
                    printf "  %6d x%s\n", seq[s], part[2]
            }
            np = split("50 90 99", ps, " ")
            for (i = 1; i <= np; ++i) {
                q = ps[i] / 100
                printf "  p%s us: wake-up to read %.1f, read to main thread woken %.1f, in all %.1f\n",
                       ps[i], quantile(to_read[k], n[k], q), quantile(after[k], n[k], q),
                       quantile(total[k], n[k], q)
            }
        }
    }'
grep -E "latency (median|p99), binding  " "$work/bench" || cat "$work/bench" >&2
exit "$status"
