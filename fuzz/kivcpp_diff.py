#!/usr/bin/env python3
"""Differential check of kivcpp's command line against gcc -E.

For each seed, writes a small tree of sources (file and directory names with blanks,
'$' and '#'; user headers found from the includer's directory, -I and -iquote; system
headers from -isystem and the compiler's own <stddef.h>; guarded, #pragma once and
twice-included headers; headers that are missing, for -MG), draws a command line from
the options that change where text and dependency rules go (-M -MM -MD -MMD -MF -MG
-MP -MT -MQ, -Wp,-MD,FILE, -o, -P, -include, -imacros, -D, -U, -w, -g, -H,
--sysroot), and runs

    gcc -E -undef OPTIONS
    kivcpp -undef OPTIONS

each in a copy of the tree. The seed passes when both exit with the same status, say
something on standard error or not alike, write the same standard output, and leave the
same files with the same bytes (the dependency files among them); with -H, the header
lines it writes on standard error are compared too.

    fuzz/kivcpp_diff.py --kivcpp build/kivcpp --seeds 0:300 [--keep DIR] [--jobs N]

Exits 1 when a seed differs, listing the first ones with their command lines (and
keeping their trees in DIR when given). Without gcc on the PATH it says so and exits 0.
"""
import argparse
import concurrent.futures as futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

NAMES = ["a", "b c", "d$e", "f#g", "h\\i", "j k$l", "m", "n"]


def header_text(rng, name, others, missing):
    lines = []
    guard = rng.random() < 0.5
    if guard:
        macro = "G_" + "".join(ch if ch.isalnum() else "_" for ch in name).upper()
        lines += ["#ifndef " + macro, "#define " + macro]
    elif rng.random() < 0.3:
        lines.append("#pragma once")
    for _ in range(rng.randrange(3)):
        kind = rng.random()
        if kind < 0.5 and others:
            lines.append('#include "%s"' % rng.choice(others))
        elif kind < 0.7 and others:
            lines.append("#include <%s>" % rng.choice(others))
        elif kind < 0.8 and missing:
            lines.append('#include "%s"' % rng.choice(missing))
        else:
            lines.append("int v_%d;" % rng.randrange(1000))
    # Text of its own: gcc takes two #pragma once files of the same text for one.
    lines.append("int in_%s_%d;" % ("".join(ch if ch.isalnum() else "_" for ch in name), rng.randrange(10**6)))
    if guard:
        lines.append("#endif")
    return "\n".join(lines) + "\n"


def make_tree(rng, root):
    """Writes the tree; returns the main file's name and the option words it allows."""
    dirs = {"": [], "inc dir": [], "q$dir": [], "sys#dir": []}
    headers = []
    for d in dirs:
        for name in rng.sample(NAMES, rng.randrange(1, 4)):
            dirs[d].append(name + ".h")
            headers.append(name + ".h")
    missing = ["gen %d.h" % i for i in range(2)] if rng.random() < 0.4 else []
    for d, names in dirs.items():
        os.makedirs(os.path.join(root, d) if d else root, exist_ok=True)
        for name in names:
            with open(os.path.join(root, d, name), "w") as f:
                # Only names later in NAMES: includes cannot go round in a circle.
                later = [h for h in headers if NAMES.index(h[:-2]) > NAMES.index(name[:-2])]
                f.write(header_text(rng, name, later, missing))
    main_lines = []
    for _ in range(rng.randrange(1, 6)):
        h = rng.choice(headers)
        main_lines.append(("#include <%s>" if rng.random() < 0.3 else '#include "%s"') % h)
    if rng.random() < 0.5:
        main_lines.append("#include <stddef.h>")
    # A header of the system list under --sysroot's root, where one is drawn.
    main_lines += ["#if __has_include(<sr.h>)", "#include <sr.h>", "#endif"]
    os.makedirs(os.path.join(root, "sr/usr/include"))
    with open(os.path.join(root, "sr/usr/include/sr.h"), "w") as f:
        f.write("int under_sysroot;\n")
    if missing:
        main_lines.append('#include "%s"' % missing[0])
    main_lines += ["int main_%d = M;" % rng.randrange(100), "X"]
    main = rng.choice(["main.c", "src/my main.c", "x$y.c", "p.q.c"])
    os.makedirs(os.path.dirname(os.path.join(root, main)), exist_ok=True)
    with open(os.path.join(root, main), "w") as f:
        f.write("\n".join(main_lines) + "\n")
    with open(os.path.join(root, "pre.h"), "w") as f:
        f.write("#define M 42\nint pre;\n")
    return main, bool(missing)


TARGETS = ["t.o", "$x#y z", "a\\ b", "out dir/t.o", "lib$(V).o", "q\\\\ r"]


def command_line(rng, main, has_missing):
    words = ["-undef"]
    words += rng.sample(["-Iinc dir", "-iquoteq$dir", "-isystem", "-I."], rng.randrange(1, 4))
    if "-isystem" in words:
        i = words.index("-isystem")
        words[i:i + 1] = ["-isystem", "sys#dir"]
    if "-Iinc dir" in words:
        words.remove("-Iinc dir")
        words += rng.choice([["-Iinc dir"], ["-I", "inc dir"]])
    if "-iquoteq$dir" in words:
        words.remove("-iquoteq$dir")
        words += rng.choice([["-iquoteq$dir"], ["-iquote", "q$dir"]])
    style = rng.choice(["M", "MM", "MD", "MMD", "M+MD", "Wp", "none"])
    rule_only = False
    if style in ("M", "MM", "M+MD"):
        words.append("-M" if style != "MM" else "-MM")
        rule_only = True
    if style in ("MD", "MMD", "M+MD"):
        words.append("-" + ("MMD" if style == "MMD" else "MD"))
    if style == "Wp":
        words.append(rng.choice(["-Wp,-MD,w p.d", "-Wp,-MMD,w$p.d"]))
    if style != "none":
        if rng.random() < 0.4:
            words += rng.choice([["-MF", "dep file.d"], ["-MFdep.d"], ["-MF", "-"]])
        if rng.random() < 0.5:
            words.append("-MP")
        for _ in range(rng.randrange(3)):
            words += [rng.choice(["-MT", "-MQ"]), rng.choice(TARGETS)]
    if has_missing:
        if rule_only and rng.random() < 0.8:
            words.append("-MG")
    if rng.random() < 0.5:
        words += rng.choice([["-o", "out.i"], ["-oout dir.x/o.i"], ["-o", "o"], ["-o", "-"]])
    if rng.random() < 0.3:
        words.append("-P")
    if rng.random() < 0.3:
        words += rng.choice([["-include", "pre.h"], ["-imacros", "pre.h"], ["-imacrospre.h"]])
    if rng.random() < 0.4:
        words += rng.choice([["-DX=1"], ["-D", "X"], ["-DX", "-UX"], ["-U", "M"]])
    if rng.random() < 0.2:
        words.append("-w")
    if rng.random() < 0.15:
        words.append(rng.choice(["--sysroot=sr", "--sysroot", "-isysroot"]))
        if words[-1] != "--sysroot=sr":
            words.append("sr")
    if rng.random() < 0.2:
        # The headers on standard error, compared byte for byte (-w keeps warnings out).
        words += ["-H", "-w"]
    if rng.random() < 0.2:
        # The working directory after the first marker, unless -g0 or -P.
        words.append(rng.choice(["-g", "-g0", "-ggdb", "-fworking-directory", "-fno-working-directory"]))
    words.append(main)
    return words


def pair(words):
    """Option words kept in pairs when shuffled: an option and its argument."""
    out, i = [], 0
    while i < len(words):
        w = words[i]
        if w in ("-I", "-isystem", "-iquote", "-MF", "-MT", "-MQ", "-o", "-include", "-imacros", "-D", "-U",
                 "--sysroot", "-isysroot"):
            out.append([w, words[i + 1]])
            i += 2
        else:
            out.append([w])
            i += 1
    return out


def header_lines(stderr):
    """The header lines that -H writes. (The list of headers that guards would help
    follows gcc only where each header is reached one way: not compared.)"""
    return [l for l in stderr.decode(errors="replace").splitlines() if re.match(r"\.+ ", l)]


def snapshot(root):
    files = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, root)] = f.read()
    return files


def run(prog, words, root):
    r = subprocess.run([prog, "-E"] + words if prog == "gcc" else [prog] + words, cwd=root,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                       env=dict(os.environ, LC_ALL="C"))
    return r.returncode, bool(r.stderr), r.stdout, snapshot(root), r.stderr


def check(args, seed):
    rng = random.Random(seed)
    base = tempfile.mkdtemp(prefix="kivcpp_diff_")
    try:
        tree = os.path.join(base, "tree")
        os.makedirs(tree)
        main, has_missing = make_tree(rng, tree)
        groups = pair(command_line(rng, main, has_missing))
        rng.shuffle(groups)
        # The input stays last, as build systems put it.
        words = [w for g in groups if g != [main] for w in g] + [main]
        os.makedirs(os.path.join(tree, "out dir.x"), exist_ok=True)
        results = {}
        # Both run in a copy at the same path: -g names the working directory.
        root = os.path.join(base, "run")
        for prog in ("gcc", args.kivcpp):
            shutil.copytree(tree, root, symlinks=True)
            results[prog] = run(prog, words, root)
            shutil.copytree(root, os.path.join(base, "gcc" if prog == "gcc" else "kiv"), symlinks=True)
            shutil.rmtree(root)
        g, k = results["gcc"], results[args.kivcpp]
        same = g[:4] == k[:4] and ("-H" not in words or header_lines(g[4]) == header_lines(k[4]))
        if not same and args.keep:
            keep = os.path.join(args.keep, str(seed))
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(base, keep, symlinks=True)
        why = []
        if not same:
            if g[0] != k[0] or g[1] != k[1] or ("-H" in words and header_lines(g[4]) != header_lines(k[4])):
                why.append("status/stderr gcc %d %r kivcpp %d %r" % (g[0], g[4][:200], k[0], k[4][:200]))
            if g[2] != k[2]:
                why.append("stdout")
            for name in sorted(set(g[3]) | set(k[3])):
                if g[3].get(name) != k[3].get(name):
                    why.append("file %r" % name)
        return seed, same, words, why
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kivcpp", required=True)
    ap.add_argument("--seeds", default="0:100")
    ap.add_argument("--keep")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--list", type=int, default=20)
    args = ap.parse_args()
    if not shutil.which("gcc"):
        print("kivcpp_diff: no gcc on the PATH; nothing compared")
        return 0
    args.kivcpp = os.path.abspath(args.kivcpp)
    lo, hi = (int(x) for x in args.seeds.split(":"))
    bad = []
    with futures.ThreadPoolExecutor(args.jobs) as pool:
        for seed, same, words, why in pool.map(lambda s: check(args, s), range(lo, hi)):
            if not same:
                bad.append((seed, words, why))
    for seed, words, why in sorted(bad)[: args.list]:
        print("seed %d differs: %s\n  %s" % (seed, " ".join(repr(w) for w in words), "; ".join(why)))
    print("kivcpp_diff: %d of %d seeds differ" % (len(bad), hi - lo))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
