// What every unit of the interpreter uses: allocation that never returns null
// (failing, it ends the process with the interpreter's message), the hash of
// texts, and the reading of integers.

#include "brelk_private.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brelk::internal {

// ---------------------------------------------------------------------------
// Allocation

void exit_out_of_memory() {
  // write() is unbuffered and safe even when the heap is exhausted.
  ssize_t written = write(2, MSG_OUT_OF_MEMORY, sizeof MSG_OUT_OF_MEMORY - 1);
  (void)written;
  exit(1);
}

void *allocate(size_t size) {
  // malloc(0) may legitimately return null; ask for one byte instead.
  void *block = malloc(size != 0 ? size : 1);
  if (block == nullptr) exit_out_of_memory();
  return block;
}

void *reallocate(void *block, size_t size) {
  void *grown = realloc(block, size != 0 ? size : 1);
  if (grown == nullptr) exit_out_of_memory();
  return grown;
}

char *copy_text(const char *text, size_t length) {
  char *copy = static_cast<char *>(allocate(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *copy_string(const char *text) {
  return copy_text(text, strlen(text));
}

// ---------------------------------------------------------------------------
// Hashing

// A hash of length bytes taken eight at a time, which is cheap enough to
// compute on every evaluation of a text.
uint64_t hash_text(const char *text, size_t length) {
  constexpr uint64_t MULTIPLIER = 0x9E3779B97F4A7C15u;
  uint64_t hash = length * MULTIPLIER;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t chunk;
    memcpy(&chunk, text + i, 8);
    hash = (hash ^ chunk) * MULTIPLIER;
    hash ^= hash >> 32;
  }
  uint64_t tail = 0;
  for (; i < length; ++i) tail = tail << 8 | static_cast<unsigned char>(text[i]);
  hash = (hash ^ tail) * MULTIPLIER;
  return hash ^ hash >> 32;
}

// ---------------------------------------------------------------------------
// Integers

static bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Space, or one of the controls from tab to carriage return.
static bool is_number_space(char c) {
  return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}

// Leading blanks, a sign, decimal digits; the rest is ignored. Values beyond
// the 64-bit range count as the nearest limit.
int64_t to_integer(const char *text) {
  while (is_number_space(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
  // Eighteen digits stay below either limit, so only longer numbers need the
  // saturating steps.
  constexpr int SAFE_DIGITS = 18;
  uint64_t magnitude = 0;
  for (int digits = 0; digits < SAFE_DIGITS; ++digits, ++text) {
    unsigned digit = static_cast<unsigned char>(*text) - unsigned{'0'};
    if (digit > 9) break;
    magnitude = magnitude * 10 + digit;
  }
  for (; is_digit(*text); ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  // Two's complement: 0 - 2^63 in unsigned is the most negative value.
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

}  // namespace brelk::internal
