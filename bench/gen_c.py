#!/usr/bin/env python3
"""Generate a large, self-contained C translation unit for preprocessor benchmarks.

The output directory receives main.c and the headers it includes:

    main.c          cfg.h once, then a long run of "units"
    lib/cfg.h       configuration macros, guarded, included by every header
    lib/unit.h      unguarded prologue included at the top of every unit
    lib/<name>.h    one guarded header per subsystem, included by the unit that
                    first needs it

Each unit carries a banner comment, local macros that it #undefs again at its
end, tables of constants, functions whose bodies use the headers' object-like and
function-like macros (nested calls, # and ##, aliases), #if/#elif/#else groups
with constant expressions, #ifdef/#ifndef, comments of both kinds and string and
character literals.

The set of live macros stays bounded whatever the size: headers are included
once each, unit-local macros are removed at the end of their unit, and so the
cost per byte of a preprocessor is the same for a small and a large input.

Everything written stays inside what every usual preprocessor handles alike, so
that their outputs can be compared token for token:
  - #if expressions use no ?: and no comma, only signed values that fit in 32
    bits, no unsigned constants, no division by zero, no >>, and a unary ! or ~
    only at the very start of an operand (never after a sign);
  - the operands of # and ## (also those reached through another macro) are
    never macro names and hold no literals, backslashes, comments or runs of
    blanks, so that no result depends on whether arguments are expanded first;
  - no variadic macros (there is no variadic form that all of them accept);
  - a function-like macro name is always directly followed by its "(";
  - no comment inside a macro call, no "#" inside a literal, no comment
    opener, trigraph or apostrophe inside literals or comments;
  - no two string literals in a row (some preprocessors join them);
  - no name that a peer predefines, no __LINE__ or __FILE__, no "$",
    identifiers well under 127 characters, ASCII only;
  - redefinitions are identical or follow an #undef.

The total number of bytes that a preprocessor reads (every inclusion counted)
is written to manifest.json and printed; --size sets that figure.
"""

import argparse
import json
import os
import random

# Subsystem names: one header each, used as macro and function prefixes.
SUBSYSTEMS = (
    "net", "buf", "log", "mem", "str", "vec", "map", "tree",
    "task", "dev", "file", "gfx", "snd", "key", "hash", "list",
    "queue", "pool", "clock", "sock", "proc", "conf", "font", "img",
    "zip", "db", "rpc", "ui", "cmd", "env", "crc", "rng",
)

# Prose for comments and strings: plain words, no apostrophes or comment openers.
WORDS = (
    "the", "buffer", "is", "flushed", "when", "full", "and", "each", "entry",
    "keeps", "its", "own", "length", "this", "table", "maps", "keys", "to",
    "slots", "in", "order", "of", "arrival", "caller", "must", "hold", "lock",
    "before", "calling", "returns", "zero", "on", "success", "negative", "value",
    "error", "see", "above", "for", "details", "fast", "path", "avoids", "a",
    "copy", "wraps", "around", "at", "end", "ring", "index", "limit", "grows",
    "by", "doubling", "never", "shrinks", "counts", "bytes", "not", "chars",
    "only", "used", "debug", "builds", "checked", "once", "per", "call", "cheap",
    "enough", "here", "first", "last", "next", "free", "list", "node", "block",
    "header", "size", "align", "word", "page", "mask", "shift", "flag", "state",
)

FLAG_NAMES = ("READ", "WRITE", "SYNC", "DIRTY", "LOCKED", "FAST", "WIDE", "RAW")
LOCALS = ("acc", "tmp", "n", "i", "j", "len", "idx", "count", "flags", "step")
FORMATS = ("%d", "%u", "%x", "%s", "%ld", "%c")
CHARS = ("'a'", "'z'", "'0'", "'9'", "' '", "'\\n'", "'\\t'", "'\\0'",
         "'\\\\'", "'\\''", "'\"'", "'('", "','", "')'", "'x'", "'\\x41'")
FLOATS = ("1.5", "0.25", "2.0e-3", "1e6", "3.14159", "6.02e23", "0.5f",
          "1.0", "100.0", "2.5e+2")


class Gen:
    """State of one generation run: the random source and the known macros."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        # Object-like macros with an integer value, usable in #if: name -> value.
        self.numeric = {}
        # Headers included so far, in order.
        self.included = []

    # ---- small helpers -------------------------------------------------

    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def chance(self, p):
        return self.rng.random() < p

    def prose(self, lo, hi):
        return " ".join(self.pick(WORDS) for _ in range(self.rng.randint(lo, hi)))

    def string_literal(self):
        text = self.prose(1, 6)
        if self.chance(0.4):
            text += " " + self.pick(FORMATS)
        if self.chance(0.3):
            text += self.pick(("\\n", "\\t", " \\\"q\\\"", " \\\\ ", ":"))
        return '"' + text + '"'

    def number(self):
        r = self.rng.random()
        if r < 0.55:
            return str(self.rng.randint(0, 999))
        if r < 0.70:
            return "0x%X" % self.rng.randint(0, 0xFFFF)
        if r < 0.78:
            return "0%o" % self.rng.randint(1, 511)
        if r < 0.88:
            return str(self.rng.randint(1, 99)) + self.pick(("u", "U", "L", "UL", "ul"))
        return self.pick(FLOATS)

    def block_comment(self, indent=""):
        if self.chance(0.5):
            return indent + "/* " + self.prose(3, 12) + " */\n"
        lines = [indent + "/*"]
        for _ in range(self.rng.randint(1, 4)):
            lines.append(indent + " * " + self.prose(4, 12))
        lines.append(indent + " */")
        return "\n".join(lines) + "\n"

    def line_comment(self):
        return " // " + self.prose(2, 8)

    # ---- #if expressions ------------------------------------------------

    def if_leaf(self, names):
        r = self.rng.random()
        if r < 0.45 and names:
            return self.pick(names)
        if r < 0.60:
            return "defined(%s)" % self.pick(self.defined_names(names))
        if r < 0.70:
            return "defined %s" % self.pick(self.defined_names(names))
        return str(self.rng.randint(0, 64))

    def defined_names(self, names):
        # Mix names that exist with some that are never defined.
        return list(names[:6]) + ["CFG_NO_SUCH_%d" % self.rng.randint(0, 9),
                                  "CFG_HAS_THREADS", "CFG_DEBUG"]

    def if_expr(self, names, depth=0):
        """An expression whose value fits in 32 bits and never divides by 0."""
        if depth >= 2 or self.chance(0.3):
            leaf = self.if_leaf(names)
            r = self.rng.random()
            if r < 0.08:
                return "!" + leaf
            if r < 0.12 and not leaf.startswith("defined"):
                return "~" + leaf
            if r < 0.16 and leaf.isdigit():
                return "-" + leaf
            return leaf
        r = self.rng.random()
        if r < 0.25:
            a, b = self.if_leaf(names), self.if_leaf(names)
            op = self.pick(("*", "+", "-", "&", "|", "^"))
            return "(%s %s %s)" % (a, op, b)
        if r < 0.35:
            a = self.if_leaf(names)
            op = self.pick(("/", "%", "<<"))
            return "(%s %s %d)" % (a, op, self.rng.randint(1, 8))
        if r < 0.70:
            op = self.pick(("==", "!=", "<", ">", "<=", ">="))
            return "%s %s %s" % (self.if_expr(names, depth + 1), op,
                                 self.if_expr(names, depth + 1))
        op = self.pick(("&&", "||"))
        left = self.if_expr(names, depth + 1)
        right = self.if_expr(names, depth + 1)
        if self.chance(0.3):
            return "!(%s %s %s)" % (left, op, right)
        return "(%s %s %s)" % (left, op, right)

    # ---- headers --------------------------------------------------------

    def cfg_header(self):
        out = [
            "/*\n * lib/cfg.h - build configuration shared by every subsystem.\n"
            " * " + self.prose(6, 12) + "\n */\n",
            "#ifndef LIB_CFG_H\n#define LIB_CFG_H\n\n",
        ]
        values = {
            "CFG_LEVEL": 3, "CFG_DEBUG": 1, "CFG_ARCH_BITS": 32,
            "CFG_PAGE": 4096, "CFG_MAX_UNITS": 640, "CFG_VERSION_MAJOR": 2,
            "CFG_VERSION_MINOR": 7,
        }
        for name, value in values.items():
            out.append("#define %s %d\n" % (name, value))
            self.numeric[name] = value
        out.append("#define CFG_VERSION (CFG_VERSION_MAJOR * 100 + CFG_VERSION_MINOR)\n")
        self.numeric["CFG_VERSION"] = 207
        out.append("#define CFG_HAS_THREADS\n")
        out.append("#define CFG_API\n")
        out.append("#define CFG_STR(x) #x\n")
        out.append("#define CFG_CAT(a, b) a##b\n")
        out.append("#define CFG_CAT3(a, b, c) a##b##c\n")
        out.append("#define CFG_MIN(a, b) ((a) < (b) ? (a) : (b))\n")
        out.append("#define CFG_MAX(a, b) ((a) > (b) ? (a) : (b))\n")
        out.append("#define CFG_ABS(a) ((a) < 0 ? -(a) : (a))\n")
        out.append("#define CFG_LEN(a) (sizeof(a) / sizeof((a)[0]))\n")
        out.append("#define CFG_UNUSED(x) ((void)(x))\n")
        out.append("#define CFG_ALIGN(n, a) (((n) + (a) - 1) & ~((a) - 1))\n")
        out.append("#define CFG_BIT(n) (1 << (n))\n")
        out.append("#define CFG_SWAP(t, a, b) do { t swap_tmp_ = (a); (a) = (b); "
                   "(b) = swap_tmp_; } while (0)\n")
        out.append("\n#if CFG_LEVEL >= 2 && defined(CFG_DEBUG)\n"
                   "#define CFG_ASSERT(c) ((c) ? (void)0 : cfg_assert_fail(CFG_STR(c)))\n"
                   "#else\n#define CFG_ASSERT(c) ((void)0)\n#endif\n")
        out.append("\n#endif /* LIB_CFG_H */\n")
        return "".join(out)

    def unit_header(self):
        """Included at the top of every unit: identical redefinitions each time."""
        return (
            "/* lib/unit.h - prologue of every unit; included many times, no guard. */\n"
            "#ifndef LIB_CFG_H\n"
            "#error cfg.h must be included before unit.h\n"
            "#endif\n"
            "#define UNIT_LOCAL static\n"
            "#define UNIT_INLINE static inline\n"
            "#define UNIT_TRY(e) do { int unit_rc_ = (e); if (unit_rc_ < 0) "
            "return unit_rc_; } while (0)\n"
            "#define UNIT_FOR(i, n) for ((i) = 0; (i) < (n); (i)++)\n"
            "#if CFG_LEVEL > 2\n"
            "#define UNIT_CHECK(c) CFG_ASSERT(c)\n"
            "#else\n"
            "#define UNIT_CHECK(c) ((void)0)\n"
            "#endif\n"
            "#undef LOCAL_N\n"
            "#undef LOCAL_NAME\n"
        )

    def subsystem_header(self, sub):
        up = sub.upper()
        size = 1 << self.rng.randint(4, 10)
        version = self.rng.randint(1, 5)
        shift = self.rng.randint(1, 6)
        flags = self.rng.sample(FLAG_NAMES, self.rng.randint(2, 6))
        n = self.numeric
        n[up + "_VERSION"] = version
        n[up + "_SIZE"] = size
        n[up + "_MASK"] = size - 1
        n[up + "_LIMIT"] = size * 4 + 3
        n[up + "_SHIFT"] = shift
        o = []
        o.append("/*\n * lib/%s.h - %s\n *\n" % (sub, self.prose(4, 10)))
        for _ in range(self.rng.randint(2, 5)):
            o.append(" * %s\n" % self.prose(6, 14))
        o.append(" */\n#ifndef LIB_%s_H\n#define LIB_%s_H\n\n#include \"cfg.h\"\n\n" % (up, up))
        o.append("/* limits */\n")
        o.append("#define %s_VERSION %d\n" % (up, version))
        o.append("#define %s_SIZE %d\n" % (up, size))
        o.append("#define %s_MASK (%s_SIZE - 1)\n" % (up, up))
        o.append("#define %s_LIMIT (%s_SIZE * 4 + CFG_LEVEL) // %s\n" % (up, up, self.prose(2, 5)))
        o.append("#define %s_SHIFT %d\n" % (up, shift))
        for k, f in enumerate(flags):
            o.append("#define %s_FLAG_%s CFG_BIT(%d)\n" % (up, f, k))
        o.append("#define %s_FLAGS_ALL (%s)\n"
                 % (up, " | ".join("%s_FLAG_%s" % (up, f) for f in flags)))
        o.append("#define %s_NAME \"%s\"\n" % (up, sub))
        o.append("#define %s_API CFG_API\n" % up)
        o.append("\n/* access */\n")
        o.append("#define %s_GET(s, i) ((s)->data[(i) & %s_MASK])\n" % (up, up))
        o.append("#define %s_SET(s, i, v) do { (s)->data[(i) & %s_MASK] = (v); } while (0)\n"
                 % (up, up))
        o.append("#define %s_FIELD(n) %s_field_##n\n" % (up, sub))
        o.append("#define %s_FN(n) %s_##n\n" % (up, sub))
        o.append("#define %s_TAG(x) #x\n" % up)
        o.append("#define %s_KIND(n) %s_KIND_##n = n\n" % (up, up))
        o.append("#define %s_STEP(x) ((x) << %s_SHIFT)\n" % (up, up))
        o.append("#define %s_CLAMP(x, lo, hi) CFG_MIN(CFG_MAX((x), (lo)), (hi))\n" % up)
        o.append("#define %s_CALL(f, x) f((x), %s_SIZE)\n" % (up, up))
        o.append("#define %s_ALIAS %s_impl\n" % (up, sub))
        o.append("#define %s_impl(x) (%s_FN(get)(x) + %s_SHIFT)\n" % (sub, up, up))
        o.append("#define %s_CHECK(c, msg) \\\n"
                 "    do { \\\n"
                 "        if (!(c)) \\\n"
                 "            %s_fail(msg, %s_TAG(c), %s_SIZE); /* %s */ \\\n"
                 "    } while (0)\n" % (up, sub, up, up, self.prose(2, 4)))
        names = [up + "_VERSION", up + "_SIZE", up + "_SHIFT", "CFG_LEVEL", up + "_LIMIT"]
        o.append("\n#if %s\n" % self.if_expr(names))
        o.append("#define %s_TRACE(x) %s_trace(%s_NAME, (x))\n" % (up, sub, up))
        o.append("#elif %s\n" % self.if_expr(names))
        o.append("#define %s_TRACE(x) %s_log(x)\n" % (up, sub))
        o.append("#else\n#define %s_TRACE(x) ((void)0)\n#endif\n" % up)
        o.append("\n#ifndef %s_FAST\n#define %s_SLOW_PATH 1\n#endif\n" % (up, up))
        o.append("\ntypedef struct %s_s {\n" % sub)
        for field in ("len", "cap", "pos"):
            o.append("    int %s_FIELD(%s);%s\n" % (up, field, self.line_comment()
                                                      if self.chance(0.4) else ""))
        o.append("    unsigned char data[%s_SIZE];\n} %s_t;\n\n" % (up, sub))
        o.append("enum %s_kind { %s };\n\n" % (
            sub, ", ".join("%s_KIND(%d)" % (up, k) for k in range(self.rng.randint(2, 6)))))
        for fn in ("get", "put", "step", "fail", "trace", "log"):
            o.append("%s_API int %s_FN(%s)(%s_t *s, int n);\n" % (up, up, fn, sub))
        o.append("\n#endif /* LIB_%s_H */\n" % up)
        return "".join(o)

    # ---- unit bodies -----------------------------------------------------

    def expr(self, sub, depth=0):
        """An ordinary C expression that uses the subsystem's macros."""
        up = sub.upper()
        r = self.rng.random()
        if depth > 2 or r < 0.25:
            return self.pick(LOCALS) if self.chance(0.6) else self.number()
        if r < 0.35:
            return "%s_GET(s, %s)" % (up, self.expr(sub, depth + 1))
        if r < 0.45:
            return "CFG_%s(%s, %s)" % (self.pick(("MIN", "MAX")), self.expr(sub, depth + 1),
                                       self.expr(sub, depth + 1))
        if r < 0.50:
            return "%s_CLAMP(%s, 0, %s_LIMIT)" % (up, self.pick(LOCALS), up)
        if r < 0.55:
            return "%s_STEP(%s)" % (up, self.expr(sub, depth + 1))
        if r < 0.60:
            return "%s_ALIAS(%s)" % (up, self.pick(LOCALS))
        if r < 0.65:
            return "%s_CALL(%s_FN(%s), %s)" % (up, up, self.pick(("put", "step", "get")),
                                               self.pick(LOCALS))
        if r < 0.70:
            return "CFG_CAT(%s_,%s)" % (up, self.pick(("SIZE", "MASK", "LIMIT", "SHIFT")))
        if r < 0.75:
            return "s->%s_FIELD(%s)" % (up, self.pick(("len", "cap", "pos")))
        if r < 0.80:
            return "CFG_ALIGN(%s, %s)" % (self.pick(LOCALS), self.pick(("4", "8", "CFG_PAGE")))
        op = self.pick(("+", "-", "*", "&", "|", "^", "<<", "/", "%", "==", "<", ">="))
        return "(%s %s %s)" % (self.expr(sub, depth + 1), op, self.expr(sub, depth + 1))

    def cond(self):
        """A condition of plain locals: safe to stringize."""
        a, b = self.pick(LOCALS), self.pick(LOCALS)
        op = self.pick(("<", ">", "<=", ">=", "==", "!="))
        if self.chance(0.5):
            return "%s %s %s" % (a, op, b)
        return "%s %s %d" % (a, op, self.rng.randint(0, 100))

    def statement(self, sub, indent, depth):
        up = sub.upper()
        v = self.pick(LOCALS)
        r = self.rng.random()
        if r < 0.12:
            s = "%s = %s;" % (v, self.expr(sub))
        elif r < 0.20:
            s = "%s += %s;" % (v, self.expr(sub))
        elif r < 0.26:
            s = "%s_SET(s, %s, %s);" % (up, self.pick(LOCALS), self.expr(sub, 1))
        elif r < 0.32:
            s = '%s_CHECK(%s, %s);' % (up, self.cond(), self.string_literal())
        elif r < 0.36:
            s = "%s_TRACE(%s);" % (up, self.expr(sub, 2))
        elif r < 0.40:
            s = "UNIT_CHECK(%s);" % self.cond()
        elif r < 0.44:
            s = 'printf(%s, %s);' % (self.string_literal(), self.expr(sub, 1))
        elif r < 0.48:
            s = "ch = %s;" % self.pick(CHARS)
        elif r < 0.51:
            s = "flags = (flags & ~%s) | CFG_BIT(%d);" % (self.pick(LOCALS), self.rng.randint(0, 9))
        elif r < 0.54:
            s = "CFG_SWAP(int, %s, %s);" % (self.pick(LOCALS), self.pick(LOCALS))
        elif r < 0.57:
            s = "UNIT_TRY(%s_FN(%s)(s, %s));" % (up, self.pick(("put", "step")), self.pick(LOCALS))
        elif r < 0.60:
            s = "%s = CFG_MAX(%s,\n%s        %s);" % (v, self.expr(sub, 1), indent, self.expr(sub, 1))
        elif r < 0.63:
            s = "x = %s * %s + %s;" % (self.pick(FLOATS), self.pick(LOCALS), self.number())
        elif r < 0.66:
            s = "name = %s;" % self.pick(("%s_NAME" % up, "CFG_STR(%s)" % self.pick(LOCALS),
                                          "%s_TAG(%s)" % (up, self.cond())))
        elif r < 0.69:
            s = "CFG_UNUSED(%s);" % self.pick(LOCALS)
        elif depth < 2 and r < 0.76:
            head = self.pick(("if (%s)" % self.cond(), "while (%s-- > 0)" % self.pick(LOCALS),
                              "UNIT_FOR(i, %s)" % self.pick(("n", "len", "%s_SIZE" % up)),
                              "for (j = 0; j < %s; j++)" % self.pick(("n", "count", "LOCAL_N"))))
            body = "".join(self.statement(sub, indent + "    ", depth + 1)
                           for _ in range(self.rng.randint(1, 4)))
            s = head + " {\n" + body + indent + "}"
            if head.startswith("if") and self.chance(0.3):
                s += " else {\n" + self.statement(sub, indent + "    ", depth + 1) + indent + "}"
        elif depth < 2 and r < 0.80:
            cases = []
            for k in range(self.rng.randint(2, 4)):
                cases.append("%scase %d:\n%s%s    break;\n" % (
                    indent, k, self.statement(sub, indent + "    ", depth + 1), indent))
            s = "switch (%s & 3) {\n%s%sdefault:\n%s    break;\n%s}" % (
                self.pick(LOCALS), "".join(cases), indent, indent, indent)
        elif r < 0.85:
            s = "%s = LOCAL_SCALE(%s) + LOCAL_PASTE(%s,%d);" % (
                v, self.expr(sub, 2), self.pick(("tab", "ent", "val")), self.rng.randint(0, 9))
        else:
            s = "%s = %s_FN(%s)(s, %s);" % (v, up, self.pick(("get", "step", "put")),
                                            self.expr(sub, 2))
        pre = ""
        if self.chance(0.12):
            pre = self.block_comment(indent)
        post = self.line_comment() if self.chance(0.12) else ""
        return pre + indent + s + post + "\n"

    def function(self, unit, k, sub):
        up = sub.upper()
        o = []
        if self.chance(0.7):
            o.append(self.block_comment())
        o.append("%s int unit%d_fn%d(%s_t *s, int n)\n{\n" % (
            self.pick(("%s_API" % up, "UNIT_LOCAL", "UNIT_INLINE")), unit, k, sub))
        o.append("    int acc = 0, tmp = %s, i, j, len = n, idx = 0, count = 0;\n" % self.number())
        o.append("    int flags = %s_FLAGS_ALL, step = %s_SIZE;\n" % (up, up))
        o.append("    const char *name = %s_NAME; char ch = %s; double x = %s;\n"
                 % (up, self.pick(CHARS), self.pick(FLOATS)))
        for _ in range(self.rng.randint(4, 14)):
            o.append(self.statement(sub, "    ", 0))
        o.append("    return acc + tmp;\n}\n\n")
        return "".join(o)

    def table(self, unit):
        vals = ", ".join(str(self.rng.randint(0, 9999)) if self.chance(0.8) else "LOCAL_N"
                         for _ in range(self.rng.randint(8, 40)))
        lines = []
        line = "   "
        for part in vals.split(", "):
            if len(line) > 68:
                lines.append(line)
                line = "   "
            line += " " + part + ","
        lines.append(line)
        return "UNIT_LOCAL const int unit%d_table[] = {\n%s\n};\n\n" % (unit, "\n".join(lines))

    def strings(self, unit):
        items = ",\n".join("    %s" % self.string_literal() for _ in range(self.rng.randint(2, 6)))
        return "UNIT_LOCAL const char *const unit%d_msgs[] = {\n%s\n};\n\n" % (unit, items)

    def cond_group(self, unit, subs):
        names = []
        for sub in subs:
            up = sub.upper()
            names += [up + "_SIZE", up + "_VERSION", up + "_SHIFT", up + "_MASK", up + "_LIMIT"]
        names += ["CFG_LEVEL", "CFG_VERSION", "CFG_ARCH_BITS", "LOCAL_N"]
        o = ["#if %s\n" % self.if_expr(names)]
        o.append(self.function(unit, 90, self.pick(subs)))
        for _ in range(self.rng.randint(0, 2)):
            o.append("#elif %s\n" % self.if_expr(names))
            o.append(self.table(unit) if self.chance(0.5) else self.strings(unit))
        if self.chance(0.6):
            o.append("#else\n")
            o.append(self.function(unit, 91, self.pick(subs)))
        o.append("#endif%s\n\n" % (" /* %s */" % self.prose(1, 3) if self.chance(0.5) else ""))
        return "".join(o)

    def unit(self, u, new_header):
        o = ["/* " + "=" * 66 + "\n * unit %d: %s\n * %s\n * " % (u, self.prose(3, 8),
                                                                      self.prose(6, 12))
             + "=" * 66 + " */\n"]
        o.append('#include "lib/unit.h"\n')
        if new_header:
            o.append('#include "lib/%s.h"\n' % new_header)
            self.included.append(new_header)
        o.append("\n")
        subs = [self.pick(self.included) for _ in range(3)]
        local_n = self.rng.randint(4, 64)
        self.numeric["LOCAL_N"] = local_n
        o.append("#define LOCAL_N %d\n" % local_n)
        o.append('#define LOCAL_NAME "unit%d"\n' % u)
        o.append("#define LOCAL_SCALE(v) ((v) * LOCAL_N + %d)\n" % self.rng.randint(0, 9))
        o.append("#define LOCAL_PASTE(a, b) unit%d_##a##_##b\n\n" % u)
        if self.chance(0.6):
            o.append(self.table(u))
        if self.chance(0.4):
            o.append(self.strings(u))
        for k in range(self.rng.randint(2, 4)):
            o.append(self.function(u, k, self.pick(subs)))
            if self.chance(0.35):
                o.append(self.cond_group(u, subs))
        if self.chance(0.3):
            up = self.pick(subs).upper()
            o.append("#ifdef %s_FAST\n" % up)
            o.append(self.function(u, 95, self.pick(subs)))
            o.append("#else\nUNIT_LOCAL int unit%d_fast = 0;\n#endif\n\n" % u)
        o.append("#undef LOCAL_SCALE\n#undef LOCAL_PASTE\n\n")
        return "".join(o)


def generate(out_dir, seed, size):
    gen = Gen(seed)
    os.makedirs(os.path.join(out_dir, "lib"), exist_ok=True)

    cfg = gen.cfg_header()
    unit_h = gen.unit_header()
    headers = {sub: gen.subsystem_header(sub) for sub in SUBSYSTEMS}
    for name, text in [("cfg", cfg), ("unit", unit_h)] + list(headers.items()):
        with open(os.path.join(out_dir, "lib", name + ".h"), "w") as f:
            f.write(text)

    # Bytes read: main.c, cfg.h at every inclusion, each header once, unit.h per unit.
    total = 0
    units = 0
    pending = list(SUBSYSTEMS)
    with open(os.path.join(out_dir, "main.c"), "w") as main:
        head = ("/* main.c - generated benchmark input (seed %d). */\n"
                '#include "lib/cfg.h"\n\n' % seed)
        main.write(head)
        total += len(head) + len(cfg)
        while total < size or pending:
            new = pending.pop(0) if pending else None
            text = gen.unit(units, new)
            main.write(text)
            total += len(text) + len(unit_h)
            if new:
                total += len(headers[new]) + len(cfg)
            units += 1
        tail = "/* end of main.c */\n"
        main.write(tail)
        total += len(tail)

    manifest = {"seed": seed, "size": size, "bytes_read": total, "units": units,
                "headers": len(headers)}
    with open(os.path.join(out_dir, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    return manifest


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--size", type=int, required=True,
                    help="bytes the preprocessor reads, every inclusion counted")
    ap.add_argument("--out", required=True, help="directory to write into")
    args = ap.parse_args()
    m = generate(args.out, args.seed, args.size)
    print(json.dumps(m))


if __name__ == "__main__":
    main()
