#!/usr/bin/env python3
"""Benchmark harness behind bench/run: kiv against its peers, brelk workloads.

Run from the repository root by bench/run, which passes the settings in the
environment (see bench/README.md):

    BENCH_RUNS       timed runs per program and input (default 5)
    BENCH_SIZES      input sizes in MB, 10^6 bytes (default "2 20 200")
    BENCH_QUICK      1: only 2 MB, 1 run
    BENCH_DIR        scratch directory (default /tmp/bench-<uid>)
    BENCH_SEED       generator seed (default 1)
    BENCH_BUDGET     seconds of timed runs per program and input; a slow
                     program gets fewer runs, at least one (default 60)
    BENCH_CALLGRIND  input sizes in MB counted with callgrind (default "2 20")
    BENCH_ISO_CALLGRIND  0: no instruction counts in the ISO dialect's corpus table
    BENCH_ONLY       "kiv", "kivcpp" or "brelk" to run one table only
    BENCH_PEERS      the peers to run (default "gcc tcc mcpp")
    BENCH_CORPUS     folder of real code (default ../shared/corpus); inputs from
                     it are used when it is there
    BENCH_KIV, BENCH_BRELK   the programs to measure (default build/kiv, build/brelk)
    BENCH_SHARED     folder of the shared generators (default ../shared/bench);
                     brelk's workloads beside tclsh and jimsh come from it

kiv and each peer first preprocess every input once into a file; the outputs
are compared as token streams and a peer whose output differs from kiv's is
reported and left out of the timings.  Then the programs are timed on the same
input in turn, round after round, with the output going to /dev/null: wall time
from the harness, peak resident memory from /usr/bin/time -v, instruction counts
from callgrind.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

from kivcpp_bench import bench_kivcpp
from names import bench_names
from peers_brelk import bench_peers
import tokens

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KIV = os.environ.get("BENCH_KIV") or os.path.join(ROOT, "build", "kiv")
BRELK = os.environ.get("BENCH_BRELK") or os.path.join(ROOT, "build", "brelk")

# Peers of kiv: the name shown and the command line, input file last.
PEERS = [
    ("gcc", ["gcc", "-E", "-P", "-undef", "-nostdinc"]),
    ("tcc", ["tcc", "-E", "-P"]),
    # Without -W 0 mcpp writes a diagnostic for every alias macro of the input
    # (an object-like macro naming a function-like one), which it would be timed for.
    ("mcpp", ["mcpp", "-W", "0", "-P"]),
]

# Targets of the optimisation work, shown next to the figures.
KIV_SPEEDUP_TARGET = 2.5        # times tcc's throughput on the generated input
KIV_CORPUS_TARGET = 2.0         # times tcc's throughput on each corpus input
KIV_RSS_TARGET_KIB = 4 * 1024
BRELK_TARGETS = {
    "fib": 550e6,
    "count": 1.6e9,
    "string": 700e6,
    "calls": 2.5e9,
}


def brelk_expected():
    """What each workload prints, to catch an interpreter that goes wrong."""
    return {
        "fib": "75025\n",
        "count": "1000000\n",
        "string": "".join(" w%d" % i for i in range(20000)) + "\n",
        "calls": "%d\n" % sum(2 * i - i // 2 for i in range(200000)),
    }


# ---- settings ---------------------------------------------------------------

def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value.strip() else default


def settings():
    quick = os.environ.get("BENCH_QUICK", "") not in ("", "0")
    s = {
        "quick": quick,
        "runs": 1 if quick else env_int("BENCH_RUNS", 5),
        "sizes": [2.0] if quick else
        [float(x) for x in os.environ.get("BENCH_SIZES", "2 20 200").split()],
        "dir": os.environ.get("BENCH_DIR") or "/tmp/bench-%d" % os.getuid(),
        "seed": env_int("BENCH_SEED", 1),
        "budget": env_int("BENCH_BUDGET", 60),
        "callgrind": [2.0] if quick else
        [float(x) for x in os.environ.get("BENCH_CALLGRIND", "2 20").split()],
        "iso_callgrind": os.environ.get("BENCH_ISO_CALLGRIND", "1") not in ("", "0"),
        "only": os.environ.get("BENCH_ONLY", ""),
        "peers": os.environ.get("BENCH_PEERS", " ".join(n for n, _ in PEERS)).split(),
        "corpus": os.environ.get("BENCH_CORPUS") or os.path.join(ROOT, "..", "shared", "corpus"),
    }
    s["runs"] = max(1, s["runs"])
    return s


def size_label(mb):
    return ("%g" % mb) + " MB"


# ---- running programs -------------------------------------------------------

def run_timed(argv, cwd, stdout=subprocess.DEVNULL):
    """Run once; return (wall seconds, exit status)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    _, status, _ = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, proc.returncode


def run_checked(argv, cwd, out_path, err_path, in_path=os.devnull):
    """The first run: output into a file, under /usr/bin/time -v for peak RSS.

    Returns (wall seconds, exit status, peak RSS in KiB or None)."""
    report = out_path + ".time"
    wrapped = ["/usr/bin/time", "-v", "-o", report] + argv
    with open(in_path, "rb") as inp, open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        rc = subprocess.call(wrapped, cwd=cwd, stdout=out, stderr=err, stdin=inp)
        wall = time.perf_counter() - start
    rss = None
    try:
        with open(report) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    rss = int(line.rsplit(":", 1)[1])
                elif "exited with non-zero status" in line:
                    rc = int(line.rsplit(" ", 1)[1])
    except OSError:
        pass
    return wall, rc, rss


def callgrind(argv, cwd, children):
    """Instructions executed, summed over the process and, if asked, its children."""
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    if children:
        cmd.append("--trace-children=yes")
    proc = subprocess.run(cmd + argv, cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    counts = re.findall(rb"Collected\s*:\s*(\d+)", proc.stderr)
    if not counts:
        return None
    return sum(int(c) for c in counts)


def time_rounds(jobs, runs, budget, first_walls):
    """Time every job runs times, one run of each job per round.

    jobs: name -> (argv, cwd).  A job whose first (checking) run took long gets
    fewer rounds so that it stays within the budget; the order of the jobs
    rotates from round to round.  Returns name -> list of wall times."""
    planned = {}
    for name in jobs:
        est = max(first_walls.get(name, 0.0), 1e-3)
        planned[name] = max(1, min(runs, int(budget // est)))
    walls = {name: [] for name in jobs}
    names = list(jobs)
    for r in range(max(planned.values()) if planned else 0):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if len(walls[name]) < planned[name]:
                argv, cwd = jobs[name]
                wall, _ = run_timed(argv, cwd)
                walls[name].append(wall)
    return walls


def count_instructions(jobs):
    """name -> (argv, cwd, children); the counts, computed side by side."""
    workers = max(1, min(len(jobs), os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {name: pool.submit(callgrind, *job) for name, job in jobs.items()}
        return {name: f.result() for name, f in futures.items()}


# ---- formatting -------------------------------------------------------------

def fmt_count(n):
    if n is None:
        return "-"
    return "{:,}".format(n)


def fmt_rss(kib):
    return "-" if kib is None else "%.1f" % (kib / 1024.0)


def print_table(title, header, rows, notes):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    print()
    print(title)
    line = "  ".join(h.ljust(w) if i == 0 else h.rjust(w)
                     for i, (h, w) in enumerate(zip(header, widths)))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))))
    for n in notes:
        print(n)
    sys.stdout.flush()


def say(text):
    print(text, file=sys.stderr)
    sys.stderr.flush()


# ---- kiv ----------------------------------------------------------------------

# Real code from the corpus folder (../shared/corpus unless BENCH_CORPUS says
# otherwise), read where it lies and never copied: the name shown, the folder,
# the files to preprocess (more than one: a wrapper in the scratch directory
# includes them in turn), and definitions given to every program alike.
# Lua's configuration stops with #error unless it is told which number types to
# use, since the empty <limits.h> below does not define LLONG_MAX.
CORPUS_INPUTS = [
    ("sqlite3.c", "sqlite", ["sqlite3.c"], []),
    ("onelua.c", "lua", ["onelua.c"], ["-DLUA_32BITS"]),
    ("zlib", "zlib", None, []),  # None: every .c file of the folder
]


def generator_stamp():
    h = hashlib.sha256()
    with open(os.path.join(HERE, "gen_c.py"), "rb") as f:
        h.update(f.read())
    return h.hexdigest()[:16]


def prepare_input(base, seed, mb):
    """Generate the input of a size unless an identical one is there already."""
    size = int(mb * 1e6)
    d = os.path.join(base, "input-%gMB" % mb)
    stamp = {"seed": seed, "size": size, "generator": generator_stamp()}
    stamp_path = os.path.join(d, "stamp.json")
    try:
        with open(stamp_path) as f:
            if json.load(f) == stamp:
                with open(os.path.join(d, "manifest.json")) as m:
                    return d, json.load(m)
    except (OSError, ValueError):
        pass
    shutil.rmtree(d, ignore_errors=True)
    say("generating %s input (seed %d) in %s" % (size_label(mb), seed, d))
    subprocess.check_call([sys.executable, os.path.join(HERE, "gen_c.py"), "--seed",
                           str(seed), "--size", str(size), "--out", d],
                          stdout=subprocess.DEVNULL)
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    with open(os.path.join(d, "manifest.json")) as m:
        return d, json.load(m)


def generated_input(base, seed, mb):
    d, manifest = prepare_input(base, seed, mb)
    return {"label": "generated " + size_label(mb), "mb": mb, "cwd": d, "file": "main.c",
            "args": [], "bytes": manifest["bytes_read"], "corpus": False}


def system_includes(cwd, args, path):
    """The headers a file includes that are not found beside it (gcc -M -MG)."""
    out = subprocess.run(["gcc", "-M", "-MG", "-undef", "-nostdinc"] + args + [path],
                         cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    names = out.decode("latin-1").replace("\\\n", " ").split()[1:]
    return [n for n in names if not os.path.isabs(n) and not os.path.exists(os.path.join(cwd, n))]


def bytes_read(cwd, args, path):
    """The main file and every inclusion gcc reports opening (-H), in bytes."""
    proc = subprocess.run(["gcc", "-E", "-H", "-undef", "-nostdinc"] + args + [path],
                          cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    total = os.path.getsize(os.path.join(cwd, path))
    for line in proc.stderr.decode("latin-1").splitlines():
        m = re.match(r"\.+ (.*)$", line)
        if m:
            total += os.path.getsize(os.path.join(cwd, m.group(1)))
    return total


def corpus_inputs(base, corpus):
    """The corpus inputs that are present.  The system headers they include are
    empty files in the scratch directory, the same for every program, so that
    what is timed is the reading of the code itself."""
    if not os.path.isdir(corpus):
        say("no corpus folder at %s: only generated input" % corpus)
        return []
    stub = os.path.join(base, "system-headers")
    os.makedirs(stub, exist_ok=True)  # gcc -MG names nothing missing while it is not there
    inputs = []
    for label, folder, files, defs in CORPUS_INPUTS:
        src = os.path.abspath(os.path.join(corpus, folder))
        if not os.path.isdir(src):
            continue
        if files is None:
            files = sorted(f for f in os.listdir(src) if f.endswith(".c"))
        cwd, args, main_file = src, defs + ["-I", stub], files[0]
        if len(files) > 1:
            # Each file is included from a wrapper beside nothing else, found
            # through -I: their own quoted inclusions resolve beside them.
            cwd = os.path.join(base, "wrap-" + folder)
            os.makedirs(cwd, exist_ok=True)
            main_file = "all.c"
            with open(os.path.join(cwd, main_file), "w") as f:
                f.writelines('#include "%s"\n' % name for name in files)
            args = args + ["-I", src]
        # gcc -MG does not always name every missing header in one pass.
        for _ in range(100):
            missing = system_includes(cwd, args, main_file)
            if not missing:
                break
            for name in missing:
                header = os.path.join(stub, name)
                os.makedirs(os.path.dirname(header), exist_ok=True)
                open(header, "a").close()
        inputs.append({"label": label, "mb": None, "cwd": cwd, "file": main_file,
                       "args": args, "bytes": bytes_read(cwd, args, main_file),
                       "corpus": True})
    return inputs


def predefined(argv):
    """The macros a peer defines of itself (argv prints them with -dM -E)."""
    proc = subprocess.run(argv + ["-dM", "-E", "-"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return [m.group(1).decode() for m in
            re.finditer(rb"^#define ([A-Za-z_][A-Za-z0-9_]*)", proc.stdout, re.M)]


def corpus_flags(name, argv):
    """What makes a peer read real code as kiv does: no system headers of its own
    and none of its predefined macros, on which the code's conditionals turn
    (kiv defines none, not even __STDC__)."""
    flags = [] if name == "gcc" else ["-nostdinc"]
    if name in ("gcc", "tcc"):
        flags += ["-U" + m for m in set(predefined(argv) + ["__STDC__"])]
        if name == "gcc":
            flags.append("-Wno-builtin-macro-redefined")
    return flags


def available_programs(wanted):
    """(name, argv, flags for corpus input) of kiv's two dialect rows and the peers."""
    progs = []
    if os.access(KIV, os.X_OK):
        progs.append(("kiv", [KIV, "-A", "-P"], []))
        progs.append(("kiv -P", [KIV, "-P"], []))
        # The ISO dialect, timed on the same inputs like a peer. On real code it drops
        # the macros it shares with gcc, as the peers do, so that all read the same code.
        iso_flags = ["-U" + m for m in sorted(set(predefined(["gcc", "-E"]) + ["__STDC__"]))] \
            if shutil.which("gcc") else []
        progs.append((ISO_ROW, [KIV, "-std=c11", "-P"], iso_flags))
    else:
        say("build/kiv not found: run `make` first; the peers are compared with each other")
    for name, argv in PEERS:
        if name not in wanted:
            continue
        if shutil.which(argv[0]):
            progs.append((name, argv, corpus_flags(name, argv)))
        else:
            say("%s not installed: left out" % name)
    return progs


def command(prog, inp):
    name, argv, flags = prog
    return argv + (flags if inp["corpus"] else []) + inp["args"] + [inp["file"]]


def is_kiv(name):
    return name.startswith("kiv")


def check_outputs(progs, inp, work):
    """First run of every program; compare the token streams.

    Returns (first run walls, peak RSS, exit codes, names that agree with the
    reference, the kiv rows that differ, report lines)."""
    walls, rss, codes, norms, counts = {}, {}, {}, {}, {}
    for prog in progs:
        name = prog[0]
        base = os.path.join(work, name.replace(" ", ""))
        say("  %s: first run, output kept for the check" % name)
        walls[name], codes[name], rss[name] = run_checked(
            command(prog, inp), inp["cwd"], base + ".out", base + ".err")
        norms[name] = base + ".tok"
        counts[name] = tokens.normalize(base + ".out", norms[name])
        os.remove(base + ".out.time")

    def path(name, ext):
        return os.path.join(work, name.replace(" ", "") + ext)

    lines = []
    for name, _, _ in progs:
        if codes[name] != 0:
            with open(path(name, ".err"), "rb") as f:
                first = f.read(400).decode("latin-1").strip().splitlines()[:3]
            lines.append("%s exited with status %d; its first messages:" % (name, codes[name]))
            lines += ["    " + x for x in first]

    # The reference is kiv when it is there, else the first peer.  Peers that
    # differ from it are left out.  If kiv differs from every peer, kiv is the
    # odd one out: the first peer becomes the reference, and the kiv rows stay
    # in the table, marked.
    names = [p[0] for p in progs]
    peers = [n for n in names if not is_kiv(n)]
    ref = names[0]
    if is_kiv(ref) and peers and all(
            tokens.first_difference(norms[ref], norms[n]) is not None for n in peers):
        ref = peers[0]
    agreeing = [n for n in names if n == ref or
                tokens.first_difference(norms[ref], norms[n]) is None]
    kiv_odd = [n for n in names if is_kiv(n) and n not in agreeing]
    for n in names:
        if n in agreeing:
            continue
        if is_kiv(n):
            lines.append("%s DIFFERS from the reference %s, which agrees with %s:" % (
                n, ref, ", ".join(a for a in agreeing if a != ref) or "no other program"))
        else:
            lines.append("%s DIFFERS from %s and is left out of the table:" % (n, ref))
        idx = tokens.first_difference(norms[ref], norms[n])
        lines += ["    " + x for x in tokens.explain(path(ref, ".out"), path(n, ".out"), idx)]
    if not lines:
        lines.append("all outputs agree: %s tokens each (%s)" % (
            fmt_count(counts[ref]), ", ".join(names)))
    # Outputs stay for a look when any differ.
    for n in names:
        os.remove(norms[n])
        if len(agreeing) < len(names):
            continue
        os.remove(path(n, ".out"))
        os.remove(path(n, ".err"))
    if len(agreeing) < len(names):
        lines.append("    the outputs are kept in %s" % work)
    return walls, rss, codes, agreeing, kiv_odd, lines


def bench_kiv(cfg):
    progs = available_programs(cfg["peers"])
    if not progs:
        say("nothing to compare for kiv")
        return
    base = cfg["dir"]
    os.makedirs(base, exist_ok=True)
    inputs = [generated_input(base, cfg["seed"], mb) for mb in cfg["sizes"]]
    inputs += corpus_inputs(base, cfg["corpus"])
    rows, notes, targets = [], [], []
    per_mb = {}
    kiv_rss_max = None
    for k, inp in enumerate(inputs):
        label, nbytes = inp["label"], inp["bytes"]
        work = os.path.join(base, "out-" + label.replace(" ", "-"))
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        say("%s: checking outputs" % label)
        first_walls, rss, codes, agreeing, kiv_odd, lines = check_outputs(progs, inp, work)
        notes += ["%s: %s" % (label, lines[0])] + lines[1:]
        timed = [p for p in progs if p[0] in agreeing or is_kiv(p[0])]
        jobs = {p[0]: (command(p, inp), inp["cwd"]) for p in timed}
        say("%s: timing %s" % (label, ", ".join(jobs)))
        walls = time_rounds(jobs, cfg["runs"], cfg["budget"], first_walls)
        instr = {}
        counted = inp["corpus"] or inp["mb"] in cfg["callgrind"]
        if counted and shutil.which("valgrind"):
            say("%s: counting instructions with callgrind" % label)
            instr = count_instructions({n: (a, c, n == "gcc") for n, (a, c) in jobs.items()})
        mbs = {}
        for name, _, _ in timed:
            med = statistics.median(walls[name])
            mbs[name] = nbytes / 1e6 / med
            status = "DIFFERS" if name in kiv_odd else "ok"
            if codes[name] != 0:
                status += ", exit %d" % codes[name]
            ins = instr.get(name)
            rows.append([name, label, "%.1f" % (nbytes / 1e6), len(walls[name]), "%.4f" % med,
                         "%.1f" % mbs[name], fmt_rss(rss[name]), fmt_count(ins),
                         "-" if ins is None else "%.1f" % (ins / nbytes), status])
            if is_kiv(name) and name != ISO_ROW and rss[name] is not None:
                kiv_rss_max = max(kiv_rss_max or 0, rss[name])
        if inp["mb"] is not None:
            per_mb[inp["mb"]] = nbytes / 1e6 / mbs["kiv"] if "kiv" in mbs else None
        targets += speed_targets(inp, instr, mbs)
        if not os.listdir(work):
            os.rmdir(work)
        if k != len(inputs) - 1:
            rows.append([""] * 10)

    header = ["program", "input", "MB", "runs", "median s", "MB/s", "peak RSS MiB",
              "instructions", "instr/byte", "output"]
    notes.append("")
    per_mb = {mb: v for mb, v in per_mb.items() if v}
    if per_mb:
        notes.append("kiv cost per MB: " + ", ".join(
            "%s %.2f ms" % (size_label(mb), v * 1000) for mb, v in sorted(per_mb.items())))
    notes += targets
    if kiv_rss_max is not None:
        notes.append("target: kiv peak RSS < %.1f MiB; now at most %.1f MiB" % (
            KIV_RSS_TARGET_KIB / 1024, kiv_rss_max / 1024))
    print_table("kiv against its peers on generated C (seed %d) and on the corpus, median "
                "of the runs, output to /dev/null" % cfg["seed"], header, rows, notes)


ISO_ROW = "kiv -std"


def iso_speed_targets(inp, instr, mbs):
    """The ISO dialect's own targets: faster than tcc, at least twice gcc."""
    lines = []
    for peer, goal in (("tcc", 1.0), ("gcc", 2.0)):
        if peer not in mbs:
            continue
        if instr.get(ISO_ROW) and instr.get(peer):
            ratio, basis = instr[peer] / instr[ISO_ROW], "instructions"
        else:
            ratio, basis = mbs[ISO_ROW] / mbs[peer], "MB/s"
        lines.append("target: %s on %s >= %.1fx %s; now %.2fx by %s%s" % (
            ISO_ROW, inp["label"], goal, peer, ratio, basis, "" if ratio >= goal else "  NOT MET"))
    return lines


def speed_targets(inp, instr, mbs):
    """Lines on the speed targets for one input: kiv's rows against tcc, by the
    instruction counts where there are any, else by the wall times."""
    goal = KIV_CORPUS_TARGET if inp["corpus"] else KIV_SPEEDUP_TARGET
    if "tcc" not in mbs:
        return []
    lines = []
    for name in [n for n in mbs if is_kiv(n)]:
        if name == ISO_ROW:
            lines += iso_speed_targets(inp, instr, mbs)
            continue
        if instr.get(name) and instr.get("tcc"):
            ratio, basis = instr["tcc"] / instr[name], "instructions"
        else:
            ratio, basis = mbs[name] / mbs["tcc"], "MB/s"
        lines.append("target: %s on %s >= %.1fx tcc; now %.2fx by %s%s" % (
            name, inp["label"], goal, ratio, basis, "" if ratio >= goal else "  NOT MET"))
    return lines


# ---- brelk ----------------------------------------------------------------------

def bench_brelk(cfg):
    if not os.access(BRELK, os.X_OK):
        say("build/brelk not found: run `make` first")
        return
    expected = brelk_expected()
    names = [n for n in ("fib", "count", "string", "calls")
             if os.path.exists(os.path.join(HERE, n + ".brelk"))]
    base = os.path.join(cfg["dir"], "brelk")
    os.makedirs(base, exist_ok=True)
    jobs, first_walls, rss, notes = {}, {}, {}, []
    say("brelk: checking outputs")
    for n in names:
        argv = [BRELK, os.path.join(HERE, n + ".brelk")]
        out = os.path.join(base, n + ".out")
        wall, rc, rss[n] = run_checked(argv, ROOT, out, out + ".err")
        first_walls[n] = wall
        with open(out, "rb") as f:
            got = f.read().decode("latin-1")
        if rc != 0 or got != expected[n]:
            notes.append("%s: WRONG OUTPUT (status %d): %r" % (n, rc, got[:120]))
        jobs[n] = (argv, ROOT)
    say("brelk: timing %s" % ", ".join(jobs))
    walls = time_rounds(jobs, cfg["runs"], cfg["budget"], first_walls)
    instr = {}
    if shutil.which("valgrind"):
        say("brelk: counting instructions with callgrind")
        instr = count_instructions({n: (a, c, False) for n, (a, c) in jobs.items()})
    rows = []
    for n in names:
        target = BRELK_TARGETS.get(n)
        ins = instr.get(n)
        verdict = "-"
        if ins is not None and target:
            verdict = "met" if ins < target else "%.2fx over" % (ins / target)
        rows.append([n, len(walls[n]), "%.4f" % statistics.median(walls[n]), fmt_rss(rss[n]),
                     fmt_count(ins), fmt_count(int(target)) if target else "-", verdict])
    if not notes:
        notes.append("all workloads printed what they should")
    header = ["workload", "runs", "median s", "peak RSS MiB", "instructions",
              "target", "instructions vs target"]
    print_table("brelk workloads (bench/*.brelk), whole process, median of the runs",
                header, rows, notes)
    say("brelk: timing many names")
    bench_names(cfg, BRELK, base, run_checked, time_rounds, fmt_rss, print_table)
    shutil.rmtree(base, ignore_errors=True)
    bench_peers(cfg, ROOT, BRELK, run_checked, count_instructions, fmt_count, fmt_rss,
                print_table, say)


# ---- brelk: cost of text that never runs ----------------------------------------

def brelk_stop_cases():
    """name -> (description, file contents, as stdin?, expected stdout start, status).

    Each stops early in a large text; what follows the stop must cost nothing."""
    dead_body = "set x [+ 1 2]\n" * 15000  # 210 000 bytes after the return
    return {
        "tail": ("'nope' then 1M lines 'a' (2 MB)",
                 "nope\n" + "a\n" * 1000000, False, "No such command 'nope'\n", 1),
        "break": ("'break' then 1M lines 'a' (2 MB)",
                  "break\n" + "a\n" * 1000000, False, "\n", 0),
        "line": ("shell: one 10 MB line 'nope;a;a;...'",
                 "nope" + ";a" * 5000000 + "\n", True,
                 "brelk> [1] No such command 'nope'\n", 0),
        "early": ("proc body: return, then 210 KB never run; 1000 calls",
                  "proc f {} {return 1\n" + dead_body + "}\n"
                  "set i 0\nwhile {< $i 1000} {f; set i [+ $i 1]}\nputs done\n",
                  False, "done\n", 0),
        "brackets": ("1M '[' left open (1 MB)", "[" * 1000000, False,
                     "Too many nested evaluations (infinite recursion?)\n", 1),
    }


def bench_brelk_stops(cfg):
    if not os.access(BRELK, os.X_OK):
        return
    base = os.path.join(cfg["dir"], "brelk-stops")
    os.makedirs(base, exist_ok=True)
    say("brelk: scripts that stop early in a large text")
    rows, notes = [], []
    for name, (what, text, as_stdin, expected, status) in brelk_stop_cases().items():
        path = os.path.join(base, name + ".brelk")
        with open(path, "w") as f:
            f.write(text)
        out = os.path.join(base, name + ".out")
        if as_stdin:
            wall, rc, rss = run_checked([BRELK], base, out, os.devnull, path)
        else:
            wall, rc, rss = run_checked([BRELK, path], base, out, os.devnull)
        with open(out, "rb") as f:
            got = f.read().decode("latin-1")
        ok = rc == status and got.startswith(expected)
        if not ok:
            notes.append("%s: WRONG OUTPUT (status %d): %r" % (name, rc, got[:80]))
        rows.append([name, what, "%.3f" % wall, fmt_rss(rss), rc, "ok" if ok else "WRONG"])
    if not notes:
        notes.append("all cases printed what they should")
    print_table("brelk on text that never runs (one run each)",
                ["case", "input", "wall s", "peak RSS MiB", "status", "output"], rows, notes)
    shutil.rmtree(base, ignore_errors=True)


# ---- the ISO dialect on real code ----------------------------------------------

ISO_TARGETS = "kiv -std: >= 2x gcc -E and faster than tcc -E on each code base, peak RSS < 8 MiB"


def iso_corpus_sets(corpus):
    """The code bases of the corpus: name, directory, the .c files."""
    sets = []
    for name, sub, pick in (("SQLite", "sqlite", ["sqlite3.c"]),
                            ("Lua", "lua", None), ("zlib", "zlib", None)):
        d = os.path.join(corpus, sub)
        if not os.path.isdir(d):
            continue
        files = pick or sorted(f for f in os.listdir(d) if f.endswith(".c"))
        files = [f for f in files if os.path.exists(os.path.join(d, f))]
        if files:
            sets.append((name, d, files))
    return sets


def bench_corpus(cfg):
    sets = iso_corpus_sets(cfg["corpus"])
    if not sets or not os.access(KIV, os.X_OK):
        say("no corpus at %s or no build/kiv: the ISO table is left out" % cfg["corpus"])
        return
    progs = [("kiv -std", [KIV, "-std=c11"]), ("gcc", ["gcc", "-E", "-std=c11"]),
             ("tcc", ["tcc", "-E"])]
    progs = [(n, a) for n, a in progs if n.startswith("kiv") or shutil.which(a[0])]
    rows, notes = [], []
    os.makedirs(cfg["dir"], exist_ok=True)
    scratch = os.path.join(cfg["dir"], "iso-corpus.out")
    for name, d, files in sets:
        nbytes = sum(os.path.getsize(os.path.join(d, f)) for f in files)
        say("%s: timing %s" % (name, ", ".join(n for n, _ in progs)))
        # One checked run of every file under /usr/bin/time -v for the exit status
        # and the peak memory; then the timed rounds, without that wrapper (whose own
        # start-up would be most of a small file's time), one pass over the files
        # per program and round, the order of the programs rotating.
        peaks, codes = {}, {}
        for prog, argv in progs:
            peaks[prog], codes[prog] = 0, set()
            for f in files:
                _, rc, rss = run_checked(argv + [f, "-o", os.devnull], d, scratch,
                                         scratch + ".err")
                peaks[prog] = max(peaks[prog], rss or 0)
                codes[prog].add(rc)
        walls = {prog: [] for prog, _ in progs}
        for r in range(max(1, cfg["runs"])):
            order = progs[r % len(progs):] + progs[:r % len(progs)]
            for prog, argv in order:
                walls[prog].append(sum(run_timed(argv + [f, "-o", os.devnull], d)[0]
                                       for f in files))
        medians = {}
        for prog, _ in progs:
            med = statistics.median(walls[prog])
            medians[prog] = med
            rows.append([name, prog, len(files), "%.1f" % (nbytes / 1e6), "%.4f" % med,
                         "%.1f" % (nbytes / 1e6 / med), fmt_rss(peaks[prog]),
                         "ok" if codes[prog] == {0} else "exit %s" % sorted(codes[prog])])
        instr = {}
        if cfg["iso_callgrind"] and shutil.which("valgrind"):
            say("%s: counting instructions with callgrind" % name)
            jobs = {(prog, f): (argv + [f, "-o", os.devnull], d, prog == "gcc")
                    for prog, argv in progs for f in files}
            counts = count_instructions(jobs)
            for prog, _ in progs:
                got = [counts[(prog, f)] for f in files]
                instr[prog] = None if None in got else sum(got)
        for row in rows[-len(progs):]:
            row.append(fmt_count(instr.get(row[1])))
        k = medians["kiv -std"]
        for peer in ("gcc", "tcc"):
            if peer not in medians:
                continue
            line = "%s: kiv -std %.2fx %s -E by wall time" % (name, medians[peer] / k, peer)
            if instr.get(peer) and instr.get("kiv -std"):
                line += ", %.2fx by instructions" % (instr[peer] / instr["kiv -std"])
            notes.append(line)
        rows.append([""] * 9)
    notes.append("target: " + ISO_TARGETS)
    print_table("kiv -std=c11 on the corpus (%s), wall time summed over the files, median of "
                "the runs" % cfg["corpus"], ["code", "program", "files", "MB", "median s", "MB/s",
                                      "peak RSS MiB", "exit", "instructions"], rows[:-1], notes)


def main():
    cfg = settings()
    os.environ["LC_ALL"] = "C"
    say("bench: runs %d, sizes %s MB, scratch %s" % (
        cfg["runs"], " ".join("%g" % s for s in cfg["sizes"]), cfg["dir"]))
    if cfg["only"] in ("", "kiv"):
        bench_kiv(cfg)
    if cfg["only"] in ("", "kiv", "iso"):
        bench_corpus(cfg)
    if cfg["only"] in ("", "kivcpp"):
        bench_kivcpp(cfg, sys.modules[__name__])
    if cfg["only"] in ("", "brelk"):
        bench_brelk(cfg)
        bench_brelk_stops(cfg)
    return 0


if __name__ == "__main__":
    sys.exit(main())
