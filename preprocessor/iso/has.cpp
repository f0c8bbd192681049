// The __has_ operators: the operand of __has_include and the answers of
// __has_attribute, __has_c_attribute, __has_builtin and __has_feature, from tables of
// the values gcc 12 gives on x86-64 Linux.
#include "internal.h"

namespace iso {

// Reads the operand of __has_include: a string or <...> (perhaps from macros).
bool read_header_name(bool expand, std::string &name, bool &angled) {
  Tok t;
  // The flag is up only while the operand's first token is read, padding included, and is lowered
  // straight after. The tokens gathered one by one in the '<' branch below are therefore read with
  // it down.
  angled_ok = true;
  t = expand ? next_expanded() : next_raw();
  while (t.kind == K_PAD) t = next_expanded();
  angled_ok = false;
  // A string token that starts with anything but a quote, such as an encoding prefix, fails this
  // test and ends in the push back at the bottom.
  if (t.kind == K_STRING && t.text[0] == '"') {
    // Takes off the two delimiters: "a.h" with its quotes has length 5, so 3 characters are kept
    // from the second one on. Nothing is unescaped, so a backslash stays in the name. An empty ""
    // gives an empty name and still returns true, which do_include reports by itself.
    name.assign(t.text + 1, t.len - 2);
    angled = false;
    return true;
  }
  if (t.kind == K_HEADER) {
    name.assign(t.text + 1, t.len - 2);
    angled = true;
    return true;
  }
  if (is_punct(t, P_LESS)) {
    // A name made by macros: the spellings up to '>', with their blanks.
    name.clear();
    // Each token's spelling is appended until '>'. With < sys/types.h > the blank before sys is
    // dropped because the name is still empty, and the one before '>' because the loop ends before
    // flags are looked at, leaving sys/types.h.
    for (;;) {
      Tok n = next_expanded();
      if (n.kind == K_PAD) continue;
      if (n.kind == K_EOL || n.kind == K_EOF) {
        // The end of the line goes back so that the caller still meets it: do_include skips to it,
        // and has_operator looks for its ')' next. The name may hold a partial spelling on this
        // return.
        push_back(n);
        iso_error("missing terminating > character");
        return false;
      }
      if (is_punct(n, P_GREATER)) break;
      // A run of white space is one flag on the token after it, so it adds a single blank: "a   b"
      // becomes "a b".
      if ((n.flags & F_WHITE) && !name.empty()) name += ' ';
      name.append(n.text, n.len);
      check_held(name.size());
    }
    angled = true;
    return true;
  }
  // The token that is no header name goes back for the caller. In __has_include() it is the ')',
  // which has_operator then takes as its closing one, so only the missing name is reported.
  push_back(t);
  return false;
}

// What __has_attribute, __has_c_attribute and __has_builtin answer: the values gcc 12
// gives on x86-64 Linux, for the attributes and builtins listed; 0 for every other name.
// Per attribute: __has_attribute(name), __has_c_attribute(name), and either of them
// with the scope gnu:: in front.
struct AttrAnswer {
  const char *name;
  // The columns differ for a reason: __has_c_attribute(packed) is 0 while
  // __has_c_attribute(gnu::packed) is 1, and nodiscard answers 202003 without a scope but 0 as
  // gnu::nodiscard.
  long plain, standard, gnu;
};
// Names are kept without surrounding underscores, because the lookup strips them before it
// compares; an entry written __packed__ would match neither packed nor __packed__. The search is
// linear, so the order of entries does not matter, but the first of two equal names would win.
constexpr AttrAnswer attr_answers[] = {
    {"NSObject", 1, 0, 1},
    {"access", 1, 0, 1},
    {"alias", 1, 0, 1},
    {"aligned", 1, 0, 1},
    {"alloc_align", 1, 0, 1},
    {"alloc_size", 1, 0, 1},
    {"always_inline", 1, 0, 1},
    {"artificial", 1, 0, 1},
    {"assume_aligned", 1, 0, 1},
    {"callee_pop_aggregate_return", 1, 0, 1},
    {"cdecl", 1, 0, 1},
    {"cf_check", 1, 0, 1},
    {"cleanup", 1, 0, 1},
    {"cold", 1, 0, 1},
    {"common", 1, 0, 1},
    {"const", 1, 0, 1},
    {"constructor", 1, 0, 1},
    {"copy", 1, 0, 1},
    {"deprecated", 201904, 201904, 1},
    {"designated_init", 1, 0, 1},
    {"destructor", 1, 0, 1},
    {"error", 1, 0, 1},
    {"externally_visible", 1, 0, 1},
    {"fallthrough", 201904, 201904, 1},
    {"fastcall", 1, 0, 1},
    {"fentry_name", 1, 0, 1},
    {"fentry_section", 1, 0, 1},
    {"flatten", 1, 0, 1},
    {"force_align_arg_pointer", 1, 0, 1},
    {"format", 1, 0, 1},
    {"format_arg", 1, 0, 1},
    {"function_return", 1, 0, 1},
    {"gcc_struct", 1, 0, 1},
    {"gnu_inline", 1, 0, 1},
    {"hot", 1, 0, 1},
    {"ifunc", 1, 0, 1},
    {"indirect_branch", 1, 0, 1},
    {"indirect_return", 1, 0, 1},
    {"interrupt", 1, 0, 1},
    {"leaf", 1, 0, 1},
    {"malloc", 1, 0, 1},
    {"may_alias", 1, 0, 1},
    {"maybe_unused", 201904, 201904, 0},
    {"mode", 1, 0, 1},
    {"ms_abi", 1, 0, 1},
    {"ms_hook_prologue", 1, 0, 1},
    {"ms_struct", 1, 0, 1},
    {"naked", 1, 0, 1},
    {"no_address_safety_analysis", 1, 0, 1},
    {"no_caller_saved_registers", 1, 0, 1},
    {"no_icf", 1, 0, 1},
    {"no_instrument_function", 1, 0, 1},
    {"no_profile_instrument_function", 1, 0, 1},
    {"no_reorder", 1, 0, 1},
    {"no_sanitize", 1, 0, 1},
    {"no_sanitize_address", 1, 0, 1},
    {"no_sanitize_coverage", 1, 0, 1},
    {"no_sanitize_thread", 1, 0, 1},
    {"no_sanitize_undefined", 1, 0, 1},
    {"no_split_stack", 1, 0, 1},
    {"no_stack_limit", 1, 0, 1},
    {"no_stack_protector", 1, 0, 1},
    {"nocf_check", 1, 0, 1},
    {"noclone", 1, 0, 1},
    {"nocommon", 1, 0, 1},
    {"nodirect_extern_access", 1, 0, 1},
    {"nodiscard", 202003, 202003, 0},
    {"noinit", 1, 0, 1},
    {"noinline", 1, 0, 1},
    {"noipa", 1, 0, 1},
    {"nonnull", 1, 0, 1},
    {"nonstring", 1, 0, 1},
    {"noplt", 1, 0, 1},
    {"noreturn", 1, 0, 1},
    {"nothrow", 1, 0, 1},
    {"objc_nullability", 1, 0, 1},
    {"objc_root_class", 1, 0, 1},
    {"optimize", 1, 0, 1},
    {"packed", 1, 0, 1},
    {"patchable_function_entry", 1, 0, 1},
    {"persistent", 1, 0, 1},
    {"pure", 1, 0, 1},
    {"regparm", 1, 0, 1},
    {"retain", 1, 0, 1},
    {"returns_nonnull", 1, 0, 1},
    {"returns_twice", 1, 0, 1},
    {"scalar_storage_order", 1, 0, 1},
    {"section", 1, 0, 1},
    {"sentinel", 1, 0, 1},
    {"signed_bool_precision", 1, 0, 1},
    {"simd", 1, 0, 1},
    {"sseregparm", 1, 0, 1},
    {"stack_protect", 1, 0, 1},
    {"stdcall", 1, 0, 1},
    {"symver", 1, 0, 1},
    {"sysv_abi", 1, 0, 1},
    {"tainted_args", 1, 0, 1},
    {"target", 1, 0, 1},
    {"target_clones", 1, 0, 1},
    {"thiscall", 1, 0, 1},
    {"tls_model", 1, 0, 1},
    {"transaction_callable", 1, 0, 1},
    {"transaction_may_cancel_outer", 1, 0, 1},
    {"transaction_pure", 1, 0, 1},
    {"transaction_safe", 1, 0, 1},
    {"transaction_safe_dynamic", 1, 0, 1},
    {"transaction_unsafe", 1, 0, 1},
    {"transaction_wrap", 1, 0, 1},
    {"transparent_union", 1, 0, 1},
    {"unavailable", 1, 0, 1},
    {"uninitialized", 1, 0, 1},
    {"unused", 1, 0, 1},
    {"used", 1, 0, 1},
    {"vector_mask", 1, 0, 1},
    {"vector_size", 1, 0, 1},
    {"visibility", 1, 0, 1},
    {"volatile", 1, 0, 1},
    {"warn_if_not_aligned", 1, 0, 1},
    {"warn_unused", 1, 0, 1},
    {"warn_unused_result", 1, 0, 1},
    {"warning", 1, 0, 1},
    {"weak", 1, 0, 1},
    {"weakref", 1, 0, 1},
    {"zero_call_used_regs", 1, 0, 1},
};
// These names are compared whole, with no underscores taken off, so each must be listed exactly as
// it is written in source.
constexpr const char *builtin_answers[] = {
    "__atomic_add_fetch",
    "__atomic_always_lock_free",
    "__atomic_clear",
    "__atomic_compare_exchange_n",
    "__atomic_exchange",
    "__atomic_exchange_n",
    "__atomic_fetch_add",
    "__atomic_fetch_sub",
    "__atomic_is_lock_free",
    "__atomic_load",
    "__atomic_load_n",
    "__atomic_signal_fence",
    "__atomic_store",
    "__atomic_store_n",
    "__atomic_test_and_set",
    "__atomic_thread_fence",
    "__builtin_FILE",
    "__builtin_FUNCTION",
    "__builtin_LINE",
    "__builtin___clear_cache",
    "__builtin___memcpy_chk",
    "__builtin___memset_chk",
    "__builtin___snprintf_chk",
    "__builtin___sprintf_chk",
    "__builtin___strcpy_chk",
    "__builtin___vsnprintf_chk",
    "__builtin_abort",
    "__builtin_abs",
    "__builtin_add_overflow",
    "__builtin_add_overflow_p",
    "__builtin_alloca",
    "__builtin_alloca_with_align",
    "__builtin_apply",
    "__builtin_assume_aligned",
    "__builtin_bswap128",
    "__builtin_bswap16",
    "__builtin_bswap32",
    "__builtin_bswap64",
    "__builtin_calloc",
    "__builtin_choose_expr",
    "__builtin_classify_type",
    "__builtin_clear_padding",
    "__builtin_clrsb",
    "__builtin_clz",
    "__builtin_clzl",
    "__builtin_clzll",
    "__builtin_constant_p",
    "__builtin_convertvector",
    "__builtin_copysign",
    "__builtin_cpu_init",
    "__builtin_cpu_is",
    "__builtin_cpu_supports",
    "__builtin_ctz",
    "__builtin_ctzl",
    "__builtin_ctzll",
    "__builtin_dynamic_object_size",
    "__builtin_eh_return",
    "__builtin_exit",
    "__builtin_expect",
    "__builtin_expect_with_probability",
    "__builtin_extract_return_addr",
    "__builtin_fabs",
    "__builtin_fabsf",
    "__builtin_fabsl",
    "__builtin_ffs",
    "__builtin_ffsl",
    "__builtin_ffsll",
    "__builtin_fpclassify",
    "__builtin_frame_address",
    "__builtin_free",
    "__builtin_has_attribute",
    "__builtin_huge_val",
    "__builtin_huge_valf",
    "__builtin_huge_vall",
    "__builtin_ia32_pause",
    "__builtin_inf",
    "__builtin_inff",
    "__builtin_infl",
    "__builtin_isfinite",
    "__builtin_isgreater",
    "__builtin_isgreaterequal",
    "__builtin_isinf",
    "__builtin_isinf_sign",
    "__builtin_isless",
    "__builtin_islessequal",
    "__builtin_islessgreater",
    "__builtin_isnan",
    "__builtin_isnormal",
    "__builtin_isunordered",
    "__builtin_labs",
    "__builtin_longjmp",
    "__builtin_malloc",
    "__builtin_memcmp",
    "__builtin_memcpy",
    "__builtin_memmove",
    "__builtin_memset",
    "__builtin_mul_overflow",
    "__builtin_mul_overflow_p",
    "__builtin_nan",
    "__builtin_nanf",
    "__builtin_nanl",
    "__builtin_object_size",
    "__builtin_offsetof",
    "__builtin_parity",
    "__builtin_popcount",
    "__builtin_popcountl",
    "__builtin_popcountll",
    "__builtin_powi",
    "__builtin_prefetch",
    "__builtin_printf",
    "__builtin_realloc",
    "__builtin_return",
    "__builtin_return_address",
    "__builtin_sadd_overflow",
    "__builtin_setjmp",
    "__builtin_shuffle",
    "__builtin_shufflevector",
    "__builtin_signbit",
    "__builtin_smul_overflow",
    "__builtin_speculation_safe_value",
    "__builtin_sqrt",
    "__builtin_sqrtf",
    "__builtin_stack_restore",
    "__builtin_stack_save",
    "__builtin_strcmp",
    "__builtin_strcpy",
    "__builtin_strlen",
    "__builtin_sub_overflow",
    "__builtin_sub_overflow_p",
    "__builtin_trap",
    "__builtin_types_compatible_p",
    "__builtin_uadd_overflow",
    "__builtin_umul_overflow",
    "__builtin_unreachable",
    "__builtin_va_arg_pack",
    "__builtin_va_arg_pack_len",
    "__builtin_va_copy",
    "__builtin_va_end",
    "__builtin_va_start",
    "__sync_add_and_fetch",
    "__sync_bool_compare_and_swap",
    "__sync_fetch_and_add",
    "__sync_lock_release",
    "__sync_lock_test_and_set",
    "__sync_synchronize",
    "__sync_val_compare_and_swap",
};

// An attribute name without the underscores that may surround it (__packed__).
static std::string bare_attribute(std::string name) {
  // Both ends must carry the underscores and at least one character must remain: "____" is 4 long
  // and stays as it is. __packed__ is 10 long, so 6 characters from index 2 give packed. One layer
  // comes off per call, so ____packed____ becomes __packed__.
  if (name.size() > 4 && name.compare(0, 2, "__") == 0 &&
      name.compare(name.size() - 2, 2, "__") == 0)
    name = name.substr(2, name.size() - 4);
  return name;
}

// Splits off a scope, strips scope and name, then searches the table up to twice. c_syntax is true
// for __has_c_attribute and picks the standard column when there is no scope.
static long has_attribute(const std::string &spelled, bool c_syntax) {
  std::string name = spelled, scope;
  size_t colons = spelled.find("::");
  if (colons != std::string::npos) {
    // In "gnu::__packed__" the colons are at 3, so the scope is "gnu" and the name starts at 5.
    // The scope is stripped too, which lets __gnu__::packed answer like gnu::packed.
    scope = bare_attribute(spelled.substr(0, colons));
    name = spelled.substr(colons + 2);
    if (scope != "gnu") return 0;
  }
  name = bare_attribute(name);
  for (const AttrAnswer &a : attr_answers) {
    if (name != a.name) continue;
    // Other scopes have already returned 0, so one that is not empty here is gnu.
    if (!scope.empty()) return a.gnu;
    return c_syntax ? a.standard : a.plain;
  }
  // gcc's table of GNU attributes is searched with the underscores taken off once more.
  std::string inner = bare_attribute(name);
  // An unchanged name would only repeat the search above, and a plain __has_c_attribute stops here
  // because this second search is for GNU attributes. For __has_attribute(____packed____) the
  // first search tries __packed__ and fails, the second finds packed and answers 1.
  if (inner == name || (c_syntax && scope.empty())) return 0;
  // The gnu column is used even without a scope, so ____deprecated____ answers 1 and not 201904.
  for (const AttrAnswer &a : attr_answers)
    if (inner == a.name) return a.gnu;
  return 0;
}

// A scoped name always gives 0, since no entry contains "::".
static long has_builtin(const std::string &name) {
  for (const char *b : builtin_answers)
    if (name == b) return 1;
  return 0;
}

// Evaluates one of the __has_ operators whose name was just read; the answer as a token.
Tok has_operator(const Tok &op, Builtin b) {
  // The parenthesis is read without macro expansion, unlike the operand after it.
  Tok open = next_raw();
  while (open.kind == K_PAD) open = next_raw();
  std::string opname = spell(op);
  // Stays 0 on the error paths that find no usable operand, so the caller gets a number token
  // whatever happens.
  long value = 0;
  if (!is_punct(open, P_OPEN_PAREN)) {
    iso_error("missing '(' before \"" + opname + "\" operand");
    push_back(open);
  } else if (b == B_HAS_INCLUDE || b == B_HAS_INCLUDE_NEXT) {
    std::string name;
    bool angled;
    if (!read_header_name(true, name, angled)) {
      iso_error("operator \"" + opname + "\" requires a header-name");
    } else {
      std::string path;
      int dir_index, sysp;
      // Only whether the file was found matters; the path, directory and system flag are
      // discarded, and the file is not opened.
      value = find_include(name, angled, b == B_HAS_INCLUDE_NEXT, path, dir_index, sysp);
    }
    Tok close = next_expanded();
    while (close.kind == K_PAD) close = next_expanded();
    if (!is_punct(close, P_CLOSE_PAREN)) {
      iso_error("missing ')' after \"" + opname + "\" operand");
      // The stray token, possibly the end of the line, is left for the rest of the expression. The
      // value already found is kept.
      push_back(close);
    }
  } else {
    // An attribute or builtin name, perhaps with a scope (gnu::x).
    std::string name;
    Tok t = next_expanded();
    while (t.kind == K_PAD) t = next_expanded();
    if (t.kind != K_IDENT) {
      iso_error("macro \"" + opname + "\" requires an identifier");
      // In an empty operand the ')' belongs to the operator and is consumed; anything else goes
      // back.
      if (!is_punct(t, P_CLOSE_PAREN)) push_back(t);
    } else {
      name = spell(t);
      Tok n = next_expanded();
      while (n.kind == K_PAD) n = next_expanded();
      // A scope (gnu::packed) where :: is a token: the gnu modes and C23, as in gcc 12.
      bool scope_ok = !cur_std->trigraphs || cur_std->version >= 202000;
      // When a scope is not allowed, the colon stays in n: the first identifier is looked up
      // alone, and the colon is then reported as a missing ')' and pushed back.
      if (scope_ok && (is_punct(n, P_SCOPE) || is_punct(n, P_COLON))) {
        if (is_punct(n, P_COLON)) {
          Tok c2 = next_expanded();
          (void)c2;
        }
        Tok second = next_expanded();
        while (second.kind == K_PAD) second = next_expanded();
        // Joined without blanks, so that gnu :: packed reaches has_attribute as "gnu::packed", the
        // form it splits.
        name += "::" + spell(second);
        n = next_expanded();
        while (n.kind == K_PAD) n = next_expanded();
      }
      // The lookup comes before the check for ')', so its answer survives that error. An operator
      // that matches no branch keeps 0, with its operand read and checked in the same way.
      if (b == B_HAS_BUILTIN)
        value = has_builtin(name);
      else if (b == B_HAS_ATTRIBUTE || b == B_HAS_C_ATTRIBUTE)
        value = has_attribute(name, b == B_HAS_C_ATTRIBUTE);
      if (!is_punct(n, P_CLOSE_PAREN)) {
        iso_error("missing ')' after \"" + opname + "\"");
        push_back(n);
      }
    }
  }
  Tok r = text_token(K_NUMBER, std::to_string(value), op);
  // Keeps just the operator's white space mark, so the number is set off from the token before it
  // as the operator was; its other flags are dropped.
  r.flags = op.flags & F_WHITE;
  return r;
}

// The number 1 or 0 that stands for what defined answers, at the operator's place.
Tok answer_token(bool yes, const Tok &at) {
  // Zeroed first, so the token has no flags, not even the white space mark that has_operator
  // carries over.
  Tok t{};
  t.kind = K_NUMBER;
  // The text points at a string literal, which lives as long as the program, so the token needs no
  // storage of its own.
  t.text = yes ? "1" : "0";
  t.len = 1;
  t.line = at.line;
  t.col = at.col;
  return t;
}

}  // namespace iso
