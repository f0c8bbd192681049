#!/usr/bin/env python3
"""Search the association values of kiv's two lookup tables and print them as C++.

Each table maps a word to a slot: slot = len + the sum of the association values
of the bytes at the table's hashed positions.  The lookup then checks only the
first byte and compares the remaining len - 1 bytes with the slot's word,
stopping at a NUL of either.  That compare also accepts, for a word w of length
m in the slot,

  * every proper prefix of w (len < m), and
  * every input that is w followed by a NUL byte and anything (len > m),

so the values must send each of those inputs to a slot other than w's.  Those
two families are all the inputs the compare accepts apart from w itself.  An
empty slot holds "", whose first byte an input starting with a NUL would match;
the compare would then read past the empty word, so the NUL byte's value alone
must carry the hash past the last slot.  A table that passes check_exact()
answers exactly for every input.

The search is a depth-first assignment of small values to the bytes that occur
at hashed positions, each next the byte that completes the most words, trying values in ascending
order; it is deterministic.  Bytes at no hashed position get the table's unused
value, which alone puts any hash past the last slot.

Usage: tools/gen_tables.py   (prints the tables of token1.cpp and token2.cpp)
"""

import itertools
import sys

OPERATORS = [
    ("!=", "TK_NE_OP"), ("%=", "TK_MOD_ASSIGN"), ("&&", "TK_AND_OP"),
    ("&=", "TK_AND_ASSIGN"), ("*=", "TK_MUL_ASSIGN"), ("++", "TK_INC_OP"),
    ("+=", "TK_ADD_ASSIGN"), ("--", "TK_DEC_OP"), ("-=", "TK_SUB_ASSIGN"),
    ("->", "TK_PTR_OP"), ("..", "TK_WORD"), ("...", "TK_ELLIPSIS"),
    ("/=", "TK_DIV_ASSIGN"), ("<<", "TK_LEFT_OP"), ("<<=", "TK_LEFT_ASSIGN"),
    ("<=", "TK_LE_OP"), ("==", "TK_EQ_OP"), (">=", "TK_GE_OP"),
    (">>", "TK_RIGHT_OP"), (">>=", "TK_RIGHT_ASSIGN"), ("^=", "TK_XOR_ASSIGN"),
    ("|=", "TK_OR_ASSIGN"), ("||", "TK_OR_OP"),
]

KEYWORDS = [(k, "TK_" + k.upper()) for k in (
    "auto break case char const continue default do double else enum extern "
    "float for goto if int long register return short signed sizeof static "
    "struct switch typedef union unsigned void volatile while").split()]
KEYWORDS += [("__LINE__", "TK_LINE"), ("__FILE__", "TK_FILE")]


COLUMNS = 100  # the line length of the C++ sources


class Table:
    """One table's word set and hash shape."""

    def __init__(self, name, words, slots, min_len, max_len, positions):
        self.name = name
        self.words = [(w.encode(), code) for w, code in words]
        self.slots = slots
        self.min_len = min_len
        self.max_len = max_len
        self.positions = positions  # len -> byte positions summed into the hash
        self.unused = slots         # alone pushes any hash past the last slot

    def hash(self, text, values):
        return len(text) + sum(values[text[p]] for p in self.positions(len(text)))


OPERATOR_TABLE = Table("operator", OPERATORS, 64, 2, 3,
                       lambda n: (n - 1, 0))
KEYWORD_TABLE = Table("keyword", KEYWORDS, 70, 2, 8,
                      lambda n: (0, 2) if n >= 3 else (0,))


def shadow_hashes(table, word, values):
    """Hashes of the inputs other than word that the compare would accept in
    word's slot."""
    m = len(word)
    for n in range(table.min_len, m):
        yield table.hash(word[:n], values)
    for n in range(m + 1, table.max_len + 1):
        # word, a NUL, then free bytes: positions past the NUL take any value.
        fixed = 0
        free = 0
        for p in table.positions(n):
            if p < m:
                fixed += values[word[p]]
            elif p == m:
                fixed += values[0]
            else:
                free += 1
        choices = sorted(set(values))
        for extra in itertools.product(choices, repeat=free):
            yield n + fixed + sum(extra)


def check_partial(table, values, assigned):
    """True when no conflict is visible among the words whose hashed bytes all
    have values: slots in range and distinct, no shadow on a word's slot."""
    seen = set()
    for word, _ in table.words:
        pos = table.positions(len(word))
        if not all(word[p] in assigned for p in pos):
            continue
        h = table.hash(word, values)
        if h >= table.slots or h in seen:
            return False
        seen.add(h)
        needed = {word[p] for n in range(table.min_len, len(word))
                  for p in table.positions(n)}
        if needed <= assigned and h in shadow_hashes(table, word, values):
            return False
    return True


def check_exact(table, values):
    """Full check of a finished table; returns the slot of each word."""
    if table.min_len + values[0] < table.slots:
        sys.exit("%s table: an input starting with a NUL reaches the slots"
                 % table.name)
    slots = {}
    for word, _ in table.words:
        h = table.hash(word, values)
        if (h >= table.slots or h in slots.values()
                or h in shadow_hashes(table, word, values)):
            sys.exit("%s table: %s is not exact in slot %d"
                     % (table.name, word.decode(), h))
        slots[word] = h
    return slots


def search(table):
    """Depth-first search for association values; returns 256 values."""
    keys = [set(word[p] for p in table.positions(len(word)))
            for word, _ in table.words]
    order = []
    left = set().union(*keys)
    while left:
        # Next the byte that completes the most words, then the one in the
        # most words: conflicts show up close to the choice that caused them.
        def rank(c):
            done = set(order) | {c}
            return (-sum(k <= done and c in k for k in keys),
                    -sum(c in k for k in keys), c)
        c = min(left, key=rank)
        order.append(c)
        left.discard(c)
    values = [table.unused] * 256
    assigned = set()
    limit = table.slots - table.min_len

    def place(i):
        if i == len(order):
            return True
        c = order[i]
        assigned.add(c)
        for v in range(limit):
            values[c] = v
            if check_partial(table, values, assigned) and place(i + 1):
                return True
        values[c] = table.unused
        assigned.discard(c)
        return False

    if not place(0):
        sys.exit("no association values found for the %s table" % table.name)
    return values


def c_string(word):
    return '"' + word.decode().replace("\\", "\\\\") + '"'


def print_table(table, values):
    slots = check_exact(table, values)
    by_slot = {slots[w]: (w, code) for w, code in table.words}
    entries = []
    for h in range(table.slots):
        word, code = by_slot.get(h, (b"", "0"))
        entries.append("{%s, %s}," % (c_string(word), code))
    print("// %s table, generated by tools/gen_tables.py" % table.name)
    print("// clang-format off")
    print("constexpr unsigned char asso_values[256] = {")
    for row in range(0, 256, 16):
        print("    " + " ".join("%2d," % v for v in values[row:row + 16]))
    print("};")
    print()
    print("constexpr token_trans wordlist[%d] = {" % table.slots)
    line = ""
    for h, entry in enumerate(entries):
        if line and len(line) + 1 + len(entry) > COLUMNS:
            print(line)
            line = ""
        line = line + " " + entry if line else "    /* %2d */ %s" % (h, entry)
    print(line)
    print("};")
    print("// clang-format on")
    print()


def main():
    for table in (OPERATOR_TABLE, KEYWORD_TABLE):
        print_table(table, search(table))


if __name__ == "__main__":
    main()
