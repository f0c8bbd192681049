// The output sink: one buffer handed to the output stream in large blocks, one failure
// policy (a write that fails ends the run with "Cannot write output file"), and the
// -o file, written through a temporary file beside it that replaces the file only when
// the run succeeds. The append path is here, inline: it is the writers' hot path.
#ifndef KIV_OUTPUT_H
#define KIV_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "diagnostics.h"

extern FILE *ofd;  // the output stream; null once a write to it has failed

// Output is gathered here and handed to ofd in large blocks.
constexpr size_t OUTPUT_BUFFER = 1 << 16;
extern char out_buf[OUTPUT_BUFFER];
extern size_t out_len;

// Hands the buffer to ofd and empties it.
void flush_output();
// Hands text to ofd as it stands; the buffer must be empty.
void write_output(const char *text, size_t len);

// The end is computed once for the test and the new length; it cannot wrap, since
// len is the size of a text in memory.
inline void out_bytes(const char *text, size_t len) {
  size_t end = out_len + len;
  if (end > OUTPUT_BUFFER) {
    flush_output();
    if (len > OUTPUT_BUFFER) {
      write_output(text, len);
      return;
    }
    end = len;
  }
  copy_bytes(out_buf + out_len, text, len);
  out_len = end;
}

inline void out_char(char c) {
  if (out_len == OUTPUT_BUFFER) flush_output();
  out_buf[out_len++] = c;
}

inline void out_str(const char *text) {
  out_bytes(text, strlen(text));
}

// v in decimal, with a '-' when it is negative.
void out_long(long long v);

// Where the sink's fatal ends point: the position of the dialect that runs, asked for
// when the end comes. Until it is set they point nowhere.
void set_output_position(SourcePos (*where)());

// Opens ofd: the standard output when path is null, else the file path names (a
// regular file, or one yet to be made, through a temporary file beside it). A fatal
// end when it cannot be opened. From here on a fatal end first hands on what the
// buffer holds, unless a temporary file is being written, which goes instead.
void open_output(const char *path);

// Ends the output: every byte must have reached it, or the end is fatal. A temporary
// file replaces its target when the run succeeded and is removed when it did not.
void close_output(bool succeeded);

#endif
