// kiv's driver: the run-time settings, the command line read from left to right with
// each option acted on where it stands, and then one run of the dialect it selected.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cmdline_macros.h"
#include "diagnostics.h"
#include "iso.h"
#include "kiv.h"
#include "output.h"
#include "paths.h"
#include "system.h"
#include "writers.h"

// ---- Run-time settings, read by the other files ------------------------------------
int alltok;
int dialect;
int debug_mode;
int p_flag;
const char *include_paths[5];

// The library build, which the unit tests link, leaves the command line and the run out.
#ifndef KIV_NO_MAIN

// ---- The command line --------------------------------------------------------------
static const char *outfile;    // -o file, or null for the standard output
static bool show_search_list;  // -v was given
// Whether the command line ends in the ISO dialect (ends_in_iso), known before the
// options are read: the options that this dialect reads otherwise depend on it.
static bool iso_coming;
// The ISO dialect's -I directories, as many as are given (its search list, like gcc's,
// has no fixed number of slots).
static std::vector<const char *> iso_include_paths;

constexpr char usage_text[] = "Usage: kiv -E -0 -Dxxx -Uxxx -Ixxx infile -o outfile";

// Predefined names of the options that define them, in definition order.
constexpr const char *names_0[] = {"__QRX__", "__VURMO_16__", "__8086__"};
constexpr const char *names_3[] = {"__QRX__", "__VURMO_32__", "__i386__"};

static void report_out_of_memory() {
  cfatal("Preprocessor out of memory");
}

// -D and -U go to the dialect that will run: the ISO dialect replays them as lines of
// its own and judges them there.
static void define_cmdline_macro(char *text) {
  if (iso_coming)
    iso_note_macro('D', text);
  else
    define_macro(text);
}

static void undefine_cmdline_macro(char *name) {
  if (iso_coming)
    iso_note_macro('U', name);
  else
    undefine_macro(name);
}

static void define_name(const char *name) {
  std::string copy = name;
  define_cmdline_macro(&copy[0]);
}

static void open_input(char *name) {
  if (c_fname) cfatal(usage_text);
  curfile = open_source(name, "r");
  c_fname = name;
  ++c_fname_serial;
  c_lineno = 1;
  if (!curfile) cfatal("Cannot open input file");
}

static void add_include_path(const char *dir) {
  if (iso_coming) {
    iso_include_paths.push_back(dir);
    return;
  }
  for (const char *&slot : include_paths) {
    if (!slot) {
      slot = dir;
      return;
    }
  }
  cfatal("Too many items in include path for KIV");
}

static void apply_value_option(char option, char *value) {
  switch (option) {
    case 'I':
      add_include_path(value);
      break;
    case 'D':
      define_cmdline_macro(value);
      break;
    case 'U':
      undefine_cmdline_macro(value);
      break;
    default:  // 'o'
      if (outfile) cfatal(usage_text);
      outfile = value;
      break;
  }
}

static void apply_option(int argc, char **argv, int &i) {
  char *arg = argv[i];
  if (strcmp(arg, "-include") == 0) {
    if (i + 1 >= argc) cfatal(usage_text);
    kiv_forced_includes.emplace_back(argv[++i]);
    return;
  }
  // -isystem DIR or -isystemDIR, a whole word as gcc spells it; the other dialects have
  // no system directories and read it as before.
  if (iso_coming && strncmp(arg, "-isystem", 8) == 0) {
    if (arg[8]) {
      kiv_isystem_dirs.emplace_back(arg + 8);
    } else {
      if (i + 1 >= argc) cfatal(usage_text);
      kiv_isystem_dirs.emplace_back(argv[++i]);
    }
    return;
  }
  switch (arg[1]) {
    case 'd':
      ++debug_mode;
      return;
    case 'T':
      alltok = 0;
      return;
    case 'A':
      dialect = DIALECT_ANSI;
      return;
    case 'K':
      dialect = DIALECT_KR;
      return;
    case 's':
      if (!iso_select(arg)) cfatal(usage_text);
      dialect = DIALECT_ISO;
      return;
    case '0':
      for (const char *name : names_0) define_name(name);
      return;
    case '3':
      for (const char *name : names_3) define_name(name);
      return;
    case 'c':
      define_name("__CALLER_SAVES__");
      return;
    case 'f':
      define_name("__FIRST_ARG_IN_AX__");
      return;
    case 'O':
      define_name("__OPTIMISED__");
      return;
    case 'C':
      cwarn("-C not implemented");
      return;
    case 'P':
      ++p_flag;
      return;
    case 'n':
      kiv_nostdinc = true;
      return;
    case 'v':
      show_search_list = true;
      return;
    case 'I':
    case 'D':
    case 'U':
    case 'o': {
      char *value = arg[2] ? arg + 2 : nullptr;
      if (!value && i + 1 < argc) value = argv[++i];
      if (!value) cfatal(usage_text);
      apply_value_option(arg[1], value);
      return;
    }
    default:
      fprintf(stderr, "KIV Unknown option %s\n", arg);
      cfatal(usage_text);
  }
}

// Whether the last dialect option of the command line selects the ISO dialect: a look
// at the dialect options alone, which steps over option values as the reading does.
static bool ends_in_iso(int argc, char **argv) {
  bool iso = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '-') continue;
    if (strcmp(arg, "-include") == 0 || strcmp(arg, "-isystem") == 0) {
      ++i;
      continue;
    }
    switch (arg[1]) {
      case 'A':
      case 'K':
        iso = false;
        break;
      case 's':
        iso = true;
        break;
      case 'I':
      case 'D':
      case 'U':
      case 'o':
        if (!arg[2]) ++i;
        break;
      default:
        break;
    }
  }
  return iso;
}

// -v: the include search list of the ISO dialect as the whole command line makes it, in the
// form C compilers write it: the -I directories, then the system list unless -nostdinc.
static void write_search_list() {
  // The ISO dialect leaves out the directories that gcc leaves out, and says so first.
  const std::vector<std::string> *iso_dirs =
      iso_coming ? &iso_include_dirs(iso_include_paths.data(),
                                     static_cast<int>(iso_include_paths.size()), true)
                 : nullptr;
  fputs("#include \"...\" search starts here:\n#include <...> search starts here:\n", stderr);
  if (iso_dirs)
    for (const std::string &dir : *iso_dirs) fprintf(stderr, " %s\n", dir.c_str());
  else
    for (const char *dir : include_paths)
      if (dir) fprintf(stderr, " %s\n", dir);
  if (iso_dirs)
    for (const std::string &dir : kiv_isystem_dirs) fprintf(stderr, " %s\n", dir.c_str());
  if (!kiv_nostdinc)
    for (const char *const *dir = kiv_system_include_dirs; *dir; ++dir)
      fprintf(stderr, " %s\n", *dir);
  fputs("End of search list.\n", stderr);
}

// Writing to the input itself would truncate it before it is read.
static void refuse_output_over_input() {
  if (same_file(curfile, outfile)) cfatal("Output file is the input file; it would be overwritten");
}

// ---- The run ----------------------------------------------------------------------

static void run_dialect() {
  if (dialect == DIALECT_ISO)
    iso_run({curfile, c_fname, debug_mode, p_flag, alltok != 0, iso_include_paths.data(),
             static_cast<int>(iso_include_paths.size()), token_txn, nullptr, false});
  else if (debug_mode)
    print_toks_raw();
  else
    print_toks_kiv();
}

int main(int argc, char **argv) {
  buffer_diagnostics();
  setlocale(LC_CTYPE, "");
  std::set_new_handler(report_out_of_memory);
  alltok = 1;
  iso_coming = ends_in_iso(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-')
      apply_option(argc, argv, i);
    else
      open_input(argv[i]);
  }
  if (show_search_list) {
    write_search_list();
    if (!c_fname) exit(0);
  }
  if (!c_fname) cfatal(usage_text);
  if (outfile) refuse_output_over_input();
  set_output_position(current_pos);
  open_output(outfile);
  run_dialect();
  close_output(exit_code == 0);
  exit(exit_code);
}

#endif
