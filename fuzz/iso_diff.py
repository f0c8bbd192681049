#!/usr/bin/env python3
"""Differential check of kiv's ISO dialect against gcc.

Writes random macro-heavy C (object-like and function-like macros calling each other
and themselves, # and ##, variadic macros with __VA_ARGS__, __VA_OPT__ and the comma
paste, calls spread over lines, #if lines with every operator and edge values), runs

    gcc -E [-P] -std=c11 -undef -nostdinc FILE
    kiv -std=c11 -nostdinc [-P] FILE

and gives each seed three verdicts, each of which may differ on its own:

    tokens    the -P outputs as token streams, and whether both reported an error
    text-P    the -P outputs byte for byte (blank lines, spacing)
    markers   the outputs with line markers byte for byte

    fuzz/iso_diff.py --kiv build/kiv --seeds 0:2000 [--keep DIR] [--check KINDS]
                     [--jobs N] [--list N]

--check names the verdicts that fail the run (a comma list, or "all"; default: tokens).
Each kind is counted, and the first N (--list, default 40) seeds that differ in any
verdict are listed with the kinds they differ in. Their inputs are kept in DIR, or, when
a checked verdict differs, in a temporary directory. Exits 1 when a checked verdict
differs (or kiv does not exit cleanly). --exact is --check all.
Without gcc on the PATH it says so and exits 0.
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

TOKEN = re.compile(
    r"""\s*(
      [LuU]?'(?:\\.|[^\\'\n])*' | (?:u8|[LuU])?"(?:\\.|[^\\"\n])*"
    | \.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.])*
    | [A-Za-z_$][A-Za-z_$0-9]*
    | %:%: | \.\.\. | <<= | >>= | -> | \+\+ | -- | << | >> | <= | >= | == | != | && | \|\|
    | [*/%+\-&^|]= | \#\# | <: | :> | <% | %> | %:
    | \S)""", re.X)


def tokens(text):
    out = []
    for line in text.splitlines():
        pos = 0
        while True:
            m = TOKEN.match(line, pos)
            if not m:
                break
            out.append(m.group(1))
            pos = m.end()
    return out


PUNCT = ["+", "-", "*", "/", "%", "<", ">", "<<", ">>", "=", "==", "!", "&", "&&", "|", "||",
         "^", "~", ".", "->", "++", "--", "+=", "?", ":", ";", "[", "]", "{", "}", "<:", "%>",
         "...", "@", "\\", "#"]
PASTE_SAFE = ["x", "y", "_", "1", "42", "0x1F", "u8", "L", "e", "O0", "F0", ""]


class Gen:
    """One random program. Everything it writes is valid, so that gcc reports no error
    and the outputs must agree token for token."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.objs = ["O%d" % i for i in range(self.r.randint(2, 6))]
        self.funs = []  # (name, params, variadic, pasty)
        for i in range(self.r.randint(2, 7)):
            n = self.r.randint(0, 3)
            params = ["p%d" % k for k in range(n)]
            variadic = self.r.random() < 0.35
            self.funs.append(["F%d" % i, params, variadic, False])

    def atom(self, hash_ok=True):
        r = self.r
        k = r.random()
        if k < 0.25:
            return r.choice(self.objs)
        if k < 0.40:
            return r.choice(["x", "y", "z", "int", "L", "u8", "_", "defined", "__LINE__"])
        if k < 0.55:
            return r.choice(["0", "1", "42", "0x1F", "1e+5", "1.2.3", "0x1p-3", "07", ".5",
                             "1u", "10ULL"])
        if k < 0.62:
            return r.choice(['"s"', '"a\\"b"', "'c'", "'\\\\'", '"\\n"', 'L"w"', "'\\''"])
        if k < 0.9:
            p = r.choice(PUNCT)
            return p if hash_ok or p != "#" else "+"
        return r.choice(self.funs)[0]

    def sep(self):
        return self.r.choice(["", " ", " ", "  ", "\t", " /* c */ "])

    def arg(self, depth, pasty):
        if pasty:
            a = self.r.choice(PASTE_SAFE)
            if self.r.random() < 0.2:
                a += " " + self.r.choice(PASTE_SAFE)
            return a
        return self.text(depth + 1, self.r.randint(0, 3), in_args=True)

    def call(self, depth):
        r = self.r
        name, params, variadic, pasty = r.choice(self.funs)
        n = len(params) + (r.randint(0, 3) if variadic else 0)
        if variadic and params and r.random() < 0.2:
            n = len(params) - 1 if len(params) > 1 else len(params)
        args = [self.arg(depth, pasty) for _ in range(n)]
        inside = ",".join(self.sep() + a + self.sep() for a in args)
        nl = "\n" if r.random() < 0.1 else ""
        return name + self.sep() + nl + "(" + inside + ")"

    def text(self, depth, length, in_args=False, hash_ok=True):
        parts = []
        for _ in range(length):
            k = self.r.random()
            if k < 0.3 and depth < 4:
                parts.append(self.call(depth))
            elif k < 0.38 and depth < 4:
                parts.append("(" + self.text(depth + 1, self.r.randint(0, 3), False, hash_ok) +
                             ")")
            else:
                a = self.atom(hash_ok)
                if in_args and a in ("F0", "F1", "F2", "F3", "F4", "F5", "F6"):
                    a = "x"
                parts.append(a)
        return "".join(self.sep() + p for p in parts).strip() or ""

    def body(self, fun):
        r = self.r
        params, variadic = (fun[1], fun[2]) if fun else ([], False)
        names = params + (["__VA_ARGS__"] if variadic else [])
        parts = []
        for _ in range(r.randint(0, 7)):
            k = r.random()
            if names and k < 0.3:
                parts.append(r.choice(names))
            elif names and k < 0.4:
                parts.append("#" + self.sep() + r.choice(names))
            elif k < 0.55:
                left = r.choice(["x", "1", "_", "y2"])
                right = r.choice(["x", "1", "_", "O0", "F0", "e"])
                if fun and params and r.random() < 0.6:
                    fun[3] = True
                    if r.random() < 0.5:
                        left = r.choice(params)
                    else:
                        right = r.choice(params)
                parts.append(left + self.sep() + "##" + self.sep() + right)
            elif variadic and k < 0.62:
                parts.append("__VA_OPT__(" + r.choice(["x", ",", "a b", "__VA_ARGS__", "y"]) +
                             ")")
            elif variadic and k < 0.67:
                parts.append(", ## __VA_ARGS__")
            else:
                parts.append(self.text(2, 1, hash_ok=not fun))
        return " ".join(parts)

    def expr(self, depth=0):
        r = self.r
        if depth > 3 or r.random() < 0.3:
            return r.choice(["0", "1", "-1", "2", "63", "64", "0x7fffffffffffffff",
                             "0xffffffffffffffff", "18446744073709551615u",
                             "(-9223372036854775807-1)", "1u", "0u", "'a'", "'\\377'", "'ab'",
                             "L'\\xff'", "u'x'", "defined O0", "defined(F1)", "N0", "N1",
                             "NF(2, N0)", "zz", "(1<<62)", "1LL", "3lu", "0x10uLL", "010",
                             "'\\n'"])
        k = r.random()
        if k < 0.15:
            return r.choice(["-", "+", "~", "!"]) + self.expr(depth + 1)
        if k < 0.25:
            return "(" + self.expr(depth + 1) + " ? " + self.expr(depth + 1) + " : " + \
                self.expr(depth + 1) + ")"
        op = r.choice(["*", "/", "%", "+", "-", "<<", ">>", "<", ">", "<=", ">=", "==", "!=",
                       "&", "^", "|", "&&", "||"])
        rhs = self.expr(depth + 1)
        if op in ("/", "%"):
            rhs = r.choice(["1", "3", "-2", "7u", "N1", "0x10"])
        return "(" + self.expr(depth + 1) + " " + op + " " + rhs + ")"

    def program(self):
        r = self.r
        out = ["#define N0 (3 - 1)", "#define N1 N0 * 2", "#define NF(a, b) ((a) + (b))"]
        for o in self.objs:
            out.append("#define %s %s" % (o, self.body(None)))
        for fun in self.funs:
            name, params, variadic, _ = fun
            plist = list(params)
            if variadic:
                plist.append("...")
            body = self.body(fun)
            out.append("#define %s(%s) %s" % (name, ", ".join(plist), body))
        for i in range(r.randint(5, 25)):
            k = r.random()
            if k < 0.15:
                out.append("#if %s\nyes%d\n#elif %s\nelif%d\n#else\nno%d\n#endif" %
                           (self.expr(), i, self.expr(), i, i))
            elif k < 0.2:
                o = r.choice(self.objs)
                out.append("#undef %s\n#define %s %s" % (o, o, self.body(None)))
            else:
                out.append("[%d] " % i + self.text(0, r.randint(1, 8)))
        return "\n".join(out) + "\n"


KINDS = ("tokens", "text-P", "markers")


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def healthy(rc, err):
    return rc in (0, 1) and "runtime error" not in err and "Sanitizer" not in err


def compare_seed(seed, args, work):
    """(seed, kinds that differ, True when only kiv's clean exit was checked)."""
    src = Gen(seed).program()
    path = os.path.join(work, "s%d.c" % seed)
    with open(path, "w") as f:
        f.write(src)
    gcc = ["gcc", "-E", "-std=" + args.std, "-undef", "-nostdinc"]
    kiv = [args.kiv, "-std=" + args.std, "-nostdinc"]
    grc, gout, gerr = run(gcc + ["-P", path])
    krc, kout, kerr = run(kiv + ["-P", path])
    if "unterminated argument list" in gerr or "internal compiler error" in gerr or \
            "confused by earlier errors" in gerr:
        # gcc reads past the end of such a file (its output changes from run to run), or
        # gives up halfway after errors: only kiv's own health is checked.
        if healthy(krc, kerr):
            os.remove(path)
            return seed, [], True
        return seed, ["exit"], True
    differ = []
    if not healthy(krc, kerr):
        differ.append("exit")
    # Both report an error or neither does, and the texts agree either way (kiv
    # recovers from an error as gcc does).
    if (grc == 0) != (krc == 0) or tokens(gout) != tokens(kout):
        differ.append("tokens")
    if gout != kout:
        differ.append("text-P")
    _, gmark, _ = run(gcc + [path])
    krc, kmark, kerr = run(kiv + [path])
    if not healthy(krc, kerr) and "exit" not in differ:
        differ.append("exit")
    if gmark != kmark:
        differ.append("markers")
    if not differ:
        os.remove(path)
    return seed, differ, False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kiv", default="build/kiv")
    ap.add_argument("--seeds", default="0:500")
    ap.add_argument("--keep", default=None)
    ap.add_argument("--check", default="tokens")
    ap.add_argument("--exact", action="store_true")
    ap.add_argument("--std", default="c11")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--list", type=int, default=40)
    args = ap.parse_args()
    checked = set(KINDS) if args.exact or args.check == "all" else set(args.check.split(","))
    if not checked <= set(KINDS):
        ap.error("--check takes a comma list of %s, or all" % ", ".join(KINDS))
    if not shutil.which("gcc"):
        print("iso_diff: gcc not found, nothing compared")
        return 0
    lo, hi = (int(x) for x in args.seeds.split(":"))
    work = args.keep or tempfile.mkdtemp(prefix="iso-diff-")
    os.makedirs(work, exist_ok=True)
    with futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        results = list(pool.map(lambda s: compare_seed(s, args, work), range(lo, hi)))
    skipped = sum(1 for _, _, only_exit in results if only_exit)
    differing = [(seed, kinds) for seed, kinds, _ in results if kinds]
    failing = [seed for seed, kinds in differing if "exit" in kinds or checked & set(kinds)]
    counts = ", ".join("%s %d" % (k, sum(1 for _, kinds in differing if k in kinds))
                       for k in KINDS + ("exit",))
    print("iso_diff: %d seeds (%d only checked for a clean exit: gcc unreliable on them);"
          " differ: %s; checked: %s" % (hi - lo, skipped, counts, ",".join(sorted(checked))))
    for seed, kinds in differing[:args.list]:
        print("  seed %d: %s%s" % (seed, " ".join(kinds), "" if seed in failing else " (not checked)"))
    if len(differing) > args.list:
        print("  ... %d more seeds differ" % (len(differing) - args.list))
    if args.keep or failing:
        if differing:
            print("iso_diff: inputs of the differing seeds in %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("iso_diff: %s" % ("%d seeds fail a checked verdict" % len(failing) if failing else "ok"))
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
