// A way in to the pieces of the ISO dialect one at a time, for the unit tests only: the
// lexer on a text, the #if evaluator on a line, the avoid-paste rule on two tokens. Each
// call sets up what the dialect needs (a standard, the symbols it looks for, a source
// read from the text) and writes nothing: what the dialect would write to standard error
// is given back.
//
// The dialect's state is the process's: a call leaves no macro defined, but a name keeps
// its symbol, so a name with extended characters has the form the standard of the first
// call that met it gives it.
#ifndef KIV_ISO_TESTING_H
#define KIV_ISO_TESTING_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iso::testing {

struct LexedToken {
  std::string kind;  // ident, number, char, string, punct, other
  std::string text;  // the spelling
  std::string name;  // an identifier's name when it is not its spelling, else empty
  bool white;        // white space (or a comment) before it
  bool first;        // first token of its line
  int line;
};

struct Lexed {
  bool ok;  // the standard is one the dialect knows
  std::vector<LexedToken> tokens;
  std::string diagnostics;  // as written to standard error
};

// The tokens of `text`, read as a source file in.c under -std=`standard` (c99, gnu17 ...).
Lexed lex(const std::string &standard, const std::string &text);

// The tokens in one line: each `kind:text`, `kind:text=name` for a name spelled other
// than its name, a `~` before one that has white space before it, and a newline before
// one that begins a line after the first.
std::string show(const std::vector<LexedToken> &tokens);

struct IfResult {
  bool ok;  // the standard is known and the line was read without an error
  uint64_t value;
  bool is_unsigned;
  std::string diagnostics;  // as written to standard error
};

// Evaluates `#if expr`, the first line of a file in.c, under -std=`standard`, after the
// directives among the lines `before` (#define, #undef ...) have run as those of a file
// before it. __has_include searches the system's directories.
IfResult eval_if(const std::string &standard, const std::string &expr,
                 const std::vector<std::string> &before = {});

// Whether the writer puts a blank between the tokens spelled `a` and `b` where only an
// expansion's edge lies between them, so that they do not read back as other tokens;
// nothing when `a` or `b` is not one token under -std=`standard` (or the standard is
// unknown).
std::optional<bool> needs_blank(const std::string &standard, const std::string &a,
                                const std::string &b);

}  // namespace iso::testing

#endif
