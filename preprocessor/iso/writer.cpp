// The writer: gcc's state of the output.
//
// The writer keeps gcc's output state: line markers (# N "file" flags), blank lines
// for short gaps, the column of the first token of a line, and "padding" tokens that
// macro expansion leaves at its edges, from which it decides where a blank is needed
// so that two tokens never paste by accident.
// The token dump of -d is written here too.
#include <climits>

#include "internal.h"
#include "../token.h"

namespace iso {

static void out_string(const std::string &s) {
  out_bytes(s.data(), s.size());
}

// A file name as gcc writes it between quotes in a marker.
static void out_quoted_name(const char *s) {
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '\\' || c == '"') {
      out_char('\\');
      out_char(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      // Three octal digits.
      out_char('\\');
      out_char(static_cast<char>('0' + (c >> 6)));
      out_char(static_cast<char>('0' + ((c >> 3) & 7)));
      out_char(static_cast<char>('0' + (c & 7)));
    } else {
      out_char(static_cast<char>(c));
    }
  }
}

Printer pr;

// -T: one blank between tokens, indentation by brace depth.
static int brace_depth;

void print_line(int line, const char *file, int sysp, const char *flags) {
  if (pr.printed) out_char('\n');
  pr.printed = false;
  if (p_flag) return;
  pr.src_line = line;
  pr.src_file = file;
  out_str("# ");
  out_long(static_cast<uint32_t>(line));
  out_str(" \"");
  out_quoted_name(file);
  out_char('"');
  out_str(flags);
  if (sysp == 2)
    out_str(" 3 4");
  else if (sysp == 1)
    out_str(" 3");
  out_char('\n');
}

// The working directory, named after the first marker for the debugging information
// of what is compiled from the output: the marker of line 1 of "DIR//", which changes
// nothing of the writer's own position.
void print_dir_line(const char *dir) {
  out_str("# 1 \"");
  out_quoted_name(dir);
  out_str("//\"\n");
}

// Whether two file names are the same. Names are kept once each (file_name), so that
// the same text is mostly the same pointer.
bool same_file_name(const char *a, const char *b) {
#if KIV_FAST_PATHS
  if (a == b) return true;
#endif
  return strcmp(a, b) == 0;
}

// Brings the output to line `line` of `file`: blank lines for a short gap, else a marker.
bool maybe_print_line(int line, const char *file, int sysp) {
  if (pr.printed) {
    out_char('\n');
    pr.src_line = line_after(pr.src_line, 1);
    pr.printed = false;
  }
  // In gcc's unsigned arithmetic, where the end of the gap wraps too.
  uint32_t to = static_cast<uint32_t>(line), at = static_cast<uint32_t>(pr.src_line);
  if (!p_flag && !debug_mode && to >= at && to < at + 8 && same_file_name(file, pr.src_file)) {
    for (; to > at; ++at) out_char('\n');
    pr.src_line = line;
    return false;
  }
  print_line(line, file, sysp, "");
  return !p_flag;
}

// The first token of a source line: ends the output line and indents to its column.
bool do_line_change(const Tok &t, int sysp) {
  if (debug_mode) {
    // The dump has a marker for every change of line and no filler.
    if (!p_flag && (t.line != pr.src_line || !same_file_name(src->name, pr.src_file)))
      print_line(t.line, src->name, sysp, "");
    pr.prev.valid = false;
    return false;
  }
  bool marker = maybe_print_line(t.line, src->name, sysp);
  pr.prev.valid = false;
  pr.source = 0;
  pr.printed = true;
  if (!all_tokens) {
    for (int i = 0; i < brace_depth && i < 10; ++i) out_char('\t');
    return marker;
  }
  if (!debug_mode)
    for (int spaces = t.col - 2; spaces > 0; --spaces) out_char(' ');
  return marker;
}

// The code the token dump shows for a token.
static int dump_code(const Tok &t) {
  switch (t.kind) {
    case K_IDENT: {
      const token_trans *k = is_ckey(t.text, t.len);
      return k ? k->token : TK_WORD;
    }
    case K_NUMBER: {
      bool hex = t.len > 1 && t.text[0] == '0' && (t.text[1] == 'x' || t.text[1] == 'X');
      for (uint32_t i = 0; i < t.len; ++i) {
        char c = t.text[i];
        if (c == '.' || (!hex && (c == 'e' || c == 'E')) || (hex && (c == 'p' || c == 'P')))
          return TK_FLT;
      }
      return TK_NUM;
    }
    case K_CHAR:
      return TK_QUOT;
    case K_STRING:
      return TK_STR;
    case K_PUNCT: {
      if (t.len == 1) return static_cast<unsigned char>(t.text[0]);
      const token_trans *op = is_ctok(t.text, t.len);
      return op ? op->token : -2;
    }
    default:
      return t.len == 1 ? static_cast<unsigned char>(t.text[0]) : -2;
  }
}

static void dump_token(const Tok &t) {
  const char *name = (t.kind == K_CHAR || t.kind == K_STRING) && debug_mode == 1
                         ? "Quoted string"
                         : token_txn(dump_code(t));
  out_str(name);
  for (size_t n = strlen(name); n < 16; ++n) out_char(' ');
  out_char(':');
  if ((t.kind == K_CHAR || t.kind == K_STRING) && debug_mode == 1) {
    // A literal whole and as it is spelled, as the described dialects show one.
    out_char(' ');
    out_bytes(t.text, t.len);
    out_char('\n');
    return;
  }
  out_str(" '");
  for (uint32_t i = 0; i < t.len; ++i) {
    unsigned char c = static_cast<unsigned char>(t.text[i]);
    static constexpr char controls[] = "\n\t\v\b\r\f\a";
    static constexpr char letters[] = "ntvbrfa";
    if (isprint(c) && c != '\'' && c != '\\') {
      out_char(static_cast<char>(c));
    } else if (const char *p = c ? strchr(controls, c) : nullptr) {
      out_char('\\');
      out_char(letters[p - controls]);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out_str(hex);
    }
  }
  out_str("'\n");
}

// Whether a raw string has run over lines, so that the writer looks for its newlines.
bool tokens_over_lines;

// A raw string that runs over lines leaves the output on its last line.
[[gnu::noinline]] static void count_raw_lines(const Tok &t) {
  for (const char *p = t.text, *end = p + t.len;
       (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))); ++p)
    if (pr.src_line < INT_MAX) ++pr.src_line;
}

// A change between system and user code since the last token gets a line marker, as
// gcc writes one; tokens of no file (of builtins and predefined macros) make none.
static void mark_system_change(const Tok &t) {
  bool sys = (t.flags & F_SYS) ? t.sub != 0 : src->sysp != 0;
  if (pr.prev_was_system == sys) return;
  bool from_builtin =
      ((t.flags & F_BUILTIN) && t.kind != K_IDENT) || (!(t.flags & F_SYS) && t.sub == SUB_BUILT_IN);
  if (from_builtin) return;
  do_line_change(t, (t.flags & F_SYS) ? t.sub : src->sysp);
  pr.prev_was_system = sys;
}

// A token of the output stream, paddings included.
void write_token(const Tok &t) {
  if (t.kind == K_PAD) {
    pr.avoid_paste = true;
    if (pr.source == 0 || (pr.source != 2 && t.sub == 0)) pr.source = t.sub;
    return;
  }
  if (debug_mode) {
    pr.avoid_paste = false;
    pr.source = 0;
    dump_token(t);
    return;
  }
  if (!all_tokens) {
    if (is_punct(t, P_CLOSE_BRACE)) --brace_depth;
    if (pr.prev.valid) out_char(' ');
    if (is_punct(t, P_OPEN_BRACE)) ++brace_depth;
  } else if (pr.avoid_paste) {
    int source = pr.source;
    if (source == 0) source = (t.flags & F_WHITE) ? 2 : 1;
    if (!p_flag && t.line != pr.src_line) {
      // After a call that spanned lines: back to the line the token stands on.
      pr.line_marker_emitted = do_line_change(t, (t.flags & F_SYS) ? t.sub : src->sysp);
      out_char(' ');
      pr.printed = true;
    } else if (source == 2 || (pr.prev.valid && would_paste(pr.prev, t)) ||
               (!pr.prev.valid && is_punct(t, P_HASH))) {
      out_char(' ');
    }
  } else if (t.flags & F_WHITE) {
    if (!p_flag && t.line != pr.src_line) {
      pr.line_marker_emitted = do_line_change(t, (t.flags & F_SYS) ? t.sub : src->sysp);
      out_char(' ');
      pr.printed = true;
    } else {
      out_char(' ');
    }
  }
  pr.avoid_paste = false;
  pr.source = 0;
  pr.prev = paste_side(t);
  if (!p_flag && all_tokens && !pr.line_marker_emitted) mark_system_change(t);
  const char *text = t.text;
  uint32_t len = t.len;
  if ((t.flags & F_SPELLED) && t.kind == K_IDENT) {
    text = t.sym->name;
    len = t.sym->len;
  }
  out_bytes(text, len);
  if (tokens_over_lines && (t.kind == K_STRING || t.kind == K_OTHER)) count_raw_lines(t);
  pr.line_marker_emitted = false;
  pr.printed = true;
}

void line_change(const Tok &t) {
  do_line_change(t, src->sysp);
}

// A #pragma or #ident line passed on; text is what follows the '#'.
void write_directive_line(int line, const std::string &text) {
  maybe_print_line(line, src->name, src->sysp);
  out_char('#');
  out_string(text);
  out_char('\n');
  pr.printed = false;
  pr.src_line = line_after(pr.src_line, 1);
}

void file_change_enter(int include_line, const char *parent_name, int parent_sysp) {
  if (p_flag) return;
  maybe_print_line(include_line, parent_name, parent_sysp);
  print_line(1, src->name, src->sysp, " 1");
}

}  // namespace iso
