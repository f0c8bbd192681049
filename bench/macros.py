#!/usr/bin/env python3
"""Cost of kiv per macro name as the number of live macros grows.

Writes inputs of N #define lines (each a new name, none removed) followed by a
use of every hundredth name, runs kiv -P on each with the output going to
/dev/null, and prints the best of BENCH_RUNS wall times per size with the cost
per name.  Equal microseconds per name at every size mean linear cost: the
macro table's chains stay short however many names it holds.

    bench/macros.py [SIZE ...]        default sizes 10000 100000 1000000

BENCH_KIV names the binary (default build/kiv), BENCH_DIR the scratch
directory (default /tmp/bench-<uid>), BENCH_RUNS the runs per size (default 3).
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def write_input(path, names):
    with open(path, "w") as f:
        for i in range(names):
            f.write(f"#define M{i}_{i * 7919 % 1000003} {i}\n")
        for i in range(0, names, 100):
            f.write(f"M{i}_{i * 7919 % 1000003};\n")


def best_time(kiv, path, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        with open(os.devnull, "w") as null:
            subprocess.run([kiv, "-P", path], stdout=null, check=True)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 100000, 1000000]
    kiv = os.environ.get("BENCH_KIV", os.path.join(ROOT, "build", "kiv"))
    scratch = os.environ.get("BENCH_DIR", f"/tmp/bench-{os.getuid()}")
    runs = int(os.environ.get("BENCH_RUNS", "3"))
    os.makedirs(scratch, exist_ok=True)
    print(f"{'macros':>10} {'best s':>9} {'us/name':>9}")
    for names in sizes:
        path = os.path.join(scratch, f"macros-{names}.c")
        if not os.path.exists(path):
            write_input(path, names)
        seconds = best_time(kiv, path, runs)
        print(f"{names:>10} {seconds:>9.3f} {seconds / names * 1e6:>9.2f}")


if __name__ == "__main__":
    main()
