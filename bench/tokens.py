#!/usr/bin/env python3
"""Compare preprocessor outputs as C token streams, ignoring white space.

    tokens.py REFERENCE OTHER [OTHER...]

Each file is split into C tokens (identifiers, preprocessing numbers, string
and character literals, punctuators, and any other single character); white
space between tokens, line breaks and blank lines do not count.  Every OTHER is
compared with REFERENCE, and for each one a line "NAME: same (N tokens)" or
"NAME: DIFFERENT at token N ..." with the tokens around the first difference
is printed.  The exit status is 0 when all agree, 1 otherwise.

The harness uses the two steps separately: normalize() writes a file's tokens
one per line (so that equal streams give equal files, compared at the speed of
a byte comparison), and explain() locates and shows the first difference.
Files are read in blocks cut at line ends (no token of preprocessed output
spans a line), so inputs much larger than memory are fine.
"""

import re
import sys

# Longest punctuators first so that the alternation takes the longest match.
PUNCT = sorted("""
%:%: ... <<= >>= -> ++ -- << >> <= >= == != && || *= /= %= += -= &= ^= |= ##
<: :> <% %> %:
""".split(), key=len, reverse=True)

TOKEN = re.compile(
    rb'"(?:[^"\\\n]|\\.)*"?'          # string literal (unterminated: to line end)
    rb"|'(?:[^'\\\n]|\\.)*'?"         # character literal
    rb"|\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.])*"  # preprocessing number
    rb"|[A-Za-z_$][A-Za-z0-9_$]*"     # identifier
    rb"|" + b"|".join(re.escape(p.encode()) for p in PUNCT) +
    rb"|\S")

BLOCK = 1 << 23
CONTEXT = 8


def read_blocks(path):
    """Yield the file in blocks of whole lines."""
    with open(path, "rb") as f:
        rest = b""
        while True:
            data = f.read(BLOCK)
            if not data:
                if rest:
                    yield rest
                return
            data = rest + data
            cut = data.rfind(b"\n") + 1
            if cut == 0:
                rest = data
                continue
            rest = data[cut:]
            yield data[:cut]


def normalize(src, dst):
    """Write the tokens of src to dst, one per line; return the token count."""
    count = 0
    with open(dst, "wb") as out:
        for block in read_blocks(src):
            toks = TOKEN.findall(block)
            if toks:
                out.write(b"\n".join(toks))
                out.write(b"\n")
                count += len(toks)
    return count


def first_difference(norm_a, norm_b):
    """Index of the first token in which two normalized files differ, or None."""
    index = 0
    with open(norm_a, "rb") as fa, open(norm_b, "rb") as fb:
        while True:
            a = fa.read(BLOCK)
            b = fb.read(BLOCK)
            if a == b:
                if not a:
                    return None
                index += a.count(b"\n")
                continue
            n = 0
            limit = min(len(a), len(b))
            while n < limit and a[n] == b[n]:
                n += 1
            return index + a.count(b"\n", 0, n)


def token_window(path, first, count):
    """Tokens first .. first+count-1 of the raw file and the line of token first."""
    seen = 0
    toks = []
    line_of_first = None
    if count <= 0:
        return toks, line_of_first
    with open(path, "rb") as f:
        for lineno, line in enumerate(f, 1):
            for tok in TOKEN.findall(line):
                if seen >= first:
                    if line_of_first is None:
                        line_of_first = lineno
                    toks.append(tok.decode("latin-1"))
                    if len(toks) >= count:
                        return toks, line_of_first
                seen += 1
    return toks, line_of_first


def explain(ref_path, other_path, index):
    """Lines that show where two outputs part, for a report."""
    start = max(0, index - CONTEXT)
    common, _ = token_window(ref_path, start, index - start)
    ref_toks, ref_line = token_window(ref_path, index, CONTEXT)
    oth_toks, oth_line = token_window(other_path, index, CONTEXT)

    def where(line):
        return "line %d" % line if line else "end"

    return [
        "first difference at token %d (%s of %s, %s of %s)"
        % (index, where(ref_line), ref_path, where(oth_line), other_path),
        "  common:  ... " + " ".join(common),
        "  %s: %s" % (ref_path, " ".join(ref_toks) or "<end of output>"),
        "  %s: %s" % (other_path, " ".join(oth_toks) or "<end of output>"),
    ]


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    import os
    import tempfile
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        ref_norm = os.path.join(tmp, "ref")
        total = normalize(argv[1], ref_norm)
        for k, path in enumerate(argv[2:]):
            norm = os.path.join(tmp, "o%d" % k)
            normalize(path, norm)
            index = first_difference(ref_norm, norm)
            if index is None:
                print("%s: same (%d tokens)" % (path, total))
            else:
                ok = False
                print("%s: DIFFERENT" % path)
                for line in explain(argv[1], path, index):
                    print("    " + line)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
