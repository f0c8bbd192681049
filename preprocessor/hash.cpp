// The macro table: chains of entries, new entries at the head of their chain. The
// bucket of a name is its hash value over as many low bits as the table has buckets:
// 256 at first, twice as many whenever the entries outnumber the buckets, so that a
// chain stays short however many names there are. The table never frees the values
// stored in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kiv.h"

#ifndef KIV_FAST_PATHS
#define KIV_FAST_PATHS 1
#endif

namespace {

struct hash_entry {
  hash_entry *next;  // next entry of the same bucket
  void *value;       // the caller's value: for a macro its macro_def
  int space;         // name-space number, part of the key
  char *name;        // the name, stored in the same block right after the entry
};

}  // namespace

// The mask of hashvalue: the hash of a name in a table of 256 buckets.
static const unsigned hashsize = 255;
// The bucket heads, created at the first insertion and never freed, and their mask
// (the number of buckets less one).
static hash_entry **hashtable = nullptr;
static uint32_t bucket_mask = hashsize;
static size_t entry_count;

// How many keys of the table have each summary: the space, the length and three of
// the bytes, folded to 13 bits (8 KiB: the counts add no measurable peak memory). Most words of a
// text name no macro; a count of 0 says so before the word is even hashed. A count that has reached
// KEYS_SATURATED stays there, and then only costs lookups.
constexpr unsigned KEYS_SATURATED = 255;
static unsigned char key_counts[1 << 13];

static unsigned char &key_count(int space, const char *word, size_t len) {
  uint32_t x = static_cast<uint32_t>(space) * 131 + static_cast<uint32_t>(len);
  if (len) {
    x = x * 131 + static_cast<unsigned char>(word[0]);
    x = x * 131 + static_cast<unsigned char>(word[len - 1]);
    x = x * 131 + static_cast<unsigned char>(word[len / 2]);
  }
  return key_counts[(x ^ (x >> 13)) & (sizeof key_counts - 1)];
}

bool may_be_key(int space, const char *word, size_t len) {
  return !KIV_FAST_PATHS || key_count(space, word, len) != 0;
}

// The whole 32-bit hash, of which hashvalue and the buckets take the low bits.
static uint32_t full_hash(int space, const char *word) {
  uint32_t h = static_cast<uint32_t>(space);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(word); *p; ++p)
    h = hash_step(h, *p);
  return h;
}

unsigned hashvalue(int space, const char *word) {
  return full_hash(space, word) & hashsize;
}

// The key test: space and first character first, so most mismatches cost two compares.
static bool entry_matches(const hash_entry *entry, int space, const char *word) {
  return entry->space == space && entry->name[0] == word[0] && strcmp(entry->name, word) == 0;
}

void *read_entry_hashed(uint32_t hash, int space, const char *word) {
  if (!hashtable) return nullptr;
  for (hash_entry *entry = hashtable[hash & bucket_mask]; entry; entry = entry->next)
    if (entry_matches(entry, space, word)) return entry->value;
  return nullptr;
}

void *read_entry(int space, const char *word) {
  return read_entry_hashed(full_hash(space, word), space, word);
}

static hash_entry **new_buckets(size_t count) {
  auto **buckets = static_cast<hash_entry **>(calloc(count, sizeof(hash_entry *)));
  if (!buckets) cfatal("Out of memory");
  return buckets;
}

// Twice the buckets; each entry moves to the bucket of its hash in the larger table.
// The entries of one old chain keep their order in each new chain.
static void grow_table() {
  uint32_t mask = bucket_mask * 2 + 1;
  hash_entry **buckets = new_buckets(size_t{mask} + 1);
  for (size_t i = 0; i <= bucket_mask; ++i) {
    hash_entry *entry = hashtable[i];
    hash_entry *tails[2] = {nullptr, nullptr};
    while (entry) {
      hash_entry *next = entry->next;
      uint32_t j = full_hash(entry->space, entry->name) & mask;
      hash_entry *&tail = tails[j == i ? 0 : 1];
      entry->next = nullptr;
      if (tail)
        tail->next = entry;
      else
        buckets[j] = entry;
      tail = entry;
      entry = next;
    }
  }
  free(hashtable);
  hashtable = buckets;
  bucket_mask = mask;
}

static hash_entry *new_entry(int space, const char *word, void *value, hash_entry *next) {
  size_t len = strlen(word);
  void *block = malloc(sizeof(hash_entry) + len + 1);
  if (!block) cfatal("Out of memory");
  char *name = static_cast<char *>(block) + sizeof(hash_entry);
  memcpy(name, word, len + 1);
  return new (block) hash_entry{next, value, space, name};
}

unsigned table_changes;

char *set_entry(int space, const char *word, void *value) {
  ++table_changes;
  uint32_t h = full_hash(space, word);
  if (hashtable) {
    for (hash_entry **link = &hashtable[h & bucket_mask]; *link; link = &(*link)->next) {
      hash_entry *entry = *link;
      if (!entry_matches(entry, space, word)) continue;
      if (value) {
        entry->value = value;
        return entry->name;
      }
      *link = entry->next;
      free(entry);
      --entry_count;
      unsigned char &count = key_count(space, word, strlen(word));
      if (count != KEYS_SATURATED) --count;
      return nullptr;
    }
  }
  if (!value) return nullptr;
  if (!hashtable) hashtable = new_buckets(size_t{bucket_mask} + 1);
  if (entry_count > bucket_mask && bucket_mask < UINT32_MAX / 2) grow_table();
  hash_entry *&head = hashtable[h & bucket_mask];
  head = new_entry(space, word, value, head);
  ++entry_count;
  unsigned char &count = key_count(space, word, strlen(word));
  if (count != KEYS_SATURATED) ++count;
  return head->name;
}
