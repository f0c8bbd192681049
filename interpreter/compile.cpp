// The compiler and the script cache: a text becomes a Script, compiled one
// command at a time as far as the evaluation reaches (see the top of
// brelk.cpp), kept with whatever holds its text or, in the cache, found again
// by its content.

#include "brelk_private.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brelk::internal {

// A constant word of one part this long or longer stays in its script's text
// rather than being copied into its command (see Word).
constexpr size_t TEXT_WORD_MIN = 256;

// ---------------------------------------------------------------------------
// Compiling a text

static bool is_substituting(int32_t type) {
  return type == TOKEN_VAR || type == TOKEN_COMMAND;
}

Script *new_script(const char *text, size_t length) {
  Script *script = static_cast<Script *>(allocate(sizeof *script));
  *script = Script{};
  script->text = text;
  script->length = length;
  init_parser_over(&script->parser, text, parser_count(length));
  script->lineCursor = text;
  script->line = 1;
  return script;
}

static void release_memo(BracketMemo *memo) {
  if (memo == nullptr || --memo->users != 0) return;
  free_items(&memo->slots);
  free(memo);
}

void free_command(CompiledCommand *cmd) {
  for (size_t w = 0; w < cmd->wordCount; ++w) {
    const Word &word = cmd->words[w];
    if (word.compiled != nullptr) free_script(word.compiled);
    for (size_t i = 0; i < word.partCount; ++i) {
      if (word.parts[i].script != nullptr) free_script(word.parts[i].script);
    }
  }
  free(cmd);
}

void free_script(Script *script) {
  for (size_t c = 0; c < script->commands.count; ++c) free_command(script->commands.items[c]);
  free_items(&script->commands);
  release_memo(script->memo);
  if (script->ownsText) free(const_cast<char *>(script->text));
  free(script);
}

// A script compiled from a piece of another's text: a [...] part, or a word.
Script *new_inner_script(const Script *outer, const char *text, size_t length, const char *origin) {
  Script *script = new_script(text, length);
  script->origin = origin;
  if (text == origin && outer->memo != nullptr) {
    script->memo = outer->memo;
    ++script->memo->users;
  }
  return script;
}

// ---------------------------------------------------------------------------
// Ends of nested [...] texts

// Spans shorter than this are scanned again rather than remembered: that is
// cheap, and it keeps the memo small beside the text. It takes at most one
// entry per BRACKET_MEMO_TEXT_PER_ENTRY characters of text (an entry and its
// share of free slots take 24 bytes), and beyond that texts are scanned again.
constexpr uint32_t BRACKET_MEMO_MIN_SPAN = 64;
constexpr size_t BRACKET_MEMO_TEXT_PER_ENTRY = 32;

static BracketEnd *find_bracket_slot(const BracketMemo *memo, uint32_t open) {
  size_t mask = memo->slots.count - 1;
  size_t i = (open * uint64_t{0x9E3779B97F4A7C15u} >> 32) & mask;
  while (memo->slots.items[i].open != 0 && memo->slots.items[i].open != open + 1) {
    i = (i + 1) & mask;
  }
  return &memo->slots.items[i];
}

static void grow_bracket_memo(BracketMemo *memo) {
  Array<BracketEnd> old = memo->slots;
  size_t count = old.count != 0 ? old.count * 2 : 64;
  memo->slots = Array<BracketEnd>{};
  reserve_items(&memo->slots, count);
  memo->slots.count = count;
  memset(memo->slots.items, 0, count * sizeof(BracketEnd));
  for (size_t i = 0; i < old.count; ++i) {
    if (old.items[i].open != 0) *find_bracket_slot(memo, old.items[i].open - 1) = old.items[i];
  }
  free_items(&old);
}

static void remember_bracket(Script *script, uint32_t open, uint32_t close, bool closed) {
  if (close - open < BRACKET_MEMO_MIN_SPAN) return;
  BracketMemo *memo = script->memo;
  if (memo == nullptr) {
    memo = static_cast<BracketMemo *>(allocate(sizeof *memo));
    size_t room = script->length / BRACKET_MEMO_TEXT_PER_ENTRY;
    *memo = BracketMemo{script->text, Array<BracketEnd>{}, 0, room, 1};
    script->memo = memo;
  }
  if (memo->room == 0) return;
  if (2 * (memo->used + 1) > memo->slots.count) grow_bracket_memo(memo);
  BracketEnd *slot = find_bracket_slot(memo, open);
  if (slot->open == 0) {
    ++memo->used;
    --memo->room;
  }
  *slot = BracketEnd{open + 1, close, closed};
}

// Having scanned a [...] token (from just after its '[' with remaining
// characters), remembers where the [...] nested in it end: the scan of each
// of them, begun at its own '[', would step exactly as this one does until it
// closes. Nesting deeper than evaluations may go is not remembered.
static void remember_nested_brackets(Script *script, const char *start, int32_t remaining) {
  const char *base = script->memo != nullptr ? script->memo->text : script->text;
  Array<uint32_t> opens{};  // of the [...] open now, innermost last
  int brackets = 1;
  int braces = 0;
  const char *cursor = start;
  for (; remaining > 0; ++cursor, --remaining) {
    char c = *cursor;
    if (c == '[' && braces == 0) {
      if (++brackets <= MAX_EVAL_DEPTH) {
        *push_item(&opens) = static_cast<uint32_t>(cursor - base);
      }
    } else if (c == ']' && braces == 0) {
      if (brackets <= MAX_EVAL_DEPTH && opens.count != 0) {
        remember_bracket(script, opens.items[--opens.count], static_cast<uint32_t>(cursor - base),
                         true);
      }
      if (--brackets == 0) break;
    } else if (c == '\\') {
      if (remaining >= 2) {
        ++cursor;
        --remaining;
      }
    } else if (c == '{') {
      ++braces;
    } else if (c == '}' && braces > 0) {
      --braces;
    }
  }
  // What is still open ran to the end of the text.
  while (opens.count != 0) {
    remember_bracket(script, opens.items[--opens.count], static_cast<uint32_t>(cursor - base),
                     false);
  }
  free_items(&opens);
}

// The [...] token at the parser's '[', from the memo. Returns false when the
// memo does not know it.
static bool take_known_bracket(const BracketMemo *memo, Parser *p) {
  if (memo->slots.count == 0) return false;
  uint32_t open = static_cast<uint32_t>(p->cursor - memo->text);
  const BracketEnd *slot = find_bracket_slot(memo, open);
  if (slot->open == 0) return false;
  uint32_t limit = open + static_cast<uint32_t>(p->remaining);
  bool closes = slot->closed && slot->close < limit;
  // A scan that stopped at the end of a text says nothing about a longer one.
  if (!closes && !slot->closed && slot->close < limit) return false;
  uint32_t end = closes ? slot->close : limit;
  p->tokenStart = p->cursor + 1;
  p->tokenEnd = memo->text + end - 1;
  p->tokenType = TOKEN_COMMAND;
  uint32_t consumed = end - open + (closes ? 1 : 0);
  p->cursor += consumed;
  p->remaining -= static_cast<int32_t>(consumed);
  return true;
}

// get_token, but a [...] whose end is known is not scanned again, and the
// ends of those nested in one that is scanned are noted.
static void next_token(Script *script) {
  Parser *p = &script->parser;
  if (!FAST_PATHS) {
    get_token(p);
    return;
  }
  if (script->memo != nullptr && !at_end(p) && peek(p) == '[' &&
      take_known_bracket(script->memo, p)) {
    return;
  }
  int32_t before = p->remaining;
  get_token(p);
  if (p->tokenType != TOKEN_COMMAND) return;
  size_t length = static_cast<size_t>(p->cursor - p->tokenStart);
  bool full = script->memo != nullptr && script->memo->room == 0;
  if (!full && memchr(p->tokenStart, '[', length) != nullptr) {
    remember_nested_brackets(script, p->tokenStart, before - 1);
  }
}

// ---------------------------------------------------------------------------
// Compiling a text, command by command

// A word being gathered: its parts, in the command's list of parts.
struct WordDraft {
  size_t firstPart;
  size_t partCount;
};

static bool substitutes(const Part *parts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (is_substituting(parts[i].type)) return true;
  }
  return false;
}

// The form `CMD NAME "$NAME tail"` whose tail neither runs code nor reads NAME:
// if CMD turns out to be set, NAME's value can be extended where it lies.
static bool is_append_form(const CompiledCommand &cmd) {
  if (cmd.wordCount != 3 || cmd.hasTextWords) return false;
  const Word *words = cmd.words;
  if (words[0].constant == nullptr || words[1].constant == nullptr ||
      words[2].constant != nullptr) {
    return false;
  }
  const char *name = words[1].constant;
  const Part *parts = words[2].parts;
  if (parts[0].type != TOKEN_VAR || !name_equals(name, parts[0].text, parts[0].length)) {
    return false;
  }
  for (size_t i = 1; i < words[2].partCount; ++i) {
    if (parts[i].type == TOKEN_COMMAND) return false;
    if (parts[i].type == TOKEN_VAR && name_equals(name, parts[i].text, parts[i].length)) {
      return false;
    }
  }
  return true;
}

// A constant, a lone $name or a lone [...]: what an operand of the arithmetic
// can be read from without building the word.
static bool is_plain_operand(const Word &word) {
  return word.constant != nullptr || (word.partCount == 1 && (word.parts[0].type == TOKEN_VAR ||
                                                              word.parts[0].type == TOKEN_COMMAND));
}

static bool is_command_word(const Word &word) {
  return word.constant == nullptr && word.parts[0].type == TOKEN_COMMAND;
}

// The form `CMD A B` of the arithmetic, the words plain operands: if CMD turns
// out to be one of the arithmetic commands, it can be computed directly.
static bool has_operands_only(const CompiledCommand &cmd) {
  return cmd.wordCount == 3 && cmd.words[0].constant != nullptr && !cmd.words[0].inText &&
         is_plain_operand(cmd.words[1]) && is_plain_operand(cmd.words[2]);
}

// The form `CMD NAME VALUE`, VALUE a plain operand: if CMD turns out to be
// set, the value is stored without building the words (see set_directly).
static bool is_direct_set_form(const CompiledCommand &cmd) {
  return cmd.wordCount == 3 && !cmd.hasTextWords && cmd.words[0].constant != nullptr &&
         cmd.words[1].constant != nullptr && is_plain_operand(cmd.words[2]);
}

static bool has_constant_words(const CompiledCommand &cmd) {
  for (size_t w = 0; w < cmd.wordCount; ++w) {
    if (cmd.words[w].constant == nullptr) return false;
  }
  return true;
}

// Counts the lines up to position, which lies at or after where the last
// count ended; over a whole text this reads every character once.
static int32_t line_at(Script *script, const char *position) {
  const char *cursor = script->lineCursor;
  while (cursor < position) {
    const void *newline = memchr(cursor, '\n', static_cast<size_t>(position - cursor));
    if (newline == nullptr) break;
    ++script->line;
    cursor = static_cast<const char *>(newline) + 1;
  }
  script->lineCursor = position;
  return script->line;
}

// The first word names the command, which messages show: it is always copied.
static bool stays_in_text(size_t index, const Part *parts, size_t count) {
  return index != 0 && count == 1 && parts[0].length >= TEXT_WORD_MIN &&
         !is_substituting(parts[0].type);
}

// What a word that stays in the text reads as an integer: read from a copy,
// since the text goes on after the word.
static int64_t text_word_integer(const char *text, size_t length) {
  char *copy = copy_text(text, length);
  int64_t value = to_integer(copy);
  free(copy);
  return value;
}

// Makes the block of a command from its drafts: the command, its words, their
// parts, then the joined texts of the words that substitute nothing and do
// not stay in the script's text.
static CompiledCommand *make_command(const Array<WordDraft> &drafts, const Array<Part> &parts) {
  size_t constantBytes = 0;
  for (size_t w = 0; w < drafts.count; ++w) {
    const Part *first = parts.items + drafts.items[w].firstPart;
    size_t count = drafts.items[w].partCount;
    if (substitutes(first, count) || stays_in_text(w, first, count)) continue;
    for (size_t i = 0; i < count; ++i) constantBytes += first[i].length;
    ++constantBytes;
  }
  size_t size = sizeof(CompiledCommand) + drafts.count * sizeof(Word) + parts.count * sizeof(Part) +
                constantBytes;
  CompiledCommand *cmd = static_cast<CompiledCommand *>(allocate(size));
  Word *words = reinterpret_cast<Word *>(cmd + 1);
  Part *allParts = reinterpret_cast<Part *>(words + drafts.count);
  char *chars = reinterpret_cast<char *>(allParts + parts.count);
  if (parts.count != 0) memcpy(allParts, parts.items, parts.count * sizeof(Part));
  *cmd = CompiledCommand{words, drafts.count,     false,   false,   false,   false, false, false,
                         false, DirectForm::NONE, nullptr, nullptr, nullptr, 0};
  for (size_t w = 0; w < drafts.count; ++w) {
    Word *word = &words[w];
    *word = Word{allParts + drafts.items[w].firstPart,
                 drafts.items[w].partCount,
                 nullptr,
                 0,
                 false,
                 nullptr,
                 0,
                 {}};
    if (substitutes(word->parts, word->partCount)) continue;
    if (stays_in_text(w, word->parts, word->partCount)) {
      word->constant = word->parts[0].text;
      word->constantLength = word->parts[0].length;
      word->inText = true;
      word->constantNumber = text_word_integer(word->constant, word->constantLength);
      cmd->hasTextWords = true;
      continue;
    }
    // Joined once and for all.
    word->constant = chars;
    for (size_t i = 0; i < word->partCount; ++i) {
      memcpy(chars, word->parts[i].text, word->parts[i].length);
      chars += word->parts[i].length;
    }
    *chars++ = '\0';
    word->constantLength = static_cast<size_t>(chars - 1 - word->constant);
    word->constantNumber = to_integer(word->constant);
  }
  cmd->appendsToVar = is_append_form(*cmd);
  cmd->operandsOnly = has_operands_only(*cmd);
  cmd->flatOperands = cmd->operandsOnly && cmd->words[1].partCount <= 1 &&
                      cmd->words[2].partCount <= 1 && !is_command_word(cmd->words[1]) &&
                      !is_command_word(cmd->words[2]);
  cmd->setsDirectly = is_direct_set_form(*cmd);
  cmd->constantWords = has_constant_words(*cmd);
  cmd->returnsDirectly = cmd->wordCount == 2 && !cmd->hasTextWords &&
                         cmd->words[0].constant != nullptr && is_plain_operand(cmd->words[1]);
  return cmd;
}

static void charge_cache(brelkInterp *interp, Script *script, size_t bytes);

// Compiles the next command of the script's text and adds it to its commands;
// returns false at the end of the text. Tokens are grouped as reading them one
// by one does: a token after a separator or an end of command starts a word,
// any other joins the last one, and an end of command closes the command if it
// has words. Empty fragments add nothing to a word (but may start one).
bool compile_command(brelkInterp *interp, Script *script) {
  if (script->complete) return false;
  Parser *parser = &script->parser;
  Array<WordDraft> drafts{};
  Array<Part> parts{};
  const char *start = nullptr;
  const char *end = nullptr;
  for (;;) {
    int32_t previous = parser->tokenType;
    const char *scanStart = parser->cursor;
    next_token(script);
    int32_t type = parser->tokenType;
    if (type == TOKEN_END) {
      script->complete = true;
      break;
    }
    if (type == TOKEN_SEP) continue;
    if (type == TOKEN_EOL) {
      if (drafts.count != 0) break;
      continue;
    }
    if (previous == TOKEN_SEP || previous == TOKEN_EOL) {
      if (drafts.count == 0) start = scanStart;
      *push_item(&drafts) = WordDraft{parts.count, 0};
    }
    end = parser->cursor;
    ptrdiff_t length = parser->tokenEnd - parser->tokenStart + 1;
    if (length <= 0 && !is_substituting(type)) continue;
    *push_item(&parts) =
        Part{type, parser->tokenStart, length > 0 ? static_cast<size_t>(length) : 0, nullptr, {}};
    ++drafts.items[drafts.count - 1].partCount;
  }
  CompiledCommand *cmd = nullptr;
  if (drafts.count != 0) {
    cmd = make_command(drafts, parts);
    cmd->start = start;
    cmd->end = end;
    cmd->line = line_at(script, start);
    *push_item(&script->commands) = cmd;
    charge_cache(interp, script,
                 sizeof(CompiledCommand) + cmd->wordCount * sizeof(Word) +
                     parts.count * sizeof(Part) + static_cast<size_t>(end - start));
  }
  free_items(&drafts);
  free_items(&parts);
  return cmd != nullptr;
}

// ---------------------------------------------------------------------------
// Script cache

static bool script_matches(const Script *script, const char *text, size_t length, uint64_t hash) {
  return script->hash == hash && script->length == length &&
         memcmp(script->text, text, length) == 0;
}

// A script leaves the cache; if it is running, its last user frees it.
static void evict_script(brelkInterp *interp, Script *script) {
  interp->state->script_cache_bytes -= script->bytes;
  script->cached = false;
  if (script->users == 0) free_script(script);
}

// What a cached script holds counts against the cache's budget: its text and
// the commands compiled so far.
static void charge_cache(brelkInterp *interp, Script *script, size_t bytes) {
  if (!script->cached) return;
  script->bytes += bytes;
  interp->state->script_cache_bytes += bytes;
}

void empty_script_cache(brelkInterp *interp) {
  for (Script *&slot : interp->state->script_cache) {
    if (slot != nullptr) evict_script(interp, slot);
    slot = nullptr;
  }
}

// Finds or makes the compiled form of a text and marks it as in use. Texts
// too long for the cache are compiled for this evaluation only.
Script *acquire_hashed_script(brelkInterp *interp, const char *text, size_t length, uint64_t hash) {
  if (!FAST_PATHS || length > SCRIPT_CACHE_MAX_TEXT) {
    Script *script = new_script(text, length);
    script->users = 1;
    return script;
  }
  Script **slot = &interp->state->script_cache[hash % SCRIPT_CACHE_SLOTS];
  if (*slot != nullptr && script_matches(*slot, text, length, hash)) {
    ++(*slot)->users;
    return *slot;
  }
  if (*slot != nullptr) {
    evict_script(interp, *slot);
    *slot = nullptr;
  }
  if (interp->state->script_cache_bytes + length > SCRIPT_CACHE_BUDGET) empty_script_cache(interp);
  Script *script = new_script(copy_text(text, length), length);
  script->ownsText = true;
  script->hash = hash;
  script->users = 1;
  script->cached = true;
  charge_cache(interp, script, length);
  *slot = script;
  return script;
}

Script *acquire_script(brelkInterp *interp, const char *text) {
  size_t length = strlen(text);
  return acquire_hashed_script(interp, text, length, hash_text(text, length));
}

void release_script(Script *script) {
  if (--script->users == 0 && !script->cached) free_script(script);
}

}  // namespace brelk::internal
