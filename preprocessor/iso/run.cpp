// The run of the ISO dialect: the settings the driver gives it (the standard, the
// input, -d, -P, -T), the stack it runs on (a thread of its own when the process stack
// is too small for the deepest nesting), the predefined and command-line macros, the
// forced includes, the loop from input to writer, and the entry points of iso.h. The
// driver reaches the dialect only through iso.h, and this is the one place that reads
// the machine's settings (system.h).
#include "../iso.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "internal.h"
#include "../depfile.h"
#include "../system.h"

namespace iso {

constexpr StdName std_names[] = {
    {"c89", 0, true},
    {"c90", 0, true},
    {"iso9899:1990", 0, true},
    {"iso9899:199409", 199409, true},
    {"c99", 199901, true},
    {"c9x", 199901, true},
    {"iso9899:1999", 199901, true},
    {"iso9899:199x", 199901, true},
    {"c11", 201112, true},
    {"c1x", 201112, true},
    {"iso9899:2011", 201112, true},
    {"c17", 201710, true},
    {"c18", 201710, true},
    {"iso9899:2017", 201710, true},
    {"iso9899:2018", 201710, true},
    {"c2x", 202000, true},
    {"gnu89", 0, false},
    {"gnu90", 0, false},
    {"gnu99", 199901, false},
    {"gnu9x", 199901, false},
    {"gnu11", 201112, false},
    {"gnu1x", 201112, false},
    {"gnu17", 201710, false},
    {"gnu18", 201710, false},
    {"gnu2x", 202000, false},
};

const StdName *cur_std = &std_names[22];  // gnu17, gcc's default

// The driver's settings for this run (iso_run).
const char *input_name;
int debug_mode, p_flag;
bool all_tokens;
const char *(*token_txn)(int code);

// Command-line definitions in order: 'D' or 'U' and the text.
static std::vector<std::pair<char, std::string>> cmdline_macros;

// ============================== Stack ===============================================

#if defined(__SANITIZE_ADDRESS__)
#define KIV_BIG_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_BIG_FRAMES 1
#endif
#endif
// The deepest nesting the bounds allow (1000 nested __has_include, or 500 parentheses
// each after a chain of all the binary operators) takes about 1.8 MiB optimised,
// 4 MiB unoptimised, 9 MiB with gcc's sanitizers and 19 MiB with clang's.
#if defined(KIV_BIG_FRAMES)
constexpr size_t RUN_STACK = size_t{64} << 20;
constexpr size_t STACK_RESERVE = size_t{512} << 10;
#elif !defined(__OPTIMIZE__)
constexpr size_t RUN_STACK = size_t{16} << 20;
constexpr size_t STACK_RESERVE = size_t{128} << 10;
#else
constexpr size_t RUN_STACK = size_t{6} << 20;
constexpr size_t STACK_RESERVE = size_t{64} << 10;
#endif

uintptr_t stack_base;
size_t stack_room = SIZE_MAX;

// ============================== The run ===============================================

// Leaves a file at its end; false at the end of the main file (or of a forced include).
static bool leave_file() {
  while (conds.size() > src->cond_base) {
    cur_line_override = conds.back().line;
    iso_error(std::string("unterminated #") + conds.back().directive);
    cur_line_override = 0;
    conds.pop_back();
  }
  bool guarded = src->guard_valid && src->guard && !src->guard_key.empty();
  if (guarded) guarded_files.emplace(src->guard_key, src->guard);
  if (kiv_show_headers) note_header_left(*src, guarded);
  if (srcs.size() <= leave_floor) {
    // The input ends in a file that a line marker entered: gcc returns from the
    // innermost. (An included file returns to its includer, whatever markers entered:
    // gcc would go on in the file entered last, and name the includer's lines after it.)
    if (!src->entered.empty() && !p_flag) {
      const Src::Entered &back = src->entered.back();
      print_line(back.line, back.name, back.sysp, " 2");
    }
    return false;
  }
  Src *done = src;
  int line = done->include_line;
  fclose(done->f);
  spare_buffers.push_back(done->buf);
  srcs.pop_back();
  src = srcs.back();
  delete done;
  if (!p_flag) print_line(line, src->name, src->sysp, " 2");
  (void)line;
  return true;
}

// The next token for the writer: directives run, macros expanded.
static bool next_output(Tok &t) {
  for (;;) {
    if (pend.empty()) {
      line_arena.reset();
      if (retired_macros.size() >= 64) release_retired();
      if (sym_count >= sym_collect_at) collect_symbols();
    }
    t = next_raw();
    if (t.kind == K_EOF) {
      if (!leave_file()) return false;
      continue;
    }
    if (t.flags & F_BOL) {
      head_line = t.line;
      head_col = t.col;
      if (is_punct(t, P_HASH)) {
        run_directive();
        continue;
      }
      t.flags = static_cast<uint8_t>(t.flags & ~F_BOL);
      line_change(t);
    }
    if (t.kind != K_PAD) src->guard_valid = false;
    if (t.kind == K_IDENT) {
      if (t.sym->poisoned) iso_error("attempt to use poisoned \"" + spell(t) + "\"");
      if (t.sym->macro && !(t.flags & F_NOEXPAND) && expand_macro(t)) continue;
    }
    return true;
  }
}

static void define_builtin(const char *name, Builtin b, bool warns) {
  Macro *m = new_macro();
  m->name = intern(name);
  m->name->warns = warns;
  m->builtin = b;
  m->name->macro = m;
}

// Runs the directive `run` (do_define, do_undef) on the rest of a line that comes from
// the command line.
static void run_command_line(const std::string &text, void (*run)()) {
  Src tmp;
  tmp.eof = true;
  tmp.name = "<command-line>";
  tmp.line = text;
  tmp.have_line = true;
  // A fatal error met meanwhile (the arena past its bound) names the line being read.
  tmp.starts.emplace_back(0, src ? diag_line() : 1);
  Src *saved = src;
  src = &tmp;
  in_directive = true;
  run();
  in_directive = false;
  src = saved;
}

// Defines a macro from "NAME VALUE" text as a #define line would.
static void define_from_text(const std::string &text) {
  run_command_line(text, do_define);
}

static void define_simple(const char *name, const char *value) {
#if KIV_FAST_PATHS
  // As a #define line "NAME VALUE" whose body waits to be lexed.
  Sym *sym = intern(name);
  size_t n = strlen(value);
  if (!sym->macro && body_can_wait(value, value + n)) {
    Macro *m = new_macro();
    m->name = sym;
    m->deferred = defer_text(value, n, -1);
    sym->macro = m;
    return;
  }
#endif
  define_from_text(std::string(name) + " " + value);
}

// Defines one macro of the compiler's list: "NAME VALUE" or "NAME(PARAMS) VALUE" as a
// #define line would.
static void define_learned(const PredefinedMacro &m) {
  if (m.name.find('(') == std::string::npos)
    define_simple(m.name.c_str(), m.value.c_str());
  else
    define_from_text(m.name + " " + m.value);
}

// The standard's macros, as gcc defines them for the standard chosen, and the machine's.
static void define_own_macros() {
  define_simple("__STDC__", "1");
  define_simple("__STDC_HOSTED__", "1");
  if (cur_std->version) {
    char v[16];
    snprintf(v, sizeof v, "%ldL", cur_std->version);
    define_simple("__STDC_VERSION__", v);
  }
  define_simple("__STDC_UTF_16__", "1");
  define_simple("__STDC_UTF_32__", "1");
  if (!kiv_undef)
    for (const MachineMacro *mm = kiv_machine_macros; mm->name; ++mm)
      define_simple(mm->name, mm->value);
}

// Whether the implementation is hosted: the dialect's own always is; a compiler's list
// says so by __STDC_HOSTED__ (0 under -ffreestanding).
static bool is_hosted(const std::vector<PredefinedMacro> *learned) {
  if (!learned) return true;
  for (const PredefinedMacro &m : *learned)
    if (m.name == "__STDC_HOSTED__") return m.value != "0";
  return true;
}

void intern_fixed_names() {
  for (int d = D_DEFINE; d <= D_UNASSERT; ++d) {
    Sym *name = intern(directive_names[d]);
    name->directive = d;
#if KIV_FAST_PATHS
    directive_syms[d] = name;
#endif
  }
  sym_defined = intern("defined");
  sym_va_args = intern("__VA_ARGS__");
  sym_va_opt = intern("__VA_OPT__");
}

// The builtins, then the standard's and the machine's macros (the compiler's own list
// when the driver learned one, else the dialect's), then the command line's.
static void predefine(const std::vector<PredefinedMacro> *learned) {
  intern_fixed_names();
  // gcc warns about every #define and #undef of most builtins; about those of the file
  // and clock ones only while they are still builtins (a warning it lets be turned off).
  define_builtin("__FILE__", B_FILE, false);
  define_builtin("__LINE__", B_LINE, true);
  define_builtin("__DATE__", B_DATE, false);
  define_builtin("__TIME__", B_TIME, false);
  define_builtin("__TIMESTAMP__", B_TIMESTAMP, false);
  define_builtin("__COUNTER__", B_COUNTER, true);
  define_builtin("__INCLUDE_LEVEL__", B_INCLUDE_LEVEL, true);
  define_builtin("__BASE_FILE__", B_BASE_FILE, false);
  define_builtin("__FILE_NAME__", B_FILE_NAME, false);
  define_builtin("_Pragma", B_PRAGMA, true);
  define_builtin("__has_include", B_HAS_INCLUDE, true);
  define_builtin("__has_include_next", B_HAS_INCLUDE_NEXT, true);
  define_builtin("__has_attribute", B_HAS_ATTRIBUTE, true);
  define_builtin("__has_cpp_attribute", B_HAS_ATTRIBUTE, true);
  define_builtin("__has_c_attribute", B_HAS_C_ATTRIBUTE, true);
  define_builtin("__has_builtin", B_HAS_BUILTIN, true);
  define_builtin("__has_feature", B_HAS_FEATURE, false);
  define_builtin("__has_extension", B_HAS_FEATURE, false);
  defining_predefined = true;
  if (learned)
    for (const PredefinedMacro &m : *learned) define_learned(m);
  else
    define_own_macros();
  defining_predefined = false;
  for (auto &def : cmdline_macros) {
    if (def.first == 'U') {
      run_command_line(def.second, do_undef);
      continue;
    }
    std::string text = def.second;
    size_t eq = text.find('=');
    if (eq == std::string::npos)
      text += " 1";
    else
      text[eq] = ' ';
    define_from_text(text);
  }
}

// Runs the forced includes (-include) before the main file, as gcc does; a file of
// -imacros runs without writing its tokens (the lines it enters are still counted).
static void run_forced_include(const std::string &path, int dir_index, int sysp,
                               const std::string &guard_key, bool write = true) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) iso_fatal(path + ": " + strerror(errno));
  setvbuf(f, nullptr, _IONBF, 0);
  push_file(f, path, dir_index, sysp, 0);
  src->guard_key = guard_key;
  if (dep_recording) dep_add_file(path, sysp, guard_key);
  if (!p_flag) print_line(1, src->name, src->sysp, " 1");
  leave_floor = 2;
  // gcc does not name the file for -H, but may list it at the end when it has no guard.
  if (kiv_show_headers) count_header(path, guard_key);
  Tok t;
  while (next_output(t))
    if (write) write_token(t);
  leave_floor = 1;
  Src *done = src;
  fclose(done->f);
  spare_buffers.push_back(done->buf);
  srcs.pop_back();
  src = srcs.back();
  delete done;
  if (!p_flag) print_line(0, "<command-line>", 0, " 2");
}

// A file named by -include (write) or -imacros: the working directory first, then the
// whole search list; a miss is fatal.
static void run_command_line_file(const std::string &f, bool write) {
  std::string path;
  int dir_index = -1, sysp = 0;
  if (!f.empty() && f[0] == '/')
    path = f;
  else if (is_readable_file("./" + f))
    path = "./" + f;
  else if (!find_include(f, true, false, path, dir_index, sysp))
    iso_fatal(f + ": No such file or directory");
  // A name found from the working directory goes by the directory "./", as gcc has it.
  run_forced_include(path, dir_index, sysp, guard_key_of(f, dir_index, "./"), write);
}

// A system directory under the --sysroot root, when there is one; the compiler's own
// directories are not moved, and one that is not there under the root is left out.
template <typename Add>
static void add_sysroot_dir(const char *dir, Add add) {
  if (kiv_sysroot.empty() || strstr(dir, "/lib/gcc/")) {
    add(dir);
    return;
  }
  std::string rooted = kiv_sysroot + dir;
  struct stat st;
  if (stat(rooted.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) add(rooted);
}

}  // namespace iso

using namespace iso;

// ============================== Entry points ==========================================

bool iso_select(const char *arg) {
  const char *name = nullptr;
  if (strcmp(arg, "-s") == 0 || strcmp(arg, "-std") == 0 || strcmp(arg, "-std=") == 0)
    name = "gnu17";
  else if (strncmp(arg, "-std=", 5) == 0)
    name = arg + 5;
  if (!name) return false;
  for (const StdName &s : std_names) {
    if (strcmp(s.name, name) == 0) {
      cur_std = &s;
      return true;
    }
  }
  return false;
}

void iso_note_macro(char op, const char *text) {
  cmdline_macros.emplace_back(op, text);
}

// gcc's test for two names of one directory.
static bool same_dir(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A -I directory that could not be looked at: as gcc, the run makes no output.
static bool include_dir_failed;

// The first call decides and reports, as gcc does when it sets up its search chains;
// the run asks again after -v has.
const std::vector<std::string> &iso_include_dirs(const char *const *paths, int slots,
                                                 bool verbose) {
  static std::vector<std::string> &kept = *new std::vector<std::string>;
  static bool done;
  if (done) return kept;
  done = true;
  std::vector<struct stat> system, seen;
  if (!kiv_nostdinc)
    for (const char *const *d = kiv_system_include_dirs; *d; ++d) {
      struct stat st;
      if (stat(*d, &st) == 0) system.push_back(st);
    }
  // The messages name no input position.
  constexpr SourcePos nowhere = {nullptr, 0};
  for (int slot = 0; slot < slots; ++slot) {
    const char *dir = paths[slot];
    if (!dir) continue;
    struct stat st;
    if (stat(dir, &st) != 0) {
      if (errno != ENOENT) {
        report_error(nowhere, (std::string(dir) + ": " + strerror(errno)).c_str());
        include_dir_failed = true;
      } else if (verbose) {
        fprintf(stderr, "ignoring nonexistent directory \"%s\"\n", dir);
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      report_warning(nowhere, (std::string(dir) + ": not a directory").c_str());
      continue;
    }
    auto same = [&st](const struct stat &o) { return same_dir(o, st); };
    if (std::any_of(system.begin(), system.end(), same)) {
      if (verbose)
        fprintf(stderr,
                "ignoring duplicate directory \"%s\"\n  as it is a non-system directory that "
                "duplicates a system directory\n",
                dir);
      continue;
    }
    if (std::any_of(seen.begin(), seen.end(), same)) {
      if (verbose) fprintf(stderr, "ignoring duplicate directory \"%s\"\n", dir);
      continue;
    }
    seen.push_back(st);
    kept.emplace_back(dir);
  }
  return kept;
}

static void run_dialect(const IsoSettings &settings) {
  debug_mode = settings.debug_mode;
  p_flag = settings.p_flag;
  input_name = settings.input_name;
  all_tokens = settings.all_tokens;
  token_txn = settings.token_name;
  warn_sign_change = settings.warn_sign_change;
  // What the run writes reaches the output when the driver closes it, and a failure
  // then points at the last file read.
  set_output_position(diag_position);
  std::set_new_handler(report_out_of_memory);
  set_clock_macros();
  trigraphs_on = cur_std->trigraphs || kiv_trigraphs;
  search_dirs = iso_include_dirs(settings.include_paths, settings.include_slots, false);
  if (include_dir_failed) return;
  first_system_dir = search_dirs.size();
  // -isystem directories come first among the system directories, and -nostdinc leaves
  // them; a standard one named by -isystem keeps the earlier place.
  auto add_system_dir = [](const std::string &d) {
    auto from = search_dirs.begin() + static_cast<long>(first_system_dir);
    if (std::find(from, search_dirs.end(), d) == search_dirs.end()) search_dirs.push_back(d);
  };
  for (const std::string &d : kiv_isystem_dirs) add_system_dir(d);
  if (!kiv_nostdinc)
    for (const char *const *d = kiv_system_include_dirs; *d; ++d)
      add_sysroot_dir(*d, add_system_dir);
  for (const std::string &d : kiv_idirafter_dirs) add_system_dir(d);
  drop_system_duplicates();
  // The -iquote directories come before all the others, for "..." includes alone.
  search_dirs.insert(search_dirs.begin(), kiv_iquote_dirs.begin(), kiv_iquote_dirs.end());
  first_bracket_dir = kiv_iquote_dirs.size();
  first_system_dir += first_bracket_dir;
  base_file = input_name;

  // The main file, read through its own buffer.
  push_file(settings.input, input_name, -1, 0, 0);
  // The main file is found in no directory, as a name given whole is.
  src->guard_key = std::string("A") + '\0' + input_name;
  // The standard input has no name a rule could give.
  if (dep_recording && settings.input != stdin) dep_add_file(input_name, 0, src->guard_key);
  Src *main_src = src;
  predefine(settings.predefined);
  pin_new_symbols = false;
  if (!p_flag) {
    print_line(0, main_src->name, 0, "");
    if (!kiv_working_dir.empty()) print_dir_line(kiv_working_dir.c_str());
    print_line(0, "<built-in>", 0, "");
    print_line(0, "<command-line>", 0, "");
  }
  // As gcc has it, the -imacros files come first, then the system's own predefinitions,
  // for a hosted implementation.
  for (const std::string &f : kiv_imacros_files) run_command_line_file(f, false);
  if (!kiv_nostdinc && is_hosted(settings.predefined)) {
    std::string path;
    int dir_index, sysp;
    if (find_include("stdc-predef.h", true, false, path, dir_index, sysp))
      run_forced_include(path, dir_index, sysp, guard_key_of("stdc-predef.h", dir_index, ""));
  }
  // Not shared with the described dialects' -include (enter_forced_includes), though
  // both look in the working directory first: they open the name as it stands and name
  // the file so, search only their -I slots, and go on after an error; here, as gcc,
  // the file goes by "./NAME", the whole search list follows, and a miss is fatal.
  for (const std::string &f : kiv_forced_includes) run_command_line_file(f, true);
  if (!p_flag) print_line(1, main_src->name, 0, "");
  pr.prev.valid = false;
  Tok t;
  while (next_output(t)) write_token(t);
  if (pr.printed) out_char('\n');
  if (kiv_show_headers) report_missing_guards();
}

// The bytes of the process stack that lie below `here`: its limit less what lies above
// (the kernel puts the program's name at the top, above the arguments and environment);
// SIZE_MAX for a stack without limit.
static size_t process_stack_room(uintptr_t here) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  auto top = reinterpret_cast<uintptr_t>(getauxval(AT_EXECFN));
  if (top < here) return 0;  // not known: not the main thread's stack
  uintptr_t above = top - here + 4096;
  return rl.rlim_cur > above ? static_cast<size_t>(rl.rlim_cur - above) : 0;
}

static void *run_thread(void *settings) {
  stack_base = frame_address();
  stack_room = RUN_STACK - STACK_RESERVE;
  run_dialect(*static_cast<const IsoSettings *>(settings));
  return nullptr;
}

void iso_run(const IsoSettings &settings) {
  uintptr_t here = frame_address();
  size_t room = process_stack_room(here);
  if (room < RUN_STACK) {
    pthread_attr_t attr;
    pthread_t thread;
    bool made = pthread_attr_init(&attr) == 0;
    if (made) {
      // One heap for both threads, so that memory is counted as without the thread.
      mallopt(M_ARENA_MAX, 1);
      made = pthread_attr_setstacksize(&attr, RUN_STACK) == 0 &&
             pthread_create(&thread, &attr, run_thread, const_cast<IsoSettings *>(&settings)) == 0;
      pthread_attr_destroy(&attr);
    }
    if (made) {
      pthread_join(thread, nullptr);
      return;
    }
  }
  // Here, within what this stack has (all the bounds need, or less when no thread of
  // its own could be made: then a small stack keeps half for the last level).
  stack_base = here;
  stack_room = room - std::min(STACK_RESERVE, room / 2);
  run_dialect(settings);
}
