// Symbols: one interned record per distinct spelling of a name, in a hash table that
// grows as it fills, and the extended characters of names as gcc spells them. Freeing
// symbols that nothing names any more is collect_symbols' work (define.cpp), which knows
// what definitions hold.
#include <cinttypes>

#include "internal.h"

namespace iso {

std::vector<Sym *> &sym_table = *new std::vector<Sym *>(1 << 12);  // grows as it fills
uint32_t sym_count;

static uint32_t hash_bytes(const char *s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
  return h;
}

static void grow_symbols() {
  std::vector<Sym *> bigger(sym_table.size() * 2);
  for (Sym *s : sym_table) {
    while (s) {
      Sym *next = s->next;
      Sym *&slot = bigger[s->hash & (bigger.size() - 1)];
      s->next = slot;
      slot = s;
      s = next;
    }
  }
  sym_table.swap(bigger);
}

// Symbols made before the input is read and their names live to the end of the run
// (a run makes a thousand or more of them): cut from the lasting blocks.
static void *sym_alloc(size_t n) {
  return lasting.alloc(n, alignof(Sym));
}

static char *sym_name(const char *s, size_t n) {
  char *p = static_cast<char *>(lasting.alloc(n + 1, 1));
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

// Symbols made before the input is read (directives, predefined macros, the names the
// code looks for) are pinned, and so are those of the input that a header's guard,
// #pragma push_macro or poison keeps; the others are freed by collect_symbols once
// no definition names them.
bool pin_new_symbols = true;

// From C99 on gcc takes a name's extended characters, in UTF-8 or as universal
// character names, as the characters they stand for, and writes each as \UXXXXXXXX
// (one that is ASCII as itself), while # spells the name as it was written. So a
// spelling with any has the symbol of that form as its name (a name's token keeps the
// spelling as its text); the form, or empty when the spelling is it.
static std::string extended_name(const char *s, size_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s), *end = p + len;
  std::string name;
  while (p < end) {
    uint32_t cp = *p;
    size_t n = 1;
    size_t ucn = cp == '\\' && end - p >= 2 ? (p[1] == 'u' ? 6 : p[1] == 'U' ? 10 : 0) : 0;
    if (ucn && static_cast<size_t>(end - p) >= ucn &&
        std::all_of(p + 2, p + ucn, [](unsigned char c) { return isxdigit(c) != 0; })) {
      n = ucn;
      std::string digits(reinterpret_cast<const char *>(p) + 2, n - 2);
      cp = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
    } else if (cp >= 0xc0) {
      size_t more = cp >= 0xf0 ? 3 : cp >= 0xe0 ? 2 : 1;
      uint32_t v = cp & (0x3f >> more);
      size_t k = 1;
      for (; k <= more && p + k < end && (p[k] & 0xc0) == 0x80; ++k) v = (v << 6) | (p[k] & 0x3f);
      if (k == more + 1) {
        cp = v;
        n = k;
      }
    }
    if (cp < 0x80 || n == 1) {  // also a byte of no UTF-8 sequence
      name += static_cast<char>(cp);
    } else {
      char ucn[16];
      snprintf(ucn, sizeof ucn, "\\U%08" PRIx32, cp);
      name += ucn;
    }
    p += n;
  }
  if (name.size() == len && memcmp(name.data(), s, len) == 0) name.clear();
  return name;
}

// Whether a name has a byte of an extended character or a universal character name.
static bool has_extended(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80 || s[i] == '\\') return true;
  return false;
}

// A new symbol for a name that has none. An unpinned one is an allocation of its own
// with its name, so that collect_symbols can free it.
Sym *add_symbol(const char *s, size_t n, uint32_t h) {
  if (sym_count >= sym_table.size()) {
    grow_symbols();
  }
  ++sym_count;
  Sym *p;
  if (pin_new_symbols) {
    p = new (sym_alloc(sizeof(Sym)))
        Sym{sym_name(s, n), static_cast<uint32_t>(n), h, nullptr, 0, nullptr, false, true, false, 0,
            nullptr};
  } else {
    char *block = static_cast<char *>(pieces.take(sizeof(Sym) + n + 1));
    char *name = block + sizeof(Sym);
    memcpy(name, s, n);
    name[n] = '\0';
    p = new (block) Sym{
        name, static_cast<uint32_t>(n), h, nullptr, 0, nullptr, false, false, false, 0, nullptr};
  }
  Sym *&slot = sym_table[h & (sym_table.size() - 1)];
  p->next = slot;
  slot = p;
  if (cur_std->version >= 199901 && has_extended(s, n)) {
    std::string name = extended_name(s, n);
    if (!name.empty()) {
      // Both stay: a body's token may hold the spelling, and the spelling names the form.
      p->pinned = true;
      p->canon = intern(name);
      p->canon->pinned = true;
    }
  }
  return p;
}
Sym *intern(const char *s, size_t n) {
  return intern_hashed(s, n, hash_bytes(s, n));
}
Sym *intern(const char *s) {
  return intern(s, strlen(s));
}
Sym *intern(const std::string &s) {
  return intern(s.data(), s.size());
}

}  // namespace iso
