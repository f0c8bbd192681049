// Copying the short pieces of text that most copies are, for the readers and the
// output sink alike.
#ifndef KIV_BYTES_H
#define KIV_BYTES_H

#include <cstddef>
#include <cstring>

// memcpy for the short pieces that most copies of text are, without a call: two
// fixed-size copies, which may overlap, cover any length up to 16.
inline void copy_bytes(char *to, const char *from, size_t len) {
  if (len > 16) {
    memcpy(to, from, len);
  } else if (len >= 8) {
    memcpy(to, from, 8);
    memcpy(to + len - 8, from + len - 8, 8);
  } else if (len >= 4) {
    memcpy(to, from, 4);
    memcpy(to + len - 4, from + len - 4, 4);
  } else if (len) {
    to[0] = from[0];
    to[len / 2] = from[len / 2];
    to[len - 1] = from[len - 1];
  }
}

#endif
