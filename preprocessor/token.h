// Token codes of the C tokenizer and the two fixed lookup tables that map text to
// codes: operators (token1.cpp) and keywords (token2.cpp).
#ifndef KIV_TOKEN_H
#define KIV_TOKEN_H

// -1 is the end of input and 0..255 a single character; the named codes follow.
enum : int {
  // Token classes: the text of the token is in curword.
  TK_WSPACE = 0x100,
  TK_WORD,
  TK_NUM,
  TK_FLT,
  TK_QUOT,
  TK_STR,
  TK_FILE,
  TK_LINE,
  TK_COPY,

  // Operators of two or three characters, in the byte order of their text.
  TK_NE_OP = 0x200,
  TK_MOD_ASSIGN,
  TK_AND_OP,
  TK_AND_ASSIGN,
  TK_MUL_ASSIGN,
  TK_INC_OP,
  TK_ADD_ASSIGN,
  TK_DEC_OP,
  TK_SUB_ASSIGN,
  TK_PTR_OP,
  TK_ELLIPSIS,
  TK_DIV_ASSIGN,
  TK_LEFT_OP,
  TK_LEFT_ASSIGN,
  TK_LE_OP,
  TK_EQ_OP,
  TK_GE_OP,
  TK_RIGHT_OP,
  TK_RIGHT_ASSIGN,
  TK_XOR_ASSIGN,
  TK_OR_ASSIGN,
  TK_OR_OP,

  // The keywords of C, in alphabetical order.
  TK_AUTO = 0x300,
  TK_BREAK,
  TK_CASE,
  TK_CHAR,
  TK_CONST,
  TK_CONTINUE,
  TK_DEFAULT,
  TK_DO,
  TK_DOUBLE,
  TK_ELSE,
  TK_ENUM,
  TK_EXTERN,
  TK_FLOAT,
  TK_FOR,
  TK_GOTO,
  TK_IF,
  TK_INT,
  TK_LONG,
  TK_REGISTER,
  TK_RETURN,
  TK_SHORT,
  TK_SIGNED,
  TK_SIZEOF,
  TK_STATIC,
  TK_STRUCT,
  TK_SWITCH,
  TK_TYPEDEF,
  TK_UNION,
  TK_UNSIGNED,
  TK_VOID,
  TK_VOLATILE,
  TK_WHILE,
};

// One entry of a lookup table: the word and its token code. Empty slots have "".
struct token_trans {
  const char *name;
  int token;
};

// Exact lookups of the first len bytes of str (which need not be terminated):
// the entry whose word is exactly that text, or nullptr.
const token_trans *is_ctok(const char *str, unsigned len);
const token_trans *is_ckey(const char *str, unsigned len);

#endif
