"""brelk beside two other interpreters of a command language, tclsh and jimsh.

The workloads come from gen_brelk.py in the shared benchmark folder
(../shared/bench beside the project unless BENCH_SHARED names another one),
used where it lies and never copied; without it the table is left out with a
note.  Each workload is a .brelk script and an idiomatic .tcl twin that both
peers run, and all must print the .expect file.  Every program is timed by
its CPU time (user + system, from wait4) and counted with callgrind; the
ratios peer / brelk are the speed-ups over each peer (above 1: brelk is
faster).  Called by harness.py for the brelk table.
"""

import os
import shutil
import statistics
import subprocess
import sys

# (workload, size) pairs of the full run and of the quick one.
FULL = [("fib", 25), ("count", 1000000), ("countp", 1000000), ("vm", 20000),
        ("calls", 200000), ("deep", 900), ("deep", 5000), ("procs", 100000),
        ("straight", 10), ("vars", 100000), ("locals", 100000), ("strcat", 20000)]
QUICK = [("fib", 20), ("count", 100000), ("countp", 1000000), ("vm", 2000),
         ("calls", 20000), ("deep", 900), ("procs", 10000), ("straight", 1),
         ("vars", 10000), ("locals", 10000), ("strcat", 5000)]

PEERS = [("tclsh", "/usr/bin/tclsh"), ("jimsh", "/usr/bin/jimsh")]

# Goal: brelk at least this many times as fast as each peer.
GOAL = 2.0


def generator(root):
    folder = os.environ.get("BENCH_SHARED") or os.path.join(root, "..", "shared", "bench")
    path = os.path.join(folder, "gen_brelk.py")
    return path if os.path.exists(path) else None


def run_cpu(argv, cwd, out_path):
    """One run; returns (CPU seconds, exit status).  The child's peak RSS from
    wait4 would count what this process held when it forked, so peak RSS comes
    from /usr/bin/time instead (run_checked)."""
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def ratio(peer, own):
    if peer is None or own is None or own <= 0:
        return "-"
    return "%.2f" % (peer / own)


def bench_peers(cfg, root, brelk, run_checked, count_instructions, fmt_count, fmt_rss, print_table,
                say):
    gen = generator(root)
    if gen is None:
        print("\nbrelk beside tclsh and jimsh: left out, gen_brelk.py not found "
              "(../shared/bench or BENCH_SHARED)")
        return
    peers = [(n, p) for n, p in PEERS if os.access(p, os.X_OK)]
    base = os.path.join(cfg["dir"], "brelk-peers")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    plan = QUICK if cfg["quick"] else FULL
    names = sorted({w for w, _ in plan})
    subprocess.run([sys.executable, gen, base] + names, check=True)
    programs = [("brelk", brelk, ".brelk")] + [(n, p, ".tcl") for n, p in peers]
    cpu, rss, ok, notes, jobs = {}, {}, {}, [], {}
    say("brelk: %d workloads beside %s" % (len(plan), ", ".join(n for n, _ in peers) or "no peer"))
    for w, s in plan:
        stem = "%s-%s" % (w, s)
        with open(os.path.join(base, stem + ".expect"), "rb") as f:
            expected = f.read()
        for prog, path, ext in programs:
            key = (stem, prog)
            argv = [path, stem + ext]
            out = os.path.join(base, "%s.%s.out" % (stem, prog))
            _, rc, rss[key] = run_checked(argv, base, out, os.devnull)
            times = []
            for _ in range(cfg["runs"]):
                with open(out, "rb") as f:
                    ok[key] = rc == 0 and f.read() == expected
                if not ok[key]:
                    break
                t, rc = run_cpu(argv, base, out)
                times.append(t)
            if not ok[key]:
                notes.append("%s: %s printed something else than %s.expect (left out)"
                             % (stem, prog, stem))
                continue
            cpu[key] = statistics.median(times)
            jobs[key] = (argv, base, False)
    instr = {}
    if shutil.which("valgrind"):
        say("brelk: counting instructions of brelk and its peers with callgrind")
        # A few at a time: the machine is shared.
        keys = list(jobs)
        for k in range(0, len(keys), 4):
            instr.update(count_instructions({key: jobs[key] for key in keys[k:k + 4]}))
    rows, missed = [], []
    for w, s in plan:
        stem = "%s-%s" % (w, s)
        own_t, own_i = cpu.get((stem, "brelk")), instr.get((stem, "brelk"))
        row = [stem, "-" if own_t is None else "%.3f" % own_t, fmt_count(own_i),
               fmt_rss(rss.get((stem, "brelk")))]
        for prog, _ in peers:
            t, i = cpu.get((stem, prog)), instr.get((stem, prog))
            row += ["-" if t is None else "%.3f" % t, fmt_count(i), fmt_rss(rss.get((stem, prog))),
                    ratio(t, own_t), ratio(i, own_i)]
            for what, peer, own in (("CPU", t, own_t), ("instructions", i, own_i)):
                if peer is not None and own and peer / own < GOAL:
                    missed.append("%s %s vs %s %.2f" % (stem, what, prog, peer / own))
        rows.append(row)
    header = ["workload", "brelk s", "brelk instr", "MiB"]
    for prog, _ in peers:
        header += [prog + " s", prog + " instr", "MiB", prog + "/brelk s", prog + "/brelk instr"]
    notes.append("CPU seconds: median of %d run(s); instructions: callgrind; MiB: peak RSS"
                 % cfg["runs"])
    notes.append("goal: every ratio at least %.1f; %s" % (
        GOAL, "met" if not missed else "below it: " + ", ".join(missed)))
    print_table("brelk beside tclsh and jimsh (%s), whole process" % gen, header, rows, notes)
    shutil.rmtree(base, ignore_errors=True)
