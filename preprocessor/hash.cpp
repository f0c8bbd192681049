// The macro table: 256 chains of entries, new entries at the head of their chain.
// The table never grows and never frees the values stored in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kiv.h"

// The mask applied to every hash value: the table has hashsize + 1 buckets.
static const unsigned hashsize = 255;
// The bucket heads, created at the first insertion and never freed.
static hash_entry **hashtable = nullptr;

unsigned hashvalue(int space, const char *word) {
  uint32_t h = static_cast<uint32_t>(space);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(word); *p; ++p)
    h = hash_step(h, *p);
  return h & hashsize;
}

// The key test: space and first character first, so most mismatches cost two compares.
static bool entry_matches(const hash_entry *entry, int space, const char *word) {
  return entry->space == space && entry->name[0] == word[0] && strcmp(entry->name, word) == 0;
}

void *read_entry_hashed(uint32_t hash, int space, const char *word) {
  if (!hashtable) return nullptr;
  for (hash_entry *entry = hashtable[hash & hashsize]; entry; entry = entry->next)
    if (entry_matches(entry, space, word)) return entry->value;
  return nullptr;
}

void *read_entry(int space, const char *word) {
  return read_entry_hashed(hashvalue(space, word), space, word);
}

static hash_entry *new_entry(int space, const char *word, void *value, hash_entry *next) {
  size_t len = strlen(word);
  void *block = malloc(sizeof(hash_entry) + len + 1);
  if (!block) cfatal("Out of memory");
  char *name = static_cast<char *>(block) + sizeof(hash_entry);
  memcpy(name, word, len + 1);
  return new (block) hash_entry{next, value, space, name};
}

char *set_entry(int space, const char *word, void *value) {
  unsigned i = hashvalue(space, word);
  if (hashtable) {
    for (hash_entry **link = &hashtable[i]; *link; link = &(*link)->next) {
      hash_entry *entry = *link;
      if (!entry_matches(entry, space, word)) continue;
      if (value) {
        entry->value = value;
        return entry->name;
      }
      *link = entry->next;
      free(entry);
      return nullptr;
    }
  }
  if (!value) return nullptr;
  if (!hashtable) {
    hashtable = static_cast<hash_entry **>(calloc(hashsize + 1, sizeof(hash_entry *)));
    if (!hashtable) cfatal("Out of memory");
  }
  hashtable[i] = new_entry(space, word, value, hashtable[i]);
  return hashtable[i]->name;
}
