// kivcc's reading of a gcc driver command line. Each argument is matched against a table
// of gcc's option spellings (the longest name that fits wins, as in gcc), which tells
// whether it takes the next argument as its value (so that the value is never taken for
// an input), whether kivcpp takes it, and the few that change what kivcc does.
#include "driver_args.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// How an option's value is spelt.
enum class Form {
  Flag,              // the whole word, no value
  Joined,            // the name starts the word; the rest of it is the value
  JoinedOrSeparate,  // the rest of the word, or the next word when nothing follows
  Separate,          // the whole word; the value is the next word
};

// What kivcc does with an option besides handing it to the compiler.
enum class Role {
  Cc,          // nothing: the compiler alone takes it
  Cpp,         // kivcpp takes it too
  Dump,        // -d letters: macro dumps for kivcpp under -E, the compiler's dumps otherwise
  OnlyUnderE,  // -P, -C, -CC: kivcpp's under -E; in a compile, line markers must stay
               // and comments are nothing to the compiler
  Warning,     // -W…: kivcpp takes those about the preprocessor
  Preprocess,  // -E
  DepsOnly,    // -M, -MM: the dependencies instead of the output, which implies -E
  Compile,     // -c
  Assemble,    // -S
  DepsBeside,  // -MD, -MMD
  DepsFile,    // -MF
  DepsTarget,  // -MT, -MQ
  Output,      // -o
  Language,    // -x
  ToCpp,       // -Xpreprocessor: its value is kivcpp's option
  SaveTemps,   // -save-temps, -save-temps=…
  Verbose,     // -v
  DryRun,      // -###
};

struct OptionRule {
  const char *name;
  Form form;
  Role role;
};

using F = Form;
using R = Role;

// gcc's spellings of the options whose reading matters here; any other word starting
// with '-' is a flag for the compiler alone.
constexpr OptionRule option_rules[] = {
    {"-D", F::JoinedOrSeparate, R::Cpp},
    {"-U", F::JoinedOrSeparate, R::Cpp},
    {"-I", F::JoinedOrSeparate, R::Cpp},
    {"-A", F::JoinedOrSeparate, R::Cpp},
    {"-include", F::JoinedOrSeparate, R::Cpp},
    {"-imacros", F::JoinedOrSeparate, R::Cpp},
    {"-iquote", F::JoinedOrSeparate, R::Cpp},
    {"-isystem", F::JoinedOrSeparate, R::Cpp},
    {"-idirafter", F::JoinedOrSeparate, R::Cpp},
    {"-isysroot", F::JoinedOrSeparate, R::Cpp},
    {"-iprefix", F::JoinedOrSeparate, R::Cpp},
    {"-iwithprefix", F::JoinedOrSeparate, R::Cpp},
    {"-iwithprefixbefore", F::JoinedOrSeparate, R::Cpp},
    {"-imultilib", F::JoinedOrSeparate, R::Cpp},
    {"-imultiarch", F::JoinedOrSeparate, R::Cpp},
    {"--sysroot", F::Separate, R::Cpp},
    {"--sysroot=", F::Joined, R::Cpp},
    {"-std=", F::Joined, R::Cpp},
    {"-ansi", F::Flag, R::Cpp},
    {"-undef", F::Flag, R::Cpp},
    {"-nostdinc", F::Flag, R::Cpp},
    {"-trigraphs", F::Flag, R::Cpp},
    {"-traditional-cpp", F::Flag, R::Cpp},
    {"-C", F::Flag, R::OnlyUnderE},
    {"-CC", F::Flag, R::OnlyUnderE},
    {"-P", F::Flag, R::OnlyUnderE},
    {"-H", F::Flag, R::Cpp},
    {"-w", F::Flag, R::Cpp},
    {"-pedantic", F::Flag, R::Cpp},
    {"-pedantic-errors", F::Flag, R::Cpp},
    {"-pthread", F::Flag, R::Cpp},
    // Code generation: the predefined macros follow it.
    {"-O", F::Joined, R::Cpp},
    {"-f", F::Joined, R::Cpp},
    {"-m", F::Joined, R::Cpp},
    {"-g", F::Joined, R::Cpp},
    {"-W", F::Joined, R::Warning},
    {"-Wp,", F::Joined, R::Cpp},
    {"-Wl,", F::Joined, R::Cc},
    {"-Wa,", F::Joined, R::Cc},
    {"-Xpreprocessor", F::Separate, R::ToCpp},
    {"-d", F::Joined, R::Dump},
    {"-dumpbase", F::Separate, R::Cc},
    {"-dumpbase-ext", F::Separate, R::Cc},
    {"-dumpdir", F::Separate, R::Cc},
    {"-dumpversion", F::Flag, R::Cc},
    {"-dumpfullversion", F::Flag, R::Cc},
    {"-dumpmachine", F::Flag, R::Cc},
    {"-dumpspecs", F::Flag, R::Cc},
    {"-E", F::Flag, R::Preprocess},
    {"-M", F::Flag, R::DepsOnly},
    {"-MM", F::Flag, R::DepsOnly},
    {"-c", F::Flag, R::Compile},
    {"-S", F::Flag, R::Assemble},
    {"-MD", F::Flag, R::DepsBeside},
    {"-MMD", F::Flag, R::DepsBeside},
    {"-MG", F::Flag, R::Cpp},
    {"-MP", F::Flag, R::Cpp},
    {"-MF", F::JoinedOrSeparate, R::DepsFile},
    {"-MT", F::JoinedOrSeparate, R::DepsTarget},
    {"-MQ", F::JoinedOrSeparate, R::DepsTarget},
    {"-o", F::JoinedOrSeparate, R::Output},
    {"-x", F::JoinedOrSeparate, R::Language},
    {"-save-temps", F::Joined, R::SaveTemps},
    {"-v", F::Flag, R::Verbose},
    {"-###", F::Flag, R::DryRun},
    // The compiler's and the linker's options with a value of their own.
    {"-L", F::JoinedOrSeparate, R::Cc},
    {"-l", F::JoinedOrSeparate, R::Cc},
    {"-B", F::JoinedOrSeparate, R::Cc},
    {"-T", F::JoinedOrSeparate, R::Cc},
    {"-u", F::JoinedOrSeparate, R::Cc},
    {"-e", F::JoinedOrSeparate, R::Cc},
    {"-z", F::JoinedOrSeparate, R::Cc},
    {"-Tbss", F::Separate, R::Cc},
    {"-Tdata", F::Separate, R::Cc},
    {"-Ttext", F::Separate, R::Cc},
    {"-Xlinker", F::Separate, R::Cc},
    {"-Xassembler", F::Separate, R::Cc},
    {"-aux-info", F::Separate, R::Cc},
    {"--param", F::Separate, R::Cc},
    {"-specs", F::Separate, R::Cc},
    {"-wrapper", F::Separate, R::Cc},
    // clang's, for a KIVCC_CC that is clang.
    {"-Xclang", F::Separate, R::Cc},
    {"-mllvm", F::Separate, R::Cc},
};

// The warnings that the preprocessor gives or that change how it classes them: kivcpp
// takes -W, -Wno-, -Werror= and -Wno-error= of these names.
constexpr const char *cpp_warnings[] = {
    "all",
    "extra",
    "error",
    "pedantic",
    "undef",
    "unused-macros",
    "comment",
    "comments",
    "trigraphs",
    "expansion-to-defined",
    "endif-labels",
    "builtin-macro-redefined",
    "missing-include-dirs",
    "variadic-macros",
    "normalized",
    "cpp",
    "invalid-pch",
    "system-headers",
    "traditional",
    "long-long",
    "multichar",
    "date-time",
    "bidi-chars",
    "c90-c99-compat",
    "c99-c11-compat",
    "c11-c2x-compat",
};

// gcc's long spellings of options kivcpp takes or that change what kivcc does, with the
// short ones gcc reads them as: the value is the next word or follows a '='; joined,
// it makes one word with the short name.
enum class LongValue { None, Separate, Joined, OptionalJoined };

struct LongOption {
  const char *name;
  const char *short_name;
  LongValue value;
};

constexpr LongOption long_options[] = {
    {"--define-macro", "-D", LongValue::Joined},
    {"--undefine-macro", "-U", LongValue::Joined},
    {"--include-directory", "-I", LongValue::Joined},
    {"--include-directory-after", "-idirafter", LongValue::Separate},
    {"--include-prefix", "-iprefix", LongValue::Separate},
    {"--include-with-prefix", "-iwithprefix", LongValue::Separate},
    {"--include-with-prefix-after", "-iwithprefix", LongValue::Separate},
    {"--include-with-prefix-before", "-iwithprefixbefore", LongValue::Separate},
    {"--include", "-include", LongValue::Separate},
    {"--imacros", "-imacros", LongValue::Separate},
    {"--assert", "-A", LongValue::Separate},
    {"--output", "-o", LongValue::Separate},
    {"--language", "-x", LongValue::Separate},
    {"--std", "-std=", LongValue::Joined},
    {"--machine", "-m", LongValue::Joined},
    {"--optimize", "-O", LongValue::OptionalJoined},
    {"--debug", "-g", LongValue::OptionalJoined},
    {"--compile", "-c", LongValue::None},
    {"--preprocess", "-E", LongValue::None},
    {"--assemble", "-S", LongValue::None},
    {"--dependencies", "-M", LongValue::None},
    {"--user-dependencies", "-MM", LongValue::None},
    {"--write-dependencies", "-MD", LongValue::None},
    {"--write-user-dependencies", "-MMD", LongValue::None},
    {"--print-missing-file-dependencies", "-MG", LongValue::None},
    {"--ansi", "-ansi", LongValue::None},
    {"--trigraphs", "-trigraphs", LongValue::None},
    {"--traditional-cpp", "-traditional-cpp", LongValue::None},
    {"--comments", "-C", LongValue::None},
    {"--comments-in-macros", "-CC", LongValue::None},
    {"--no-line-commands", "-P", LongValue::None},
    {"--trace-includes", "-H", LongValue::None},
    {"--no-standard-includes", "-nostdinc", LongValue::None},
    {"--undef", "-undef", LongValue::None},
    {"--pedantic", "-pedantic", LongValue::None},
    {"--pedantic-errors", "-pedantic-errors", LongValue::None},
    {"--no-warnings", "-w", LongValue::None},
    {"--all-warnings", "-Wall", LongValue::None},
    {"--extra-warnings", "-Wextra", LongValue::None},
    {"--verbose", "-v", LongValue::None},
    {"--save-temps", "-save-temps", LongValue::None},
    {"--pthread", "-pthread", LongValue::None},
};

// Rewrites the long spellings in args as the short ones, in place.
void shorten_long_options(std::vector<std::string> &args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &arg = args[i];
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    const LongOption *opt = nullptr;
    for (const LongOption &o : long_options)
      if (arg.compare(0, 2, "--") == 0 && name == o.name) opt = &o;
    if (!opt || (opt->value == LongValue::None && eq != std::string::npos)) {
      out.push_back(arg);
      continue;
    }
    bool has_value = eq != std::string::npos;
    std::string value = has_value ? arg.substr(eq + 1) : "";
    if (!has_value && (opt->value == LongValue::Separate || opt->value == LongValue::Joined)) {
      if (i + 1 == args.size()) {  // the compiler reports the missing value
        out.push_back(arg);
        continue;
      }
      value = args[++i];
    }
    if (opt->value == LongValue::Separate) {
      out.push_back(opt->short_name);
      out.push_back(value);
    } else {
      out.push_back(opt->short_name + value);
    }
  }
  args.swap(out);
}

// The rule whose name fits arg best: the longest that matches, as gcc picks.
const OptionRule *match_rule(std::string_view arg) {
  const OptionRule *best = nullptr;
  size_t best_len = 0;
  for (const OptionRule &r : option_rules) {
    size_t len = strlen(r.name);
    bool whole = r.form == Form::Flag || r.form == Form::Separate;
    bool fits = whole ? arg == r.name : arg.substr(0, len) == r.name;
    if (fits && len > best_len) {
      best = &r;
      best_len = len;
    }
  }
  return best;
}

bool is_cpp_warning(std::string_view w) {
  // -W… names: drop "no-", then "error=", and a "=value".
  if (w.substr(0, 3) == "no-") w.remove_prefix(3);
  if (w.substr(0, 6) == "error=") w.remove_prefix(6);
  size_t eq = w.find('=');
  if (eq != std::string_view::npos) w = w.substr(0, eq);
  for (const char *name : cpp_warnings)
    if (w == name) return true;
  return false;
}

// gcc's reading of a response file: words split at white space, with '…' and "…"
// quoting and a backslash taking the next character as it stands.
std::vector<std::string> split_response_text(const std::string &text) {
  std::vector<std::string> words;
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && isspace(static_cast<unsigned char>(text[i]))) i++;
    if (i == n) break;
    std::string word;
    char quote = 0;
    for (; i < n; i++) {
      char c = text[i];
      if (c == '\\' && i + 1 < n) {
        word += text[++i];
      } else if (quote) {
        if (c == quote)
          quote = 0;
        else
          word += c;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (isspace(static_cast<unsigned char>(c))) {
        break;
      } else {
        word += c;
      }
    }
    words.push_back(word);
  }
  return words;
}

bool read_whole_file(const char *path, std::string &text) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char buf[8192];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// An @file that does not open stays a word, as in gcc; depth bounds files that name
// themselves.
void expand_argument(const std::string &arg, std::vector<std::string> &out, int depth) {
  std::string text;
  if (arg.size() < 2 || arg[0] != '@' || depth > 32 || !read_whole_file(arg.c_str() + 1, text)) {
    out.push_back(arg);
    return;
  }
  for (const std::string &w : split_response_text(text)) expand_argument(w, out, depth + 1);
}

bool has_suffix(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The name without its directory part.
std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name with the suffix of its last part (from its last '.') replaced by suffix.
std::string replace_suffix(const std::string &path, const char *suffix) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string stem = dot != std::string::npos && dot > start ? path.substr(0, dot) : path;
  return stem + suffix;
}

// gcc's name for the dependency file of -MD beside a compile: -o's with ".d", else the
// input's base name with ".d" in the working directory.
std::string deps_file_name(const DriverArgs &d, const DriverInput &in) {
  if (d.has_output) return replace_suffix(d.output, ".d");
  return replace_suffix(base_name(d.args[in.arg]), ".d");
}

}  // namespace

void read_driver_args(int argc, char **argv, DriverArgs &d) {
  for (int i = 0; i < argc; i++) expand_argument(argv[i], d.args, 0);
  shorten_long_options(d.args);
  struct CppWord {
    std::string text;
    bool only_under_e;  // -d letters, -P
    bool deps_beside;
  };
  std::vector<CppWord> words;
  std::string lang = "none";
  bool preprocess = false, compile = false, assemble = false;
  const std::vector<std::string> &a = d.args;
  for (size_t i = 0; i < a.size(); i++) {
    const std::string &arg = a[i];
    if (arg.size() < 2 || arg[0] != '-') {
      bool c_lang = lang == "c" || (lang == "none" && has_suffix(arg, ".c"));
      d.inputs.push_back({i, lang, c_lang});
      continue;
    }
    const OptionRule *rule = match_rule(arg);
    if (!rule) continue;
    size_t name_len = strlen(rule->name);
    bool separate = rule->form == Form::Separate ||
                    (rule->form == Form::JoinedOrSeparate && arg.size() == name_len);
    if (separate && i + 1 >= a.size()) continue;  // the compiler reports the missing value
    std::string value = separate ? a[i + 1] : arg.substr(name_len);
    std::vector<std::string> spelling = {arg};
    if (separate) spelling.push_back(a[++i]);
    auto to_cpp = [&](bool only_under_e = false, bool deps_beside = false) {
      for (const std::string &w : spelling) words.push_back({w, only_under_e, deps_beside});
    };
    switch (rule->role) {
      case Role::Cc:
        break;
      case Role::Cpp:
        to_cpp();
        break;
      case Role::Dump:
        if (value.find_first_of("MDNIU") != std::string::npos) d.macro_dump = true;
        to_cpp(true);
        break;
      case Role::OnlyUnderE:
        to_cpp(true);
        break;
      case Role::Warning:
        if (is_cpp_warning(value)) to_cpp();
        break;
      case Role::Preprocess:
        preprocess = true;
        break;
      case Role::DepsOnly:
        preprocess = true;
        to_cpp();
        break;
      case Role::Compile:
        compile = true;
        break;
      case Role::Assemble:
        assemble = true;
        break;
      case Role::DepsBeside:
        d.make_deps = true;
        to_cpp(false, true);
        break;
      case Role::DepsFile:
        d.deps_file_given = true;
        to_cpp();
        break;
      case Role::DepsTarget:
        d.deps_target_given = true;
        to_cpp();
        break;
      case Role::Output:
        d.has_output = true;
        d.output = value;
        break;
      case Role::Language:
        lang = value;
        d.language_args.push_back(separate ? i - 1 : i);
        break;
      case Role::ToCpp:
        words.push_back({value, false, false});
        break;
      case Role::SaveTemps:
        d.save_temps = true;
        d.save_temps_cwd = value == "=cwd";
        break;
      case Role::Verbose:
        d.verbose = true;
        to_cpp();
        break;
      case Role::DryRun:
        d.dry_run = true;
        break;
    }
  }
  d.mode = preprocess ? DriverMode::Preprocess
           : assemble ? DriverMode::Assemble
           : compile  ? DriverMode::Compile
                      : DriverMode::Link;
  bool under_e = d.mode == DriverMode::Preprocess;
  if (under_e) d.make_deps = false;  // kivcpp derives the names itself, as gcc -E does
  for (const CppWord &w : words) {
    if (w.only_under_e && !under_e) continue;
    if (w.deps_beside) d.deps_option = d.cpp_options.size();
    d.cpp_options.push_back(w.text);
  }
  // An input of -E in C: a source of any suffix but those the compiler reads as
  // something else.
  if (under_e) {
    for (DriverInput &in : d.inputs) {
      const std::string &name = a[in.arg];
      in.is_c =
          in.lang == "c" || in.lang == "c-header" ||
          (in.lang == "none" && (name == "-" || has_suffix(name, ".c") || has_suffix(name, ".h")));
    }
  }
}

bool needs_kivcpp(const DriverArgs &d) {
  if (d.inputs.empty()) return false;
  if (d.mode == DriverMode::Preprocess && d.macro_dump) return false;
  if (d.has_output && d.inputs.size() > 1 && d.mode != DriverMode::Link) return false;
  for (const DriverInput &in : d.inputs)
    if (in.is_c) return true;
  return false;
}

std::vector<std::string> one_input_arguments(const DriverArgs &d, size_t n) {
  std::vector<std::string> v;
  size_t next_input = 0, next_language = 0;
  for (size_t i = 0; i < d.args.size(); i++) {
    bool is_input = next_input < d.inputs.size() && d.inputs[next_input].arg == i;
    if (is_input && next_input++ != n) continue;
    // A -x after the input would draw a warning, having nothing to apply to.
    bool is_language =
        next_language < d.language_args.size() && d.language_args[next_language] == i;
    if (is_language) {
      next_language++;
      if (i > d.inputs[n].arg) {
        if (d.args[i] == "-x") i++;
        continue;
      }
    }
    v.push_back(d.args[i]);
  }
  return v;
}

std::string preprocessed_name(const std::string &source) {
  return replace_suffix(base_name(source), ".i");
}

std::vector<std::string> cpp_arguments(const DriverArgs &d, const DriverInput &in,
                                       const std::string &out) {
  std::vector<std::string> v;
  for (size_t i = 0; i < d.cpp_options.size(); i++) {
    v.push_back(d.cpp_options[i]);
    if (!d.make_deps || i != d.deps_option) continue;
    // -MD beside a compile: the file and the target that gcc derives from -o.
    if (!d.deps_file_given) {
      v.push_back("-MF");
      v.push_back(deps_file_name(d, in));
    }
    if (!d.deps_target_given && d.has_output) {
      v.push_back("-MQ");
      v.push_back(d.output);
    }
  }
  // A source that is C by -x keeps its -x (a header is C to the preprocessor); the others
  // are C by their names.
  if (in.lang != "none") {
    v.push_back("-x");
    v.push_back(in.lang == "c-header" ? "c" : in.lang);
  }
  v.push_back(d.args[in.arg]);
  if (!out.empty()) {
    v.push_back("-o");
    v.push_back(out);
  } else if (d.has_output) {
    v.push_back("-o");
    v.push_back(d.output);
  }
  return v;
}

std::vector<std::string> cc_arguments(const DriverArgs &d,
                                      const std::vector<std::string> &replacement) {
  std::vector<std::string> v;
  size_t next_input = 0;
  for (size_t i = 0; i < d.args.size(); i++) {
    if (next_input == d.inputs.size() || d.inputs[next_input].arg != i) {
      v.push_back(d.args[i]);
      continue;
    }
    const DriverInput &in = d.inputs[next_input];
    const std::string &file = replacement[next_input++];
    if (file.empty()) {
      v.push_back(d.args[i]);
      continue;
    }
    v.push_back("-x");
    v.push_back("cpp-output");
    v.push_back(file);
    // The language of the inputs that follow is the user's again; a -x after the last
    // input would draw a warning, and the next source sets its own.
    if (next_input < d.inputs.size() && replacement[next_input].empty()) {
      v.push_back("-x");
      v.push_back(in.lang);
    }
  }
  return v;
}
