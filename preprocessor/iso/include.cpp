// Include search and entering files: the search list, the facts found by stat about
// each path tried (kept, since a header is looked up many times), #pragma once and
// guards, and #include, #include_next and #import.
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "internal.h"
#include "../depfile.h"
#include "../paths.h"
#include "../system.h"

namespace iso {

// ============================== Includes =============================================

std::vector<std::string> search_dirs;  // -iquote, -I, then the system list
size_t first_bracket_dir;
size_t first_system_dir;
std::unordered_set<std::string> &once_files =
    *new std::unordered_set<std::string>;  // dev:ino of files with #pragma once or #import
static std::unordered_set<std::string> &read_files =
    *new std::unordered_set<std::string>;  // dev:ino of every file entered, for #import
// Files known to be wholly guarded by #ifndef MACRO, with the macro.
std::unordered_map<std::string, Sym *> &guarded_files = *new std::unordered_map<std::string, Sym *>;

static std::unordered_map<std::string, FileFacts> &path_facts =
    *new std::unordered_map<std::string, FileFacts>;

static FileFacts &file_facts(const std::string &path) {
  auto it = path_facts.find(path);
  if (it != path_facts.end()) return it->second;
  FileFacts f;
  struct stat st;
  bool ok = lstat(path.c_str(), &st) == 0;
  if (ok && S_ISLNK(st.st_mode)) {
    f.link = true;
    ok = stat(path.c_str(), &st) == 0;
  }
  if (ok) {
    f.exists = true;
    f.dir = S_ISDIR(st.st_mode);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  return path_facts.emplace(path, std::move(f)).first->second;
}
static std::unordered_map<std::string, std::string> &real_paths =
    *new std::unordered_map<std::string, std::string>;

// realpath(), remembered.
static std::string real_path_of(const std::string &path) {
  auto it = real_paths.find(path);
  if (it != real_paths.end()) return it->second;
  std::string real = path;
  if (char *r = realpath(path.c_str(), nullptr)) {
    real = r;
    free(r);
  }
  real_paths.emplace(path, real);
  return real;
}

// The real path of a file when it is shorter than the path (as gcc names system
// headers). Only a file that is a link needs a realpath of its own; for the others the
// real path of their directory is enough, and directories are few.
static std::unordered_map<std::string, std::string> &shorter_paths =
    *new std::unordered_map<std::string, std::string>;

static std::string shorter_real_path_uncached(const std::string &path) {
  std::string real;
  size_t slash = path.rfind('/');
  if (file_facts(path).link)
    real = real_path_of(path);
  else if (slash != std::string::npos)
    real = real_path_of(path.substr(0, slash + 1)) + path.substr(slash);
  else
    return path;
  return real.size() < path.size() ? real : path;
}

static std::string shorter_real_path(const std::string &path) {
  auto it = shorter_paths.find(path);
  if (it != shorter_paths.end()) return it->second;
  std::string shorter = shorter_real_path_uncached(path);
  shorter_paths.emplace(path, shorter);
  return shorter;
}

bool is_readable_file(const std::string &path) {
  const FileFacts &f = file_facts(path);
  return f.exists && !f.dir;
}

static std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Finds an include file: the includer's directory for "...", then the -I directories,
// then the system list; #include_next starts after the directory of the current file.
bool find_include(const std::string &name, bool angled, bool next, std::string &path,
                  int &dir_index, int &sysp) {
  sysp = 0;
  dir_index = -1;
  if (!name.empty() && name[0] == '/') {
    path = name;
    return is_readable_file(path);
  }
  size_t start = angled ? first_bracket_dir : 0;
  if (next && src && src->dir_index >= 0) {
    start = static_cast<size_t>(src->dir_index) + 1;
  } else if (!angled && !next) {
    set_joined_path(path, src ? dir_of(src->path) : std::string(), name);
    if (is_readable_file(path)) {
      sysp = src ? src->sysp : 0;
      return true;
    }
  }
  for (size_t i = start; i < search_dirs.size(); ++i) {
    set_joined_path(path, search_dirs[i], name);
    if (is_readable_file(path)) {
      dir_index = static_cast<int>(i);
      sysp = i >= first_system_dir ? 2 : 0;
      return true;
    }
  }
  return false;
}

std::string file_key(dev_t dev, ino_t ino) {
  return std::to_string(static_cast<unsigned long long>(dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(ino));
}

// The device:inode key of a file by path ("" when it cannot be had), made once a path:
// a header included again is looked up by it before #pragma once and its guard decide.
static const std::string &file_key_of(FileFacts &f) {
  if (f.exists && f.key.empty()) f.key = file_key(f.dev, f.ino);
  return f.key;
}

// Input buffers of files that were left, for the next file to use.
std::vector<char *> &spare_buffers = *new std::vector<char *>;

static char *take_buffer() {
  if (spare_buffers.empty()) return static_cast<char *>(iso_alloc(READ_BLOCK * 2 + 1));
  char *b = spare_buffers.back();
  spare_buffers.pop_back();
  return b;
}

// Makes f the file being read; facts, when given, are those of the file found by stat.
void push_file(FILE *f, const std::string &path, int dir_index, int sysp, int include_line,
               const FileFacts *facts) {
  Src *s = new Src;
  s->f = f;
  s->path = path;
  s->name = file_name(path);
  s->dir_index = dir_index;
  s->sysp = sysp;
  s->buf = take_buffer();
  s->cond_base = conds.size();
  s->include_line = include_line;
  struct stat st;
  if (facts && facts->exists) {
    s->dev = facts->dev;
    s->ino = facts->ino;
  } else if (fstat(fileno(f), &st) == 0) {
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  read_files.insert(file_key(s->dev, s->ino));
  srcs.push_back(s);
  src = s;
}

// What a file's guard is kept under, as gcc tells files apart for it: the name as written
// and the directory it was found in (the includer's, by its name; a search directory, by
// its place; none for an absolute name). The same file reached another way is read again.
std::string guard_key_of(const std::string &name, int dir_index, const std::string &dir) {
  std::string key = !name.empty() && name[0] == '/' ? std::string("A")
                    : dir_index >= 0                ? "I" + std::to_string(dir_index)
                                                    : "D" + dir;
  key += '\0';
  key += name;
  return key;
}

// -H: each header entered, and at the end those that a guard would have kept from being
// read twice, as gcc lists them: the headers entered once that neither a guard nor
// #pragma once marked. The input's headers are known by their guard keys, as gcc knows
// its entries; those that the -include and -imacros files enter, by their paths
// without a leading "./", and only when the input enters no header of that path.
struct HeaderSeen {
  std::string path;
  int entries = 0;
  bool guarded = false;
};
static std::unordered_map<std::string, HeaderSeen> &input_headers =
    *new std::unordered_map<std::string, HeaderSeen>;
static std::unordered_map<std::string, HeaderSeen> &forced_headers =
    *new std::unordered_map<std::string, HeaderSeen>;

static std::string without_dot_slash(const std::string &path) {
  return path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
}

// The record of a header being read: the forced includes are read with a floor above 1.
static HeaderSeen &header_seen(const std::string &path, const std::string &guard_key) {
  if (leave_floor == 1) return input_headers[guard_key];
  return forced_headers[without_dot_slash(path)];
}

void count_header(const std::string &path, const std::string &guard_key) {
  HeaderSeen &h = header_seen(path, guard_key);
  h.path = path;
  ++h.entries;
}

// gcc names none of the files that the -include and -imacros files read.
static void show_header(const std::string &path, const std::string &guard_key) {
  if (leave_floor == 1) {
    std::string line(srcs.size() - 1, '.');
    line += ' ';
    line += path;
    fprintf(stderr, "%s\n", line.c_str());
  }
  count_header(path, guard_key);
}

void note_header_left(const Src &s, bool guarded) {
  HeaderSeen &h = header_seen(s.path, s.guard_key);
  h.guarded = h.guarded || guarded || once_files.count(file_key(s.dev, s.ino));
}

void report_missing_guards() {
  std::vector<std::string> names;
  std::unordered_set<std::string> input_paths;
  for (const auto &h : input_headers) {
    input_paths.insert(without_dot_slash(h.second.path));
    if (h.second.entries == 1 && !h.second.guarded) names.push_back(h.second.path);
  }
  for (const auto &h : forced_headers)
    if (h.second.entries == 1 && !h.second.guarded && !input_paths.count(h.first))
      names.push_back(h.second.path);
  if (names.empty()) return;
  std::sort(names.begin(), names.end());
  fputs("Multiple include guards may be useful for:\n", stderr);
  for (const std::string &n : names) fprintf(stderr, "%s\n", n.c_str());
}

// Opens and enters an include file found at path; guard_key as guard_key_of makes it.
// #import makes the file once-only and does not enter it when it has been read before,
// as gcc does.
static void enter_include(const std::string &found, int dir_index, int sysp,
                          const std::string &guard_key, bool import) {
  std::string path = found;
  if (sysp) {
    // A system header goes by its real path when that is shorter, as gcc names it.
    path = shorter_real_path(found);
  }
  // What a system header includes is a system header, wherever it is found.
  sysp = std::max(sysp, src->sysp);
  if (static_cast<int>(srcs.size()) > INCLUDE_DEPTH_MAX)
    iso_fatal("#include nested depth " + std::to_string(srcs.size()) + " exceeds maximum of " +
              std::to_string(INCLUDE_DEPTH_MAX));
  // The real path names the same file as the path found.
  FileFacts &facts = file_facts(found);
  const std::string &key = file_key_of(facts);
  if (!key.empty()) {
    if (once_files.count(key)) return;
    if (import) {
      once_files.insert(key);
      if (read_files.count(key)) return;
    }
  }
  auto g = guarded_files.find(guard_key);
  if (g != guarded_files.end() && g->second->macro) return;
  FILE *f = open_source(path.c_str(), "r");
  if (!f) iso_fatal(path + ": " + strerror(errno));
  int line = presumed_line(src->phys_line + 1, src->line_delta);
  const char *parent = src->name;
  int parent_sysp = src->sysp;
  push_file(f, path, dir_index, sysp, line, &facts);
  src->guard_key = guard_key;
  if (dep_recording) dep_add_file(path, sysp, guard_key);
  if (kiv_show_headers) show_header(path, guard_key);
  file_change_enter(line_after(line, -1), parent, parent_sysp);
}

// The directories a header was looked for in and not found, by its name. As gcc keeps
// what each search found, a later search that reaches one of them takes the miss as it
// stands, silently: the header is reported (or named in a rule) once.
static std::unordered_map<std::string, std::unordered_set<std::string>> &missed_in =
    *new std::unordered_map<std::string, std::unordered_set<std::string>>;

// Whether a search for name that found nothing had been made before along the way, and
// records the directories it went through.
static bool missed_before(const std::string &name, bool angled, bool next) {
  std::vector<std::string> dirs;
  size_t start = angled ? first_bracket_dir : 0;
  if (next && src->dir_index >= 0)
    start = static_cast<size_t>(src->dir_index) + 1;
  else if (!angled && !next)
    dirs.push_back(dir_of(src->path));
  dirs.insert(dirs.end(), search_dirs.begin() + static_cast<long>(start), search_dirs.end());
  std::unordered_set<std::string> &seen = missed_in[name];
  bool before = false;
  for (const std::string &d : dirs) before = !seen.insert(d).second || before;
  return before;
}

void do_include(bool next, bool import) {
  std::string name;
  bool angled;
  if (next && srcs.size() == 1) {
    iso_warn("#include_next in primary source file");
    next = false;
  }
  bool ok = read_header_name(true, name, angled);
  if (!ok) {
    iso_error("#include expects \"FILENAME\" or <FILENAME>");
    skip_line();
    return;
  }
  check_eol(next ? "include_next" : "include");
  if (name.empty()) {
    iso_error(std::string("empty filename in #") + (next ? "include_next" : "include"));
    return;
  }
  std::string path;
  int dir_index, sysp;
  if (!find_include(name, angled, next, path, dir_index, sysp)) {
    // A header still to be generated (-MG) counts as found, and empty; so does one that
    // a rule alone is wanted for and would not name.
    if (dep_recording && missed_before(name, angled, next)) return;
    MissingHeader missing =
        dep_recording ? dep_missing_header(name, angled, src->sysp) : MISSING_FATAL;
    if (missing == MISSING_FATAL) iso_fatal(name + ": No such file or directory");
    if (missing == MISSING_WARNED) iso_warn(name + ": No such file or directory");
    return;
  }
  in_directive = false;
  enter_include(path, dir_index, sysp, guard_key_of(name, dir_index, dir_of(src->path)), import);
}

// A -I directory that is one of the system list (the same directory, by device and
// inode) is left out, as gcc leaves it out: its headers stay system headers.
void drop_system_duplicates() {
  std::vector<std::string> kept;
  for (size_t i = 0; i < first_system_dir; ++i) {
    const FileFacts &d = file_facts(search_dirs[i]);
    bool system = false;
    for (size_t j = first_system_dir; j < search_dirs.size() && d.exists && !system; ++j) {
      const FileFacts &sys = file_facts(search_dirs[j]);
      system = sys.exists && sys.dev == d.dev && sys.ino == d.ino;
    }
    if (!system) kept.push_back(search_dirs[i]);
  }
  search_dirs.erase(search_dirs.begin(), search_dirs.begin() + static_cast<long>(first_system_dir));
  search_dirs.insert(search_dirs.begin(), kept.begin(), kept.end());
  first_system_dir = kept.size();
}

}  // namespace iso
