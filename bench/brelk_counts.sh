#!/usr/bin/env bash
# Instructions (callgrind) of one brelk binary on the four script workloads,
# one line each: `workload instructions`. Usage: bench/brelk_counts.sh BRELK
set -euo pipefail
brelk=$(realpath "${1:-build/brelk}")
cd "$(dirname "$0")"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for w in fib count string calls; do
    valgrind --tool=callgrind --callgrind-out-file="$out/$w.cg" "$brelk" "$w.brelk" >/dev/null 2>"$out/$w.err" &
done
wait
for w in fib count string calls; do
    printf '%s %s\n' "$w" "$(sed -n 's/.*refs: *//p' "$out/$w.err" | tr -d ,)"
done
