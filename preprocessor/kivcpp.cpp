// kivcpp: kiv's ISO C dialect behind gcc's command line, so that a build can run it
// where it would run `gcc -E` or `cpp`. The options are read as gcc reads them
// (gcc_options.h), the dialect is set up from them and run once, and the dependency
// rule (depfile.h) is written after the text when one is asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "depfile.h"
#include "diagnostics.h"
#include "gcc_macros.h"
#include "gcc_options.h"
#include "iso.h"
#include "output.h"
#include "paths.h"
#include "system.h"
#include "writers.h"

namespace {

constexpr char help_text[] =
    "Usage: kivcpp [options] [file | -]\n"
    "Preprocesses one C file as `gcc -E` does, with gcc's options:\n"
    "  -o FILE                  write the output to FILE (- : the standard output)\n"
    "  -std=STANDARD, -ansi     the C standard (default gnu17)\n"
    "  -D NAME[=VALUE], -U NAME define or undefine a macro\n"
    "  -undef                   predefine no machine macros\n"
    "  -I DIR, -iquote DIR, -isystem DIR, -idirafter DIR\n"
    "                           add a directory to the include search\n"
    "  -nostdinc, --sysroot=DIR, -isysroot DIR\n"
    "                           leave out or move the system directories\n"
    "  -include FILE, -imacros FILE\n"
    "                           read FILE (for its macros alone) before the input\n"
    "  -M, -MM, -MD, -MMD, -MF FILE, -MG, -MP, -MT TARGET, -MQ TARGET\n"
    "                           write a dependency rule for make\n"
    "  -P                       write no line markers\n"
    "  -trigraphs               replace trigraphs\n"
    "  -w, -Werror, -pedantic-errors\n"
    "                           silence warnings, or make them errors\n"
    "  -v                       show the include search list\n"
    "  -Wp,OPTION,...           options for the preprocessor\n"
    "Options about code generation (-O, -g, -f, -m, -pthread ...) are taken as gcc takes\n"
    "them for preprocessing. See kivcpp(1).\n";

constexpr char version_text[] = "kivcpp (kiv) 1.0\n";

const char *program_name = "kivcpp";

// The compiler's predefined macros for the flags, learned once and kept (gcc_macros.h),
// so that the output means to the compiler what its own preprocessing would. When they
// cannot be learned the dialect's own list stands in, and a warning says so: the output
// may then describe another compiler.
std::vector<PredefinedMacro> learned_macros;

bool learn_gcc_macros(const std::vector<std::string> &flags) {
  std::string error;
  if (learn_predefined_macros(flags, learned_macros, error)) return true;
  fprintf(stderr, "%s: warning: the compiler's predefined macros are not known (%s); kiv's own are used\n",
          program_name, error.c_str());
  return false;
}

[[noreturn]] void fail_command_line(const std::string &text) {
  fprintf(stderr, "%s: error: %s\n", program_name, text.c_str());
  exit(1);
}

// Said at every end, the fatal ones too, as gcc says it.
void note_warnings_made_errors() {
  if (warning_made_error)
    fprintf(stderr, "%s: all warnings being treated as errors\n", program_name);
  else if (option_warning_made_error)
    fprintf(stderr, "%s: some warnings being treated as errors\n", program_name);
}

void report_out_of_memory() {
  report_fatal({nullptr, 0}, "Preprocessor out of memory");
}

// The name of the dependency file of -MD and -MMD without -MF: the -o file's name with
// its suffix replaced by ".d", or without -o, the input's last component so changed.
std::string dep_file_name(const GccOptions &o) {
  std::string name = o.output;
  if (name.empty()) {
    name = o.input;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) name.erase(dot);
  return name + ".d";
}

// Whether path names the working directory (gcc trusts $PWD only then).
bool same_dir_as_cwd(const char *path) {
  struct stat a, b;
  return stat(path, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The settings of the ISO dialect that the options change.
void set_up_dialect(const GccOptions &o) {
  if (!o.std_option.empty() && !iso_select(o.std_option.c_str()))
    fail_command_line("unrecognized command-line option '" + o.std_option + "'");
  for (const auto &m : o.macros) iso_note_macro(m.first, m.second.c_str());
  kiv_nostdinc = o.nostdinc;
  kiv_undef = o.undef;
  kiv_trigraphs = o.trigraphs;
  kiv_show_headers = o.show_headers;
  kiv_forced_includes = o.includes;
  kiv_imacros_files = o.imacros;
  kiv_isystem_dirs = o.system_dirs;
  kiv_iquote_dirs = o.quote_dirs;
  kiv_idirafter_dirs = o.after_dirs;
  kiv_sysroot = o.sysroot;
  // gcc names the headers under a relative root by their absolute paths.
  if (!kiv_sysroot.empty() && kiv_sysroot[0] != '/')
    if (char *cwd = getcwd(nullptr, 0)) {
      kiv_sysroot = std::string(cwd) + "/" + kiv_sysroot;
      free(cwd);
    }
  bool named_dir = o.working_dir == 1 || (o.working_dir == -1 && o.debug_info);
  if (named_dir && !o.p_flag) {
    // As gcc, the directory the shell says it is in, when that is where we are.
    const char *pwd = getenv("PWD");
    if (pwd && pwd[0] == '/' && same_dir_as_cwd(pwd)) {
      kiv_working_dir = pwd;
    } else if (char *cwd = getcwd(nullptr, 0)) {
      kiv_working_dir = cwd;
      free(cwd);
    }
  }
  const DiagOptions &d = o.diags;
  // -M and -MM imply -w, as in gcc.
  warnings_off = d.no_warnings || o.deps.rule_only;
  warnings_are_errors = d.warnings_errors;
  pedwarns_are_errors = d.pedantic_errors;
  pedantic_only_warnings = d.pedantic || d.pedantic_errors;
  pedantic_extensions = pedantic_only_warnings;
  constexpr WarningSetting settings[] = {WARNING_ON, WARNING_OFF, WARNING_ERROR, WARNING_NOT_ERROR};
  for (const auto &w : d.options) set_warning_option(w.first.c_str(), settings[w.second]);
  if (o.deps.missing_ok && !o.deps.rule_only)
    fail_command_line("'-MG' may only be used with '-M' or '-MM'");
  if (o.deps.rule_only || o.deps.to_file)
    dep_start(o.deps.user_only, o.deps.missing_ok, o.deps.to_file);
}

// The directories of one chain that the search keeps, as gcc keeps them for -v: one
// that is not there, and one that names a directory of the chain or of those after it
// (by device and inode), are left out with gcc's note. seen holds the later chains'
// directories and takes this chain's.
std::vector<std::string> keep_dirs(const std::vector<std::string> &dirs,
                                   std::vector<struct stat> &seen, const char *why) {
  std::vector<std::string> kept;
  for (const std::string &dir : dirs) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "ignoring nonexistent directory \"%s\"\n", dir.c_str());
      continue;
    }
    bool dup = false;
    for (const struct stat &o : seen) dup = dup || (o.st_dev == st.st_dev && o.st_ino == st.st_ino);
    if (dup) {
      fprintf(stderr, "ignoring duplicate directory \"%s\"\n%s", dir.c_str(), why);
      continue;
    }
    seen.push_back(st);
    kept.push_back(dir);
  }
  return kept;
}

// -v: the search list as gcc writes it, the directories gcc would leave out said first:
// those of the system chain (-isystem, the system list, -idirafter), then of -I, then
// of -iquote.
void write_search_list(const GccOptions &o, const std::vector<const char *> &dirs) {
  std::vector<struct stat> seen;
  std::vector<std::string> system = o.system_dirs;
  if (!o.nostdinc)
    for (const char *const *dir = kiv_system_include_dirs; *dir; ++dir) system.emplace_back(*dir);
  system.insert(system.end(), o.after_dirs.begin(), o.after_dirs.end());
  system = keep_dirs(system, seen, "");
  // The -I directories that are -isystem or -idirafter ones; iso_include_dirs judges the
  // rest (the system list's among them).
  std::vector<struct stat> added;
  for (size_t i = 0; i < system.size(); ++i) {
    bool listed =
        std::find(o.system_dirs.begin(), o.system_dirs.end(), system[i]) != o.system_dirs.end() ||
        std::find(o.after_dirs.begin(), o.after_dirs.end(), system[i]) != o.after_dirs.end();
    if (listed) added.push_back(seen[i]);
  }
  std::vector<const char *> bracket;
  for (const char *dir : dirs) {
    struct stat st;
    bool dup = false;
    if (stat(dir, &st) == 0)
      for (const struct stat &a : added)
        dup = dup || (a.st_dev == st.st_dev && a.st_ino == st.st_ino);
    if (dup)
      fprintf(stderr,
              "ignoring duplicate directory \"%s\"\n  as it is a non-system directory that "
              "duplicates a system directory\n",
              dir);
    else
      bracket.push_back(dir);
  }
  const std::vector<std::string> &kept =
      iso_include_dirs(bracket.data(), static_cast<int>(bracket.size()), true);
  for (const std::string &dir : kept) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) seen.push_back(st);
  }
  std::vector<std::string> quote = keep_dirs(o.quote_dirs, seen, "");
  fputs("#include \"...\" search starts here:\n", stderr);
  for (const std::string &dir : quote) fprintf(stderr, " %s\n", dir.c_str());
  fputs("#include <...> search starts here:\n", stderr);
  for (const std::string &dir : kept) fprintf(stderr, " %s\n", dir.c_str());
  for (const std::string &dir : system) fprintf(stderr, " %s\n", dir.c_str());
  fputs("End of search list.\n", stderr);
}

// Writes the dependency rule to path ("-" or empty: the standard output).
void write_dep_rule(const GccOptions &o, const std::string &path) {
  std::string rule =
      dep_rule(o.deps.targets, o.input == "-" ? std::string() : o.input, o.deps.phony);
  bool to_stdout = path.empty() || path == "-";
  FILE *f = to_stdout ? stdout : fopen(path.c_str(), "w");
  if (!f)
    report_fatal({nullptr, 0},
                 ("opening dependency file " + path + ": " + strerror(errno)).c_str());
  bool written = fwrite(rule.data(), 1, rule.size(), f) == rule.size();
  written = (to_stdout ? fflush(f) : fclose(f)) == 0 && written;
  if (!written) report_fatal({nullptr, 0}, ("closing dependency file " + path).c_str());
}

}  // namespace

int main(int argc, char **argv) {
  buffer_diagnostics();
  setlocale(LC_CTYPE, "");
  std::set_new_handler(report_out_of_memory);
  fatal_status = 1;
  atexit(note_warnings_made_errors);
  GccOptions o;
  std::string error;
  if (!read_gcc_options(argc, argv, o, error)) fail_command_line(error);
  if (o.help) {
    fputs(help_text, stdout);
    return 0;
  }
  if (o.version) {
    fputs(version_text, stdout);
    return 0;
  }
  for (const std::string &note : o.notes)
    fprintf(stderr, "%s: warning: %s\n", program_name, note.c_str());
  set_up_dialect(o);
  bool learned = learn_gcc_macros(o.macro_flags);
  std::vector<const char *> dirs;
  for (const std::string &d : o.include_dirs) dirs.push_back(d.c_str());
  if (o.verbose) {
    write_search_list(o, dirs);
    if (!o.has_input) return 0;
  }
  if (!o.has_input) {
    fprintf(stderr, "%s: fatal error: no input files\n", program_name);
    return 1;
  }
  bool from_stdin = o.input == "-";
  FILE *input = from_stdin ? stdin : open_source(o.input.c_str(), "r");
  if (!input) report_fatal({nullptr, 0}, (o.input + ": " + strerror(errno)).c_str());
  // With -M and -MM the rule is the output, and the text goes nowhere.
  std::string out_name = o.output == "-" ? std::string() : o.output;
  const char *text_out = out_name.empty() ? nullptr : out_name.c_str();
  if (o.deps.rule_only) text_out = "/dev/null";
  if (text_out && !from_stdin && same_file(input, text_out))
    report_fatal({nullptr, 0}, "Output file is the input file; it would be overwritten");
  IsoSettings settings{};
  settings.input = input;
  settings.input_name = from_stdin ? "<stdin>" : o.input.c_str();
  settings.p_flag = o.p_flag;
  settings.all_tokens = true;
  settings.include_paths = dirs.data();
  settings.include_slots = static_cast<int>(dirs.size());
  settings.token_name = token_txn;
  settings.predefined = learned ? &learned_macros : nullptr;
  settings.warn_sign_change = o.diags.all;
  open_output(text_out);
  iso_run(settings);
  close_output(exit_code == 0);
  if (o.deps.rule_only || o.deps.to_file) {
    std::string path = o.deps.has_file ? o.deps.file : o.deps.to_file ? dep_file_name(o) : out_name;
    write_dep_rule(o, path);
    // The -o file of -M and -MM is made, empty, when the rule goes elsewhere.
    if (o.deps.rule_only && !out_name.empty() && out_name != path) {
      FILE *f = fopen(out_name.c_str(), "w");
      if (f) fclose(f);
    }
  }
  return exit_code;
}
