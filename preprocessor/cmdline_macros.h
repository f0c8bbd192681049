// Macros from the command line (-D and -U) for the described dialects, and the one
// reader of a macro's parameter list, which #define uses as well.
#ifndef KIV_CMDLINE_MACROS_H
#define KIV_CMDLINE_MACROS_H

#include <cstddef>
#include <string>

// The next token of a parameter list, for read_params: TK_WORD with its text in *word
// (*len bytes, valid until the next call), TK_ELLIPSIS, ',', ')', or any other code,
// which spoils the list. state is the caller's.
using param_token_reader = int (*)(void *state, const char **word, size_t *len);

// The parameter list after its '(', up to and including the ')': names each followed
// by a comma go to text, as the macro's stored text begins; the last name may carry an
// ellipsis. On a bad list returns false with the token that spoilt it in `bad`.
bool read_params(param_token_reader next, void *state, std::string &text, int &arg_count,
                 int &variadic, int &bad);

// -D NAME, NAME=VALUE or NAME(LIST)=VALUE, defined as the #define line with NAME and
// VALUE (1 when there is no '=') would define it. Splits text in place.
void define_macro(char *text);
// -U NAME.
void undefine_macro(const char *name);

#endif
