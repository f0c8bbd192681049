"""kivcpp beside gcc -E, clang -E and tcc -E, and kivcc in a whole build.

Called by harness.py (BENCH_ONLY unset or "kivcpp"); the corpus is read where it
lies.  Two tables:

- each corpus file preprocessed with the real system headers by every program,
  the same command line for all: its output is first compared byte for byte with
  gcc -E's, then each program is timed (median wall time of the runs) and its
  peak RSS taken from /usr/bin/time -v;
- zlib's library and its example built with CC=kivcc and with CC=gcc: the whole
  build, the preprocessing alone (CC -E over the same sources), and, when ccache
  is there, the second of two builds under ccache's preprocessor mode, in which
  every compile is a hit and what is left is mostly the preprocessing.
"""

import os
import shutil
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KIVCPP = os.environ.get("BENCH_KIVCPP") or os.path.join(ROOT, "build", "kivcpp")
KIVCC = os.environ.get("BENCH_KIVCC") or os.path.join(ROOT, "build", "kivcc")

# Goals, as peer time over kivcpp time.
GOALS = {"gcc": 2.5, "clang": 2.0, "tcc": 1.0}
CCACHE_GOAL = 1.5

COMMON = ["-O2"]
SQLITE_FLAGS = ["-D_GNU_SOURCE", "-DSQLITE_ENABLE_JSON1", "-DSQLITE_ENABLE_FTS5",
                "-DSQLITE_ENABLE_RTREE", "-DSQLITE_ENABLE_MATH_FUNCTIONS", "-Isqlite"]
LUA_FLAGS = ["-DLUA_USE_LINUX"]
# Relative to the corpus, with the flags its build gives them (as tests/real/run).
FILES = [
    ("sqlite/sqlite3.c", SQLITE_FLAGS),
    ("zlib/deflate.c", []),
    ("zlib/inflate.c", []),
    ("zlib/gzlib.c", []),
    ("lua/lvm.c", LUA_FLAGS),
    ("lua/lparser.c", LUA_FLAGS),
    ("lua/lapi.c", LUA_FLAGS),
]
ZLIB_LIB = ["adler32", "compress", "crc32", "deflate", "gzclose", "gzlib", "gzread",
            "gzwrite", "infback", "inffast", "inflate", "inftrees", "trees", "uncompr",
            "zutil"]


def peers():
    """name -> the command before the flags and the file."""
    progs = [("kivcpp", [KIVCPP]), ("gcc", ["gcc", "-E"]), ("clang", ["clang", "-E"]),
             ("tcc", ["tcc", "-E"])]
    return [(n, a) for n, a in progs if os.access(a[0], os.X_OK) or shutil.which(a[0])]


def goal_met(ratio, goal):
    """A goal of 1 means strictly faster."""
    return ratio > goal if goal == 1.0 else ratio >= goal


def bench_files(cfg, h):
    corpus = os.path.normpath(cfg["corpus"])
    progs = peers()
    ratio_peers = [n for n, _ in progs if n in GOALS]
    work = os.path.join(cfg["dir"], "kivcpp")
    os.makedirs(work, exist_ok=True)
    rows, notes = [], []
    for rel, flags in FILES:
        path = os.path.join(corpus, rel)
        if not os.path.exists(path):
            continue
        args = COMMON + flags + [rel]
        h.say("kivcpp: %s" % rel)
        outs, peaks, codes = {}, {}, {}
        for name, argv in progs:
            out = os.path.join(work, "%s-%s.i" % (name, os.path.basename(rel)[:-2]))
            _, rc, rss = h.run_checked(argv + args + ["-o", out], corpus, out + ".log",
                                       out + ".err")
            outs[name], peaks[name], codes[name] = out, rss, rc
        same = codes.get("gcc") == 0 and codes["kivcpp"] == 0 and \
            open(outs["kivcpp"], "rb").read() == open(outs["gcc"], "rb").read()
        if not same:
            rows.append([rel, "MISMATCH with gcc -E (exit %s)" % codes["kivcpp"]] +
                        [""] * (2 * len(progs) + len(ratio_peers) - 1))
            notes.append("%s: kivcpp's output differs from gcc -E's: see %s" %
                         (rel, outs["kivcpp"]))
            continue
        walls = {name: [] for name, _ in progs}
        for r in range(cfg["runs"]):
            order = progs[r % len(progs):] + progs[:r % len(progs)]
            for name, argv in order:
                walls[name].append(h.run_timed(argv + args + ["-o", os.devnull], corpus)[0])
        med = {n: statistics.median(w) for n, w in walls.items()}
        row = [rel]
        for name, _ in progs:
            row.append("%.4f" % med[name] if codes[name] == 0 else "exit %d" % codes[name])
        for name, _ in progs:
            row.append(h.fmt_rss(peaks[name]))
        for peer in ratio_peers:
            if codes[peer] != 0:
                row.append("-")
                continue
            ratio = med[peer] / med["kivcpp"]
            row.append("%.2f %s" % (ratio, "met" if goal_met(ratio, GOALS[peer]) else "MISSED"))
        rows.append(row)
    header = ["file"] + ["%s s" % n for n, _ in progs] + ["%s MiB" % n for n, _ in progs] + \
        ["%s/kivcpp" % p for p in ratio_peers]
    notes.append("goals by wall time: at least %gx gcc -E, at least %gx clang -E, faster than"
                 " tcc -E" % (GOALS["gcc"], GOALS["clang"]))
    notes.append("the same command line for each: %s, the file's flags (as its build has"
                 " them), the real system headers; kivcpp's output compared with gcc -E's"
                 " first; median wall time of %d run(s), peak RSS from /usr/bin/time -v"
                 % (" ".join(COMMON), cfg["runs"]))
    h.print_table("kivcpp against gcc -E, clang -E and tcc -E (%s)" % corpus, header, rows,
                  notes)


def zlib_units(z):
    """(source, object, extra flags) of the library and of test/example."""
    units = [(os.path.join(z, n + ".c"), n + ".o", []) for n in ZLIB_LIB]
    return units + [(os.path.join(z, "test", "example.c"), "example.o", ["-I", z])]


def run_quiet(argv, cwd, env):
    return subprocess.call(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


def build_zlib(cc, z, out, env):
    """Compiles each unit, archives, links example; returns (wall s, ok)."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = _now()
    ok = True
    for src, obj, extra in zlib_units(z):
        ok = ok and run_quiet(cc + ["-O2"] + extra + ["-c", src, "-o", obj], out, env) == 0
    objs = [obj for _, obj, _ in zlib_units(z)][:-1]
    ok = ok and run_quiet(["ar", "rc", "libz.a"] + objs, out, env) == 0
    ok = ok and run_quiet(cc + ["-O2", "example.o", "libz.a", "-o", "example"], out, env) == 0
    wall = _now() - start
    ok = ok and run_quiet(["./example"], out, env) == 0
    return wall, ok


def preprocess_zlib(cc, z, env):
    start = _now()
    ok = True
    for src, _, extra in zlib_units(z):
        ok = ok and run_quiet(cc + ["-O2"] + extra + ["-E", src, "-o", os.devnull], z,
                              env) == 0
    return _now() - start, ok


def _now():
    return time.perf_counter()


def ccache_hits(env):
    """The cache's hit and miss counts, from ccache --print-stats."""
    p = subprocess.run(["ccache", "--print-stats"], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    stats = dict(line.split("\t", 1) for line in p.stdout.splitlines() if "\t" in line)
    hits = int(stats.get("preprocessed_cache_hit", 0)) + int(stats.get("direct_cache_hit", 0))
    return hits, int(stats.get("cache_miss", 0))


def bench_build(cfg, h):
    z = os.path.normpath(os.path.join(cfg["corpus"], "zlib"))
    if not os.path.isdir(z) or not os.access(KIVCC, os.X_OK):
        h.say("no zlib in the corpus or no build/kivcc: the build table is left out")
        return
    work = os.path.join(cfg["dir"], "kivcc")
    os.makedirs(work, exist_ok=True)
    ccs = [("kivcc", [KIVCC]), ("gcc", ["gcc"])]
    has_ccache = shutil.which("ccache") is not None
    rows, notes, res = [], [], {}
    for name, cc in ccs:
        h.say("kivcc: zlib with CC=%s" % name)
        env = dict(os.environ)
        builds, pps, warm, bad = [], [], [], []
        for _ in range(cfg["runs"]):
            wall, ok = build_zlib(cc, z, os.path.join(work, name), env)
            builds.append(wall)
            if not ok:
                bad.append("build")
            wall, ok = preprocess_zlib(cc, z, env)
            pps.append(wall)
            if not ok:
                bad.append("-E")
        hit_note = ""
        if has_ccache:
            cenv = dict(env, CCACHE_NODIRECT="1", CCACHE_DIR=os.path.join(work, "ccache-" + name))
            cenv.pop("CCACHE_DISABLE", None)
            shutil.rmtree(cenv["CCACHE_DIR"], ignore_errors=True)
            _, ok = build_zlib(["ccache"] + cc, z, os.path.join(work, name + "-cc"), cenv)
            if not ok:
                bad.append("ccache cold build")
            for _ in range(cfg["runs"]):
                subprocess.call(["ccache", "-z"], env=cenv, stdout=subprocess.DEVNULL)
                wall, ok = build_zlib(["ccache"] + cc, z, os.path.join(work, name + "-cc"), cenv)
                warm.append(wall)
                if not ok:
                    bad.append("ccache warm build")
            hits, misses = ccache_hits(cenv)
            hit_note = "%d hits, %d misses" % (hits, misses)
            if misses:
                notes.append("CC=%s: the second ccache build had %d misses" % (name, misses))
        b, p = statistics.median(builds), statistics.median(pps)
        w = statistics.median(warm) if warm else None
        res[name] = (b, p, w)
        rows.append([name, "%.3f" % b, "%.3f" % p, "%.0f%%" % (100.0 * p / b),
                     "-" if w is None else "%.3f" % w, hit_note or "-",
                     "ok" if not bad else "FAILED: " + ", ".join(sorted(set(bad)))])
    kb, kp, kw = res["kivcc"]
    gb, gp, gw = res["gcc"]
    notes.append("whole build: gcc/kivcc %.2fx; preprocessing alone: gcc -E/kivcc -E %.2fx"
                 % (gb / kb, gp / kp))
    if has_ccache:
        r = gw / kw
        notes.append("second ccache build (preprocessor mode): gcc/kivcc %.2fx (goal at least "
                     "%gx): %s" % (r, CCACHE_GOAL, "met" if r >= CCACHE_GOAL else "missed"))
    else:
        notes.append("ccache is not installed: its column is left out")
    notes.append("each of the %d units compiled by its own command (-O2), then ar and the link"
                 " of example; -E share = the preprocessing alone over the whole build; median"
                 " of %d run(s)" % (len(ZLIB_LIB) + 1, cfg["runs"]))
    h.print_table("zlib from the corpus built with CC=kivcc and CC=gcc, wall seconds",
                  ["CC", "build s", "-E alone s", "-E share", "ccache 2nd build s",
                   "its ccache stats", "status"], rows, notes)


def bench_kivcpp(cfg, h):
    if not os.path.isdir(cfg["corpus"]) or not os.access(KIVCPP, os.X_OK):
        h.say("no corpus at %s or no build/kivcpp: the kivcpp tables are left out"
              % cfg["corpus"])
        return
    bench_files(cfg, h)
    bench_build(cfg, h)
