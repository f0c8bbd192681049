// The script parser: get_token reads a text token by token, each token a
// position in the caller's text, and keeps nothing beyond the Parser record.
// Every scan steps forward over at least one character or ends a command.

#include "brelk_private.h"

#include <cstring>

namespace brelk::internal {

// ---------------------------------------------------------------------------
// Script parser

static bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static bool is_command_end(char c) {
  return c == '\n' || c == ';';
}

// Only ASCII letters, digits and '_'; bytes from 0x80 up never match.
static bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static void advance(Parser *p) {
  ++p->cursor;
  --p->remaining;
}

// A backslash protects the next character, unless it is the last of the text.
static bool at_escape(const Parser *p) {
  return p->remaining >= 2 && peek(p) == '\\';
}

// '{' and '"' open a literal or a quoted string only where a word may start.
static bool at_new_word(const Parser *p) {
  return p->tokenType == TOKEN_SEP || p->tokenType == TOKEN_EOL || p->tokenType == TOKEN_LITERAL;
}

static void end_token_before_cursor(Parser *p, int32_t type) {
  p->tokenEnd = p->cursor - 1;
  p->tokenType = type;
}

// The count is 32-bit; a longer text is read up to the largest count.
int32_t parser_count(size_t length) {
  return length < INT32_MAX ? static_cast<int32_t>(length) : INT32_MAX - 1;
}

// Prepares a parser over the first count characters of text, which need not
// end there; the evaluator reads the text of a [...] in place this way.
void init_parser_over(Parser *parser, const char *text, int32_t count) {
  parser->text = text;
  parser->cursor = text;
  parser->remaining = count;
  parser->tokenStart = nullptr;
  parser->tokenEnd = nullptr;
  parser->tokenType = TOKEN_EOL;
  parser->inQuotes = 0;
}

void init_parser(Parser *parser, const char *text) {
  init_parser_over(parser, text, parser_count(strlen(text)));
}

static int parse_sep(Parser *p) {
  p->tokenStart = p->cursor;
  while (!at_end(p) && is_blank(peek(p))) advance(p);
  end_token_before_cursor(p, TOKEN_SEP);
  return 0;
}

static int parse_eol(Parser *p) {
  p->tokenStart = p->cursor;
  while (!at_end(p) && (is_blank(peek(p)) || peek(p) == ';')) advance(p);
  end_token_before_cursor(p, TOKEN_EOL);
  return 0;
}

// The newline stays, to be read as the end of the command.
static int parse_comment(Parser *p) {
  while (!at_end(p) && peek(p) != '\n') advance(p);
  return 0;
}

static int parse_var(Parser *p) {
  advance(p);
  p->tokenStart = p->cursor;
  while (!at_end(p) && is_name_char(peek(p))) advance(p);
  if (p->cursor != p->tokenStart) {
    end_token_before_cursor(p, TOKEN_VAR);
  } else {
    // A '$' without a name stands for itself.
    p->tokenStart = p->cursor - 1;
    p->tokenEnd = p->tokenStart;
    p->tokenType = TOKEN_LITERAL;
  }
  return 0;
}

static int parse_brace(Parser *p) {
  int depth = 1;
  advance(p);
  p->tokenStart = p->cursor;
  for (;;) {
    if (at_escape(p)) {
      advance(p);
    } else if (at_end(p) || peek(p) == '}') {
      --depth;
      if (depth == 0 || at_end(p)) {
        end_token_before_cursor(p, TOKEN_LITERAL);
        if (!at_end(p)) advance(p);
        return 0;
      }
    } else if (peek(p) == '{') {
      ++depth;
    }
    advance(p);
  }
}

// Brackets nest, but not inside braces; quotes are not recognised here.
static int parse_command(Parser *p) {
  int brackets = 1;
  int braces = 0;
  advance(p);
  p->tokenStart = p->cursor;
  while (!at_end(p)) {
    char c = peek(p);
    if (c == '[' && braces == 0) {
      ++brackets;
    } else if (c == ']' && braces == 0) {
      if (--brackets == 0) break;
    } else if (c == '\\') {
      if (at_escape(p)) advance(p);
    } else if (c == '{') {
      ++braces;
    } else if (c == '}' && braces > 0) {
      --braces;
    }
    advance(p);
  }
  end_token_before_cursor(p, TOKEN_COMMAND);
  if (!at_end(p) && peek(p) == ']') advance(p);
  return 0;
}

static int parse_string(Parser *p) {
  if (at_new_word(p)) {
    if (peek(p) == '{') return parse_brace(p);
    if (peek(p) == '"') {
      p->inQuotes = 1;
      advance(p);
    }
  }
  p->tokenStart = p->cursor;
  while (!at_end(p)) {
    char c = peek(p);
    if ((is_blank(c) || c == ';') && !p->inQuotes) {
      end_token_before_cursor(p, TOKEN_STRING);
      return 0;
    }
    if (c == '"' && p->inQuotes) {
      end_token_before_cursor(p, TOKEN_STRING);
      advance(p);
      p->inQuotes = 0;
      return 0;
    }
    if (c == '$' || c == '[') {
      end_token_before_cursor(p, TOKEN_STRING);
      return 0;
    }
    if (at_escape(p)) advance(p);
    advance(p);
  }
  end_token_before_cursor(p, TOKEN_STRING);
  return 0;
}

int get_token(Parser *parser) {
  for (;;) {
    if (at_end(parser)) {
      // The last command is always closed before the end of the text is reported.
      bool closed = parser->tokenType == TOKEN_EOL || parser->tokenType == TOKEN_END;
      parser->tokenType = closed ? TOKEN_END : TOKEN_EOL;
      return 0;
    }
    char c = peek(parser);
    if (c == ' ' || c == '\t' || c == '\r') {
      return parser->inQuotes ? parse_string(parser) : parse_sep(parser);
    }
    if (is_command_end(c)) {
      return parser->inQuotes ? parse_string(parser) : parse_eol(parser);
    }
    if (c == '[') return parse_command(parser);
    if (c == '$') return parse_var(parser);
    if (c == '#' && parser->tokenType == TOKEN_EOL) {
      // A comment only at the start of a command; afterwards look again.
      parse_comment(parser);
      continue;
    }
    return parse_string(parser);
  }
}

}  // namespace brelk::internal
