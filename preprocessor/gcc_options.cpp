// gcc's command line for preprocessing. Options are whole words, as gcc reads them: an
// option that takes an argument takes it joined ("-Ifoo") or as the next word ("-I foo"),
// except the few that gcc only takes joined (-std=, -O, -g) or only apart (-MD's file
// within -Wp). Options about code generation and linking are taken and, where they may
// change the predefined macros, kept in order for learning those.
#include "gcc_options.h"

#include <algorithm>
#include <cstring>

namespace {

// gcc's -f, -m and -W names, sorted (a name ending in '=' takes a value), as the
// configured gcc lists them; only the empty name when none answered.
constexpr const char *gcc_option_names[] = {
    "",
#include "gcc_option_names.h"
};

bool is_listed(const std::string &name) {
  auto less = [](const char *a, const std::string &b) { return strcmp(a, b.c_str()) < 0; };
  const char *const *end = std::end(gcc_option_names);
  const char *const *it = std::lower_bound(std::begin(gcc_option_names), end, name, less);
  return it != end && name == *it;
}

// Whether gcc knows the -f, -m or -W option arg: its name, or the name of its value
// ("-march=" for "-march=native"), the negative "-fno-X" as "-fX".
bool is_known_gcc_option(const char *arg) {
  if (std::size(gcc_option_names) == 1) return true;
  std::string name = arg;
  if (name.compare(2, 3, "no-") == 0) name.erase(2, 3);
  size_t eq = name.find('=');
  if (eq != std::string::npos) name.erase(eq + 1);
  return is_listed(name) || (eq == std::string::npos && is_listed(name + "="));
}

// What an option with an argument does with it.
enum ArgOption {
  A_INCLUDE_DIR,
  A_QUOTE_DIR,
  A_SYSTEM_DIR,
  A_AFTER_DIR,
  A_DEFINE,
  A_UNDEFINE,
  A_OUTPUT,
  A_INCLUDE,
  A_IMACROS,
  A_LANGUAGE,
  A_SYSROOT,
  A_ISYSROOT,
  A_DEP_FILE,
  A_DEP_TARGET,
  A_DEP_QUOTED,
  A_PREPROCESSOR,  // -Xpreprocessor: the next word is an option of the preprocessor's own
  A_IGNORED,       // linker and driver options that preprocessing does not use
};

// An option that takes an argument, joined or as the next word, and what it sets.
struct ArgRule {
  const char *name;
  ArgOption what;
  const char *missing;  // gcc's words for a missing argument
};

// Longest names first where one is the start of another (-isystem before -I is not
// needed: -i... names never start with -I), so that the first match is the option.
constexpr ArgRule arg_options[] = {
    {"-idirafter", A_AFTER_DIR, "missing path after"},
    {"-imacros", A_IMACROS, "missing filename after"},
    {"-include", A_INCLUDE, "missing filename after"},
    {"-iquote", A_QUOTE_DIR, "missing path after"},
    {"-isysroot", A_ISYSROOT, "missing path after"},
    {"-isystem", A_SYSTEM_DIR, "missing path after"},
    {"--sysroot", A_SYSROOT, "missing argument to"},
    {"-Xpreprocessor", A_PREPROCESSOR, "missing argument to"},
    {"-Xlinker", A_IGNORED, "missing argument to"},
    {"-MF", A_DEP_FILE, "missing filename after"},
    {"-MT", A_DEP_TARGET, "missing makefile target after"},
    {"-MQ", A_DEP_QUOTED, "missing makefile target after"},
    {"-I", A_INCLUDE_DIR, "missing path after"},
    {"-D", A_DEFINE, "macro name missing after"},
    {"-U", A_UNDEFINE, "macro name missing after"},
    {"-o", A_OUTPUT, "missing filename after"},
    {"-x", A_LANGUAGE, "missing argument to"},
    {"-L", A_IGNORED, "missing path after"},
    {"-l", A_IGNORED, "missing argument to"},
};

// Options without an argument that change nothing here, or nothing but what the
// driver would do after preprocessing.
constexpr const char *plain_options[] = {
    "-E",
    "-c",
    "-S",
    "-pipe",
    "-static",
    "-shared",
    "-s",
    "-rdynamic",
    "-pie",
    "-no-pie",
    "-nostdlib",
    "-nodefaultlibs",
    "-nostartfiles",
    "-static-libgcc",
    "-static-libstdc++",
    "-pass-exit-codes",
    "-fextended-identifiers",
};

// Options gcc knows that this program does not carry out, with why.
struct Refused {
  const char *name;
  bool prefix;  // the name starts the option (-dM, -dD ... all start with -d)
};
constexpr Refused refused_options[] = {
    {"-C", false},
    {"-CC", false},
    {"-traditional", false},
    {"-traditional-cpp", false},
    {"-fdirectives-only", false},
    {"-fpreprocessed", false},
    {"-iprefix", true},
    {"-iwithprefix", true},
    {"-iwithprefixbefore", true},
    {"-imultilib", true},
    {"-imultiarch", true},
    {"-remap", false},
    {"-save-temps", true},
    {"-no-integrated-cpp", false},
    {"-finput-charset=", true},
    {"-fno-dollars-in-identifiers", false},
    {"-d", true},
};

// gcc's names of the C++ standards, each with the name it goes by. gcc takes them in a
// C run with a note, and keeps the C standard it had.
struct CxxStd {
  const char *name, *canonical;
};
constexpr CxxStd cxx_stds[] = {
    {"c++98", "c++98"},     {"c++03", "c++98"},     {"c++0x", "c++11"},     {"c++11", "c++11"},
    {"c++1y", "c++14"},     {"c++14", "c++14"},     {"c++1z", "c++17"},     {"c++17", "c++17"},
    {"c++2a", "c++20"},     {"c++20", "c++20"},     {"c++2b", "c++23"},     {"c++23", "c++23"},
    {"gnu++98", "gnu++98"}, {"gnu++03", "gnu++98"}, {"gnu++0x", "gnu++11"}, {"gnu++11", "gnu++11"},
    {"gnu++1y", "gnu++14"}, {"gnu++14", "gnu++14"}, {"gnu++1z", "gnu++17"}, {"gnu++17", "gnu++17"},
    {"gnu++2a", "gnu++20"}, {"gnu++20", "gnu++20"}, {"gnu++2b", "gnu++23"}, {"gnu++23", "gnu++23"},
};

const CxxStd *find_cxx_std(const char *name) {
  for (const CxxStd &c : cxx_stds)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

const ArgRule *find_arg_option(const char *arg) {
  for (const ArgRule &rule : arg_options)
    if (strncmp(arg, rule.name, strlen(rule.name)) == 0) return &rule;
  return nullptr;
}

bool is_refused(const char *arg) {
  for (const Refused &r : refused_options)
    if (r.prefix ? strncmp(arg, r.name, strlen(r.name)) == 0 : strcmp(arg, r.name) == 0)
      return true;
  return false;
}

bool starts_with(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

std::string quoted(const std::string &text) {
  return "'" + text + "'";
}

// The reading of one command line: the words, where it stands, and what it has found.
struct Reader {
  int argc;
  char **argv;
  int i;
  GccOptions &opts;
  std::string &error;
  bool preprocessor_words;  // inside -Wp or -Xpreprocessor: -MD and -MMD take a file

  bool fail(const std::string &text) {
    error = text;
    return false;
  }

  bool take_arg(const ArgRule &rule, const char *arg);
  bool take_dep_option(const char *arg);
  bool take_warning(const char *arg);
  bool take_preprocessor_words(const char *list);
  bool take(const char *arg);
};

bool Reader::take_arg(const ArgRule &rule, const char *arg) {
  size_t n = strlen(rule.name);
  std::string value;
  if (rule.what == A_SYSROOT && arg[n] == '=') {
    value = arg + n + 1;
  } else if (arg[n]) {
    if (rule.what == A_SYSROOT) return fail("unrecognized command-line option " + quoted(arg));
    value = arg + n;
  } else {
    if (i + 1 >= argc) return fail(std::string(rule.missing) + " " + quoted(rule.name));
    value = argv[++i];
  }
  switch (rule.what) {
    case A_INCLUDE_DIR:
      opts.include_dirs.push_back(value);
      break;
    case A_QUOTE_DIR:
      opts.quote_dirs.push_back(value);
      break;
    case A_SYSTEM_DIR:
      opts.system_dirs.push_back(value);
      break;
    case A_AFTER_DIR:
      opts.after_dirs.push_back(value);
      break;
    case A_DEFINE:
      opts.macros.emplace_back('D', value);
      break;
    case A_UNDEFINE:
      opts.macros.emplace_back('U', value);
      break;
    case A_OUTPUT:
      opts.output = value;
      break;
    case A_INCLUDE:
      opts.includes.push_back(value);
      break;
    case A_IMACROS:
      opts.imacros.push_back(value);
      break;
    case A_LANGUAGE:
      if (value != "c" && value != "none" && value != "c-header")
        return fail("language " + value + " not recognized");
      break;
    case A_SYSROOT:
      opts.sysroot = value;
      opts.macro_flags.push_back("--sysroot=" + value);
      break;
    case A_ISYSROOT:
      opts.sysroot = value;
      break;
    case A_DEP_FILE:
      opts.deps.file = value;
      opts.deps.has_file = true;
      break;
    case A_DEP_TARGET:
      opts.deps.targets.emplace_back(false, value);
      break;
    case A_DEP_QUOTED:
      opts.deps.targets.emplace_back(true, value);
      break;
    case A_PREPROCESSOR: {
      bool saved = preprocessor_words;
      preprocessor_words = true;
      bool ok = take(value.c_str());
      preprocessor_words = saved;
      return ok;
    }
    case A_IGNORED:
      break;
  }
  return true;
}

// -M, -MM, -MD, -MMD, -MG, -MP (the ones with an argument are in arg_options).
bool Reader::take_dep_option(const char *arg) {
  DepOptions &d = opts.deps;
  if (strcmp(arg, "-M") == 0 || strcmp(arg, "-MM") == 0) {
    d.rule_only = true;
    d.rule_user_only = arg[2] == 'M';
  } else if (strcmp(arg, "-MD") == 0 || strcmp(arg, "-MMD") == 0) {
    d.to_file = true;
    d.file_user_only = arg[2] == 'M';
    // The preprocessor's own -MD names its file.
    if (preprocessor_words) {
      if (i + 1 >= argc) return fail(std::string("missing filename after ") + quoted(arg));
      d.own_file = argv[++i];
      d.has_own_file = true;
    }
  } else if (strcmp(arg, "-MG") == 0) {
    d.missing_ok = true;
  } else if (strcmp(arg, "-MP") == 0) {
    d.phony = true;
  } else {
    return fail("unrecognized command-line option " + quoted(arg));
  }
  return true;
}

// -w, -Werror, -Wpedantic and the warnings; the warnings this program does not give are
// taken as gcc takes them, whatever they name.
bool Reader::take_warning(const char *arg) {
  DiagOptions &d = opts.diags;
  if (strcmp(arg, "-w") == 0)
    d.no_warnings = true;
  else if (strcmp(arg, "-Werror") == 0)
    d.warnings_errors = true;
  else if (strcmp(arg, "-Wno-error") == 0)
    d.warnings_errors = false;
  else if (strcmp(arg, "-Wpedantic") == 0)
    d.pedantic = true;
  else if (strcmp(arg, "-Wno-pedantic") == 0)
    d.pedantic = false;
  else if (strcmp(arg, "-Wall") == 0)
    d.all = true;
  else if (strcmp(arg, "-Wno-all") == 0)
    d.all = false;
  else if (starts_with(arg, "-Werror="))
    d.options.emplace_back(arg + 8, 2);
  else if (starts_with(arg, "-Wno-error="))
    d.options.emplace_back(arg + 11, 3);
  else if (starts_with(arg, "-Wno-"))
    d.options.emplace_back(arg + 5, 1);
  else
    d.options.emplace_back(arg + 2, 0);
  return true;
}

// The words of -Wp,A,B: each a preprocessor option, as -Xpreprocessor would give it.
bool Reader::take_preprocessor_words(const char *list) {
  std::vector<std::string> words;
  const char *start = list;
  for (const char *p = list;; ++p) {
    if (*p == ',' || !*p) {
      words.emplace_back(start, p);
      if (!*p) break;
      start = p + 1;
    }
  }
  std::vector<char *> sub;
  for (std::string &w : words) sub.push_back(&w[0]);
  Reader inner{static_cast<int>(sub.size()), sub.data(), 0, opts, error, true};
  for (; inner.i < inner.argc; ++inner.i)
    if (!inner.take(sub[static_cast<size_t>(inner.i)])) return false;
  return true;
}

bool Reader::take(const char *arg) {
  if (arg[0] != '-' || arg[1] == 0) {
    if (opts.has_input) return fail("too many input files");
    opts.input = arg;
    opts.has_input = true;
    return true;
  }
  if (strcmp(arg, "--help") == 0) {
    opts.help = true;
    return true;
  }
  if (strcmp(arg, "--version") == 0) {
    opts.version = true;
    return true;
  }
  if (starts_with(arg, "-Wp,")) return take_preprocessor_words(arg + 4);
  if (starts_with(arg, "-Wl,") || starts_with(arg, "-Wa,")) return true;
  for (const char *plain : plain_options)
    if (strcmp(arg, plain) == 0) return true;
  if (is_refused(arg)) return fail("option " + quoted(arg) + " is not supported");
  if (const ArgRule *rule = find_arg_option(arg)) return take_arg(*rule, arg);
  if (arg[1] == 'M') return take_dep_option(arg);
  if (starts_with(arg, "-std=")) {
    if (const CxxStd *cxx = find_cxx_std(arg + 5)) {
      opts.notes.push_back(std::string("command-line option '-std=") + cxx->canonical +
                           "' is valid for C++/ObjC++ but not for C");
      return true;
    }
    opts.std_option = arg;
    opts.macro_flags.push_back(arg);
    return true;
  }
  if (strcmp(arg, "-ansi") == 0) {
    opts.std_option = "-std=c90";
    opts.macro_flags.push_back(arg);
    return true;
  }
  if (strcmp(arg, "-P") == 0) {
    ++opts.p_flag;
    return true;
  }
  if (strcmp(arg, "-v") == 0) {
    opts.verbose = true;
    return true;
  }
  if (strcmp(arg, "-nostdinc") == 0) {
    opts.nostdinc = true;
    return true;
  }
  if (strcmp(arg, "-undef") == 0) {
    opts.undef = true;
    opts.macro_flags.push_back(arg);
    return true;
  }
  if (strcmp(arg, "-H") == 0) {
    opts.show_headers = true;
    return true;
  }
  if (strcmp(arg, "-trigraphs") == 0) {
    opts.trigraphs = true;
    return true;
  }
  if (strcmp(arg, "-pedantic") == 0) {
    opts.diags.pedantic = true;
    return true;
  }
  if (strcmp(arg, "-pedantic-errors") == 0) {
    opts.diags.pedantic_errors = true;
    return true;
  }
  if (strcmp(arg, "-fworking-directory") == 0 || strcmp(arg, "-fno-working-directory") == 0) {
    opts.working_dir = arg[2] != 'n';
    return true;
  }
  if (arg[1] == 'w' && arg[2] == 0) return take_warning(arg);
  if ((arg[1] == 'W' || arg[1] == 'f' || arg[1] == 'm') && !is_known_gcc_option(arg))
    return fail("unrecognized command-line option " + quoted(arg));
  if (arg[1] == 'W' && arg[2]) return take_warning(arg);
  if (strcmp(arg, "-pthread") == 0 || arg[1] == 'O' || arg[1] == 'f' || arg[1] == 'm') {
    opts.macro_flags.push_back(arg);
    return true;
  }
  if (arg[1] == 'g') {
    // Level 3 also writes the macros' definitions, as -dD would.
    size_t n = strlen(arg);
    if (arg[n - 1] == '3' && !starts_with(arg, "-gdwarf"))
      return fail("option " + quoted(arg) + " is not supported");
    opts.debug_info = strcmp(arg, "-g0") != 0 && strcmp(arg, "-ggdb0") != 0;
    return true;
  }
  return fail("unrecognized command-line option " + quoted(arg));
}

}  // namespace

bool read_gcc_options(int argc, char **argv, GccOptions &opts, std::string &error) {
  Reader reader{argc, argv, 1, opts, error, false};
  for (; reader.i < argc; ++reader.i)
    if (!reader.take(argv[reader.i])) return false;
  // gcc's driver hands on -M and -MM after -MD and -MMD, so that they decide.
  DepOptions &d = opts.deps;
  d.user_only = d.rule_only ? d.rule_user_only : d.file_user_only;
  if (d.has_own_file) {
    d.file = d.own_file;
    d.has_file = true;
  }
  return true;
}
