#!/usr/bin/env python3
"""Compare two kiv binaries byte for byte: standard output, standard error and
exit status, under every option set, on the corpus, on generated C and on
random tricky inputs.

    compare.py OLD NEW [--random N] [--seed S] [--corpus DIR] [--jobs J]

OLD is typically a build of the commit before a change (or a build with
-DKIV_FAST_PATHS=0), NEW the build to check.  A change that is meant to leave
every result as it was must show no difference.  Each difference is reported
with the option set and the input, which is kept in the scratch directory
(/tmp/kiv-compare-<uid>) for a look; the exit status is 1 when any differ.

The option sets are every dialect (default, -K, -A, and the ISO dialect's
-std=c11) with every writer (the text writer, -T, -d, -d -d), each with and
without -P.  The random inputs mix
what the readers treat specially: trigraphs, line splices, both kinds of
comment (some unterminated), literals with escapes (some unclosed), control
bytes, NUL, CR, bytes above 127, words, numbers and blank runs longer than a
token keeps, directives of every kind inside true and false
groups, #asm blocks, and macros with #, ## and calls spread over lines, some
of them recursive.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

DIALECTS = [[], ["-K"], ["-A"], ["-std=c11"]]
WRITERS = [[], ["-T"], ["-d"], ["-d", "-d"]]
SHOW_MAX = 40  # differences listed; the rest are counted

OPTION_SETS = [d + w + p for d in DIALECTS for w in WRITERS for p in ([], ["-P"])]

# The pieces random inputs are made of.
WORDS = [b"a", b"b", b"F", b"G", b"H", b"x1", b"_y", b"$z", b"int", b"return", b"while",
         b"__FILE__", b"__LINE__", b"L", b"defined", b"sizeof", b"unsigned", b"asm"]
PUNCT = [b"(", b")", b",", b";", b"{", b"}", b"[", b"]", b"+", b"++", b"-", b"->",
         b"<<=", b">>", b"==", b"!=", b"&&", b"||", b"...", b".", b"#", b"##", b"?",
         b":", b"*", b"/", b"%", b"^", b"|=", b"~", b"!", b"<", b">", b"="]
NUMBERS = [b"0", b"07", b"08", b"0x1F", b"0XaBg", b"12", b"1.5", b"1e+3", b"1E-", b"3.",
           b"12u", b"12UL", b"0l", b"99999999999", b"1.2.3", b"0x"]
LITERALS = [b'"abc"', b'"a\\"b"', b'"\\n\\t\\\\"', b'"\\101\\x41\\q"', b"'a'", b"'\\''",
            b"'\\0'", b'"unclosed', b"'x", b'"??/"', b'"a" "b"', b'"\\\n"', b"L'w'",
            b'"/* not a comment */"', b"'\"'", b'"\x80\xff"']
COMMENTS = [b"/* c */", b"/**/", b"// line\n", b"/* two\nlines */", b"/* open",
            b"//\\\nspliced", b"/* * / */", b"/ * no */"]
ODD = [b"??=", b"??(", b"??)", b"??/\n", b"???-", b"\\\n", b"\\", b"\r", b"\r\n",
       b"\x00", b"\x01", b"\x0c", b"\x7f", b"\x80", b"\xe9", b"\xff", b"\t", b"  ",
       b"@", b"`"]
DIRECTIVES = [b"#define F(a,b) a##b #a b\n", b"#define G(x) F(x, x) G\n",
              b"#define H H a\n", b"#define a b\n", b"#define b a\n", b"#define E\n",
              b"#define V(...) __VA_ARGS__\n", b"#define S(x) #x\n", b"#define P(x,y) x ## y\n",
              b"#undef a\n", b"#undef F\n", b"#if 1\n", b"#if 0\n", b"#if a + 1 > 2 || defined(F)\n",
              b"#if (1 ? 2 : 3) / 0\n", b"#ifdef a\n", b"#ifndef G\n", b"#elif 1\n", b"#elif 0\n",
              b"#else\n", b"#endif\n", b"#endif junk\n", b"#error message 'x\n", b"#warning w\n",
              b"#pragma once\n", b"#line 10\n", b"#asm\n", b"#endasm\n", b"#bogus\n", b"#\n",
              b"# define SP 1\n", b"#include \"missing.h\"\n", b"#include <\n", b"  #  if 1\n",
              b"#define LONG " + b"x" * 140 + b"\n", b"#define F2(a,\\\n b) a b\n"]
CALLS = [b"F(1,2)", b"F(x,\n y)", b"G(G(1))", b"S(a \"b\" 'c')", b"P(x, 1)", b"F (", b"F(",
         b"V(1, 2, 3)", b"S(  spaced   out  )", b"F((a,b),c)", b"H", b"a", b"F"]
BLANKS = [b" ", b" ", b"\n", b"\n", b"\t", b"\n\n"]
# Tokens longer than the tokenizer keeps, and runs just inside and outside its bounds.
LONG = [b" " * 127, b" " * 128, b"\t " * 100, b"w" * 127, b"w" * 128, b"9" * 130,
        b"0x" + b"f" * 130, b'"' + b"s" * 300 + b'"', b"/*" + b"c" * 200 + b"*/"]


def random_input(rng):
    """One random tricky input of up to a few hundred bytes."""
    groups = [WORDS, PUNCT, NUMBERS, LITERALS, COMMENTS, ODD, DIRECTIVES, CALLS, BLANKS, LONG]
    weights = [6, 5, 3, 3, 2, 2, 3, 3, 6, 1]
    out = []
    for _ in range(rng.randint(1, 120)):
        group = rng.choices(groups, weights)[0]
        piece = rng.choice(group)
        if group is DIRECTIVES and out and not out[-1].endswith(b"\n"):
            out.append(b"\n")
        out.append(piece)
        if rng.random() < 0.3:
            out.append(rng.choice(BLANKS))
    data = b"".join(out)
    if rng.random() < 0.2:  # now and then the last line end is missing
        data = data.rstrip(b"\n")
    return data


def run(binary, args, cwd):
    proc = subprocess.run([binary] + args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def compare_one(old, new, args, cwd):
    """None when both binaries give the same, else what differs."""
    a, b = run(old, args, cwd), run(new, args, cwd)
    if a == b:
        return None
    parts = [name for name, x, y in zip(("status", "stdout", "stderr"), a, b) if x != y]
    return ", ".join(parts)


def corpus_cases(corpus, scratch):
    """(label, cwd, args before the options' own) for each corpus input."""
    sys.path.insert(0, HERE)
    import harness
    cases = []
    for inp in harness.corpus_inputs(scratch, corpus):
        cases.append((inp["label"], inp["cwd"], inp["args"] + [inp["file"]]))
    return cases


def main(argv):
    ap = argparse.ArgumentParser(description="compare two kiv binaries byte for byte")
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--random", type=int, default=2000, help="random inputs (default 2000)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--generated", type=float, default=2.0,
                    help="MB of generated C (gen_c.py), 0 for none (default 2)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--dir", default="/tmp/kiv-compare-%d" % os.getuid())
    opts = ap.parse_args(argv[1:])
    old, new = os.path.abspath(opts.old), os.path.abspath(opts.new)
    scratch = opts.dir
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)

    cases = corpus_cases(opts.corpus, scratch)
    if opts.generated > 0:
        gen = os.path.join(scratch, "generated")
        subprocess.check_call([sys.executable, os.path.join(HERE, "gen_c.py"), "--seed",
                               str(opts.seed), "--size", str(int(opts.generated * 1e6)),
                               "--out", gen], stdout=subprocess.DEVNULL)
        cases.append(("generated %g MB" % opts.generated, gen, ["main.c"]))
    rng = random.Random(opts.seed)
    rand_dir = os.path.join(scratch, "random")
    os.makedirs(rand_dir)
    for i in range(opts.random):
        name = "r%05d.c" % i
        with open(os.path.join(rand_dir, name), "wb") as f:
            f.write(random_input(rng))
        cases.append((name, rand_dir, [name]))

    jobs = [(label, cwd, o + args) for label, cwd, args in cases for o in OPTION_SETS]
    differences = []
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        futures = {pool.submit(compare_one, old, new, args, cwd): (label, args)
                   for label, cwd, args in jobs}
        for f in concurrent.futures.as_completed(futures):
            what = f.result()
            if what:
                differences.append((futures[f], what))
    shown = sorted(differences)
    for (label, args), what in shown[:SHOW_MAX]:
        print("DIFFERENT %s: kiv %s (%s)" % (label, " ".join(args), what))
    if len(shown) > SHOW_MAX:
        print("... and %d more" % (len(shown) - SHOW_MAX))
    randoms = opts.random
    print("%d runs of each binary: %d inputs (%d corpus/generated, %d random) x %d option "
          "sets; %d differ" % (len(jobs), len(cases), len(cases) - randoms, randoms,
                               len(OPTION_SETS), len(differences)))
    if not differences:
        shutil.rmtree(rand_dir, ignore_errors=True)
    else:
        print("the random inputs are kept in %s" % rand_dir)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
