#!/usr/bin/env python3
"""Runs two brelk binaries on the same scripts and reports any difference in
what they print (standard output, standard error, exit status).

Meant for a build with the fast paths and one without (BRELK_FAST_PATHS=0):
the fast paths must never change an outcome. The scripts are the workloads of
bench/ and random ones, each run in file mode and piped to the prompt.

    bench/brelk_compare.py build/brelk build-nofast/brelk [--count N] [--seed S]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WORKLOADS = ["fib", "count", "string", "calls"]
MATH = ["+", "-", "*", "/", "<", "<=", ">", ">=", "==", "!="]
NUMBERS = ["0", "1", "-1", "2", "7", "10", "00", "12abc", "abc", " 3", "9223372036854775807",
           "-9223372036854775808", "99999999999999999999", ""]


class Generator:
    """Random scripts over the whole language, with loops that always end."""

    def __init__(self, rng):
        self.rng = rng
        self.vars = ["a", "b", "s"]
        self.procs = []  # (name, parameter count); a body calls only earlier ones
        self.loops = 0

    def var(self):
        return self.rng.choice(self.vars + ["nope"] * (self.rng.random() < 0.03))

    def word(self, depth):
        r = self.rng.random()
        if r < 0.25:
            return self.rng.choice(NUMBERS).strip() or "{}"
        if r < 0.45:
            return "$" + self.var()
        if r < 0.6 and depth < 3:
            return "[" + self.command(depth + 1) + "]"
        if r < 0.75:
            return '"x$' + self.var() + ' ' + self.rng.choice(["y", "[+ 1 2]", "$a", "\\n"]) + '"'
        if r < 0.85:
            return "{" + self.rng.choice(["lit", "a b", "$a", "[x]", ""]) + "}"
        return self.rng.choice(["w", "w$a", "$a$b", "x[set a 3]", "$"])

    def command(self, depth):
        r = self.rng.random()
        if r < 0.3:
            return "%s %s %s" % (self.rng.choice(MATH), self.word(depth), self.word(depth))
        if r < 0.5:
            name = self.rng.choice(self.vars)
            if self.rng.random() < 0.4:
                return 'set %s "$%s %s"' % (name, name, self.word(depth))
            return "set %s %s" % (name, self.word(depth))
        if r < 0.55:
            return "puts " + self.word(depth)
        if r < 0.65 and depth < 3:
            cond = "%s %s %s" % (self.rng.choice(MATH[4:]), self.word(depth + 1), self.word(depth + 1))
            form = "if {%s} {%s}" % (cond, self.body(depth + 1))
            if self.rng.random() < 0.5:
                form += " else {%s}" % self.body(depth + 1)
            return form
        if r < 0.72 and depth < 2:
            self.loops += 1
            counter = "c%d" % self.loops
            return ("set %s 0; while {< $%s %d} {set %s [+ $%s 1]; %s}"
                    % (counter, counter, self.rng.randint(0, 5), counter, counter,
                       self.body(depth + 1, in_loop=True)))
        if r < 0.8 and self.procs:
            name, params = self.rng.choice(self.procs)
            args = [self.word(depth) for _ in range(params + (self.rng.random() < 0.05))]
            return " ".join([name] + args)
        if r < 0.84:
            return "return " + self.word(depth) if self.rng.random() < 0.8 else "return"
        if r < 0.87:
            return self.rng.choice(["break", "continue"])
        if r < 0.9:
            return self.rng.choice(["nope", "set", "+ 1", "proc", "puts", "/ 1 0", "if 1"])
        return "set %s [%s]" % (self.rng.choice(self.vars), self.command(depth + 1) if depth < 3 else "+ 1 1")

    def body(self, depth, in_loop=False):
        count = self.rng.randint(1, 3)
        commands = [self.command(depth) for _ in range(count)]
        if in_loop and self.rng.random() < 0.2:
            commands.insert(self.rng.randint(0, count), self.rng.choice(["break", "continue"]))
        return self.rng.choice(["; ", "\n"]).join(commands)

    def proc(self):
        name = "p%d" % len(self.procs)
        params = self.rng.randint(0, 2)
        names = ["x", "y"][:params]
        saved = self.vars
        self.vars = names + ["t"]
        body = "set t 0; " + self.body(1)
        self.vars = saved
        self.procs.append((name, params))
        return "proc %s {%s} {%s}" % (name, " ".join(names), body)

    def script(self):
        lines = ["set a 1", "set b 2", 'set s ""']
        for _ in range(self.rng.randint(3, 12)):
            if self.rng.random() < 0.2 and len(self.procs) < 4:
                lines.append(self.proc())
            else:
                lines.append(self.command(0))
        if self.rng.random() < 0.1:
            lines.append("proc f {} {f}; f")
        return "\n".join(lines) + "\n"


def run(binary, path, stdin=None):
    args = [binary] if stdin is not None else [binary, path]
    try:
        done = subprocess.run(args, input=stdin, capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        return ("timeout",)
    return (done.returncode, done.stdout, done.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("--count", type=int, default=3000, help="random scripts (default 3000)")
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    rng = random.Random(options.seed)
    differences = 0
    checked = 0
    with tempfile.TemporaryDirectory() as scratch:
        inputs = [(w, os.path.join(HERE, w + ".brelk")) for w in WORKLOADS]
        for i in range(options.count):
            path = os.path.join(scratch, "r%d.brelk" % i)
            with open(path, "w") as f:
                f.write(Generator(rng).script())
            inputs.append(("random %d" % i, path))
        for name, path in inputs:
            with open(path, "rb") as f:
                text = f.read()
            for mode, stdin in (("file", None), ("prompt", text)):
                if mode == "prompt" and name in WORKLOADS:
                    continue
                checked += 1
                a = run(options.first, path, stdin)
                b = run(options.second, path, stdin)
                if a != b:
                    differences += 1
                    if differences <= 20:
                        print("differs: %s (%s mode): %s" % (name, mode, path))
                        print("  %s: %r" % (options.first, a)[:400])
                        print("  %s: %r" % (options.second, b)[:400])
                        if name.startswith("random"):
                            print(text.decode(errors="replace"))
    print("%d runs compared, %d differ" % (checked, differences))
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
