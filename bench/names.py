"""brelk with many names: variables of one frame and procedures, 10k to 1M.

Each script makes N names in a loop and then reads the last one back, so the
figure is the cost of making and finding names as their number grows; a
lookup that walks a list shows as time per name growing with N.  Called by
harness.py for the brelk table; the scripts are written to the scratch
directory.
"""

import os
import statistics

# Kind of name -> (script making n of them, what it prints).
KINDS = {
    "variables": (
        "set i 0\nwhile {< $i %(n)d} {set v$i $i; set i [+ $i 1]}\nputs $v%(last)d\n",
        "%(last)d\n"),
    "locals": (
        "proc f {n} {set i 0; while {< $i $n} {set v$i $i; set i [+ $i 1]}; return $v%(last)d}\n"
        "puts [f %(n)d]\n",
        "%(last)d\n"),
    "procedures": (
        "set i 0\nwhile {< $i %(n)d} {proc p$i {} {return ok}; set i [+ $i 1]}\n"
        "puts [p%(last)d]\n",
        "ok\n"),
}


def write_scripts(base, sizes):
    """name -> (script path, expected output) for every kind and size."""
    scripts = {}
    for kind, (text, out) in KINDS.items():
        for n in sizes:
            values = {"n": n, "last": n - 1}
            path = os.path.join(base, "%s-%d.brelk" % (kind, n))
            with open(path, "w") as f:
                f.write(text % values)
            scripts["%s %s" % (kind, size_label(n))] = (path, out % values)
    return scripts


def size_label(n):
    return "%dk" % (n // 1000) if n < 1000000 else "%dM" % (n // 1000000)


def bench_names(cfg, brelk, base, run_checked, time_rounds, fmt_rss, print_table):
    """Times every kind at every size and prints the table."""
    sizes = [10000, 100000] if cfg["quick"] else [10000, 100000, 1000000]
    scripts = write_scripts(base, sizes)
    jobs, first_walls, rss, notes = {}, {}, {}, []
    for name, (path, expected) in scripts.items():
        argv = [brelk, path]
        out = path + ".out"
        wall, rc, rss[name] = run_checked(argv, base, out, out + ".err")
        first_walls[name] = wall
        with open(out, "rb") as f:
            got = f.read().decode("latin-1")
        if rc != 0 or got != expected:
            notes.append("%s: WRONG OUTPUT (status %d): %r" % (name, rc, got[:120]))
        jobs[name] = (argv, base)
    walls = time_rounds(jobs, cfg["runs"], cfg["budget"], first_walls)
    rows = []
    for kind in KINDS:
        for n in sizes:
            name = "%s %s" % (kind, size_label(n))
            median = statistics.median(walls[name])
            rows.append([name, len(walls[name]), "%.4f" % median,
                         "%.0f" % (median / n * 1e9), fmt_rss(rss[name])])
        # The smallest size is mostly start-up; the two largest show the growth.
        small, large = sizes[-2], sizes[-1]
        ratio = (statistics.median(walls["%s %s" % (kind, size_label(large))]) / large) / \
            (statistics.median(walls["%s %s" % (kind, size_label(small))]) / small)
        notes.append("%s: ns per name at %s over ns per name at %s: %.2f (1.00 is linear)"
                     % (kind, size_label(large), size_label(small), ratio))
    header = ["names", "runs", "median s", "ns/name", "peak RSS MiB"]
    print_table("brelk with many names (bench/names.py), whole process, median of the runs",
                header, rows, notes)
