// The C compiler's predefined macros for a set of options. Running the compiler
// (`CC -dM -E -nostdinc -x c /dev/null FLAGS`) costs more than preprocessing a file, so
// an answer is learned once and kept:
//  - when kiv is configured, cmake/system.cmake asks the compiler for the sets of the
//    options that commonly change the macros (none, each -std name and -ansi, each -O
//    level, the PIC/PIE options, -pthread) and compiles them in (gcc_macros_config.h);
//    a command line of those options is made from them here: the set of its standard,
//    then for each other option the difference its own set makes to the bare set;
//  - any other set of options is asked of the compiler once per compiler identity (its
//    path, device, inode, size and time of change) and set of options, and kept in the
//    user's cache ($XDG_CACHE_HOME/kiv, else ~/.cache/kiv), one file per answer.
// KIV_CC names another compiler to ask; the configured sets serve only the compiler
// they were learned from, unchanged since.
#include "gcc_macros.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "gcc_macros_seams.h"

extern char **environ;

// One set learned when kiv was configured: the option that made it ("" for none) and
// its -dM lines, as indices into learned_lines, in the order -dM lists them.
struct LearnedSet {
  const char *flag;
  const unsigned short *lines;
  size_t count;
};

#include "gcc_macros_config.h"

using Macros = std::vector<PredefinedMacro>;

// ---- Reading -dM output ---------------------------------------------------------

// "#define NAME VALUE", "#define NAME(PARAMS) VALUE" or "#define NAME " (empty value).
static bool parse_define(const char *line, size_t len, PredefinedMacro &m) {
  static const char prefix[] = "#define ";
  const size_t plen = sizeof prefix - 1;
  if (len <= plen || memcmp(line, prefix, plen) != 0) return false;
  const char *p = line + plen, *end = line + len;
  const char *name_end = p;
  while (name_end < end && *name_end != ' ' && *name_end != '(') ++name_end;
  if (name_end == p) return false;
  if (name_end < end && *name_end == '(') {
    name_end =
        static_cast<const char *>(memchr(name_end, ')', static_cast<size_t>(end - name_end)));
    if (!name_end) return false;
    ++name_end;
  }
  m.name.assign(p, name_end);
  if (name_end < end && *name_end == ' ') ++name_end;
  m.value.assign(name_end, end);
  return true;
}

// The whole output of -dM: every line a definition, the last one ended.
static bool parse_dm(const std::string &text, Macros &out) {
  out.clear();
  if (!text.empty() && text.back() != '\n') return false;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    PredefinedMacro m;
    if (!parse_define(text.data() + at, nl - at, m)) return false;
    out.push_back(std::move(m));
    at = nl + 1;
  }
  return true;
}

// ---- The configured sets ----------------------------------------------------------

static const LearnedSet *find_learned(const std::string &flag) {
  for (const LearnedSet *s = learned_sets; s->flag; ++s)
    if (flag == s->flag) return s;
  return nullptr;
}

// A set as the indices of its lines in learned_lines, in order.
using Lines = std::vector<unsigned short>;

// Each line's name as a number, lines of one name sharing it, so that sets are
// compared without a string; found once, and how many names there are.
static const std::vector<int> &line_names(size_t &count) {
  static std::vector<int> names;
  static size_t name_count;
  if (names.empty()) {
    std::unordered_map<std::string, int> ids;
    for (const char *const *line = learned_lines; *line; ++line) {
      PredefinedMacro m;
      parse_define(*line, strlen(*line), m);
      names.push_back(ids.emplace(m.name, static_cast<int>(ids.size())).first->second);
    }
    name_count = ids.size();
  }
  count = name_count;
  return names;
}

// The names of `base` that keep their place among the others in `with`: the longest
// run of them in the same order in both (longest increasing subsequence of their places
// in base, taken in with's order). The rest moved, as names do in gcc's hash table
// when an option adds or removes names beside them.
static std::vector<bool> names_in_place(const Lines &base, const Lines &with) {
  size_t count;
  const std::vector<int> &name = line_names(count);
  std::vector<int> place(count, -1);
  for (size_t i = 0; i < base.size(); ++i) place[name[base[i]]] = static_cast<int>(i);
  std::vector<int> seq;  // places in base, in with's order
  for (unsigned short line : with)
    if (place[name[line]] >= 0) seq.push_back(place[name[line]]);
  std::vector<size_t> tails;  // tails[k]: index in seq of the least end of a run of k+1
  std::vector<size_t> prev(seq.size(), SIZE_MAX);
  for (size_t k = 0; k < seq.size(); ++k) {
    auto it = std::lower_bound(tails.begin(), tails.end(), seq[k],
                               [&](size_t t, int v) { return seq[t] < v; });
    size_t len = static_cast<size_t>(it - tails.begin());
    if (len > 0) prev[k] = tails[len - 1];
    if (it == tails.end())
      tails.push_back(k);
    else
      *it = k;
  }
  std::vector<bool> kept(count);
  for (size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX; k = prev[k])
    kept[name[base[static_cast<size_t>(seq[k])]]] = true;
  return kept;
}

// Makes to `target` the difference that an option makes to the bare set: `with` is the
// bare set `base` under that option. Names it removes go, values it changes change,
// names it adds (or moves) go after the name they follow under the option.
static void apply_difference(const Lines &base, const Lines &with, Lines &target) {
  size_t count;
  const std::vector<int> &name = line_names(count);
  std::vector<bool> kept = names_in_place(base, with);
  std::vector<int> base_line(count, -1), with_line(count, -1);
  for (unsigned short line : base) base_line[name[line]] = line;
  for (unsigned short line : with) with_line[name[line]] = line;
  Lines out;
  std::vector<bool> moved_here(count), in_out(count);
  for (unsigned short line : target) {
    int n = name[line];
    if (base_line[n] >= 0) {
      if (with_line[n] < 0) continue;
      if (!kept[n]) {
        moved_here[n] = true;
        continue;
      }
      if (with_line[n] != base_line[n]) line = static_cast<unsigned short>(with_line[n]);
    }
    out.push_back(line);
    in_out[n] = true;
  }
  for (size_t i = 0; i < with.size(); ++i) {
    int n = name[with[i]];
    bool added = base_line[n] < 0;
    if (added ? in_out[n] : !moved_here[n]) continue;
    auto pos = out.begin();
    for (size_t j = i; j-- > 0;) {
      int before = name[with[j]];
      if (!in_out[before]) continue;
      pos = std::find_if(out.begin(), out.end(),
                         [&](unsigned short l) { return name[l] == before; }) +
            1;
      break;
    }
    out.insert(pos, with[i]);
    in_out[n] = true;
  }
  target = std::move(out);
}

// The configured options of a command line, each family's last one as gcc takes it:
// the standard, the optimization level, the PIC/PIE option and -pthread. False for an
// option outside them, and for a mix of PIC/PIE options with a negative one, whose
// effect depends on which.
struct ConfiguredKey {
  std::string standard, level, pic;
  bool pthread = false;
};

static bool read_configured_key(const std::vector<std::string> &flags, ConfiguredKey &key) {
  static const char *const pic_flags[] = {"-fpic", "-fPIC", "-fpie", "-fPIE"};
  static const char *const no_pic_flags[] = {"-fno-pic", "-fno-PIC", "-fno-pie", "-fno-PIE"};
  int pic_count = 0;
  bool negative = false;
  for (const std::string &f : flags) {
    if (f == "-ansi" || f.compare(0, 5, "-std=") == 0) {
      key.standard = f;
    } else if (f == "-O") {
      key.level = "-O1";
    } else if (f.size() == 3 && f[1] == 'O' && f[2] >= '1' && f[2] <= '9') {
      key.level = f[2] <= '3' ? f : "-O3";  // above 3 is 3
    } else if (f == "-O0") {
      key.level.clear();
    } else if (f == "-Os" || f == "-Og" || f == "-Ofast") {
      key.level = f;
    } else if (std::find(std::begin(pic_flags), std::end(pic_flags), f) != std::end(pic_flags)) {
      key.pic = f;
      ++pic_count;
    } else if (std::find(std::begin(no_pic_flags), std::end(no_pic_flags), f) !=
               std::end(no_pic_flags)) {
      key.pic = f;
      ++pic_count;
      negative = true;
    } else if (f == "-pthread") {
      key.pthread = true;
    } else {
      return false;
    }
  }
  return !(negative && pic_count > 1);
}

// The configured compiler's identity when kiv was configured: its real path, size and
// time of change; the sets serve it only while these hold.
static bool configured_compiler_unchanged(const std::string &compiler) {
  if (!*configured_cc_real) return false;
  char real[PATH_MAX];
  struct stat st;
  if (!realpath(compiler.c_str(), real) || strcmp(real, configured_cc_real) != 0) return false;
  return stat(real, &st) == 0 && static_cast<long long>(st.st_size) == configured_cc_size &&
         static_cast<long long>(st.st_mtime) == configured_cc_mtime;
}

static bool compose_learned(const std::vector<std::string> &flags, Macros &out) {
  ConfiguredKey key;
  if (!read_configured_key(flags, key)) return false;
  const LearnedSet *bare = find_learned("");
  const LearnedSet *standard = find_learned(key.standard);
  if (!bare || !standard) return false;
  Lines base(bare->lines, bare->lines + bare->count);
  Lines lines(standard->lines, standard->lines + standard->count);
  std::vector<const std::string *> others = {&key.level, &key.pic};
  const std::string pthread = "-pthread";
  if (key.pthread) others.push_back(&pthread);
  for (const std::string *f : others) {
    if (f->empty()) continue;
    const LearnedSet *with = find_learned(*f);
    if (!with) return false;
    apply_difference(base, Lines(with->lines, with->lines + with->count), lines);
  }
  out.resize(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const char *line = learned_lines[lines[i]];
    parse_define(line, strlen(line), out[i]);
  }
  return true;
}

const char *configured_macros_compiler() {
  return configured_cc;
}

bool compose_configured_macros(const std::vector<std::string> &flags, Macros &out) {
  return *configured_cc && configured_compiler_unchanged(configured_cc) &&
         compose_learned(flags, out);
}

// ---- The compiler -------------------------------------------------------------------

// KIV_CC, else the configured compiler, else cc.
static std::string compiler_name() {
  const char *env = getenv("KIV_CC");
  if (env && *env) return env;
  return *configured_cc ? configured_cc : "cc";
}

// The file a command name runs: as it stands when it has a '/', else the first
// executable one of that name in the PATH's directories.
static bool find_program(const std::string &name, std::string &path) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return true;
  }
  const char *env = getenv("PATH");
  std::string dirs = env ? env : "/usr/bin:/bin";
  size_t at = 0;
  for (;;) {
    size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return true;
    }
    if (colon == std::string::npos) return false;
    at = colon + 1;
  }
}

// Reads both pipes to their ends (a child that fills one while the other is read would
// otherwise wait for ever).
static void read_child(int out_fd, int err_fd, std::string &out, std::string &err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *texts[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        texts[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto &fd : fds)
    if (fd.fd >= 0) close(fd.fd);
}

// The first line of what the compiler wrote to standard error, for a message.
static std::string first_line(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? line : ": " + line;
}

// Runs `program -dM -E -nostdinc -x c /dev/null FLAGS...`, each flag one argument as it
// stands (no shell reads them), and gives back its standard output. -nostdinc leaves out
// the C library's stdc-predef.h, which the ISO dialect reads itself as gcc does, so that
// its macros are a system header's; the compiler's own keep their order.
static bool ask_compiler(const std::string &program, const std::string &shown,
                         const std::vector<std::string> &flags, std::string &dm,
                         std::string &error) {
  std::vector<std::string> args = {shown, "-dM", "-E", "-nostdinc", "-x", "c", "/dev/null"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    error = "cannot run '" + shown + "': " + strerror(errno);
    return false;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    error = "cannot run '" + shown + "': " + strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    error = "cannot run '" + shown + "': " + strerror(rc);
    return false;
  }
  std::string err;
  read_child(out_pipe[0], err_pipe[0], dm, err);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      error = "cannot run '" + shown + "': " + strerror(errno);
      return false;
    }
  if (WIFSIGNALED(status)) {
    error = "'" + shown + "' was killed by signal " + std::to_string(WTERMSIG(status)) +
            " while telling its predefined macros";
    return false;
  }
  if (WEXITSTATUS(status) != 0) {
    error = "'" + shown + "' failed (exit status " + std::to_string(WEXITSTATUS(status)) +
            ") to tell its predefined macros" + first_line(err);
    return false;
  }
  return true;
}

// ---- The cache ----------------------------------------------------------------------

// Makes the directories of path that are missing, each 0700 as a cache's should be.
static bool make_dirs(const std::string &path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

// The cache directory, made when missing; empty when there is none.
static std::string cache_dir() {
  std::string dir;
  const char *xdg = getenv("XDG_CACHE_HOME");
  const char *home = getenv("HOME");
  if (xdg && xdg[0] == '/')
    dir = std::string(xdg) + "/kiv";
  else if (home && home[0] == '/')
    dir = std::string(home) + "/.cache/kiv";
  else
    return "";
  return make_dirs(dir) ? dir : "";
}

// What an answer is kept under: the format, the compiler and its identity, the flags,
// each piece with its length so that no flag's text can pass for another's.
static std::string cache_key(const std::string &program, const struct stat &st,
                             const std::vector<std::string> &flags) {
  std::string key = "kiv predefined macros 2\n";
  auto add = [&key](const std::string &piece) {
    key += std::to_string(piece.size()) + ":" + piece + "\n";
  };
  add(program);
  add(std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
      std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
      std::to_string(st.st_mtim.tv_nsec));
  add(std::to_string(flags.size()));
  for (const auto &f : flags) add(f);
  return key + "--\n";
}

// The file's name: the key's 64-bit FNV-1a hash; the file holds the key itself, so that
// two keys of one hash only take turns.
static std::string cache_file_name(const std::string &key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  char name[32];
  snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return name;
}

static bool read_file(const std::string &path, std::string &text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// An answer kept before, when the file holds this very key and a whole -dM list.
static bool read_cached(const std::string &path, const std::string &key, Macros &out) {
  std::string text;
  if (!read_file(path, text) || text.compare(0, key.size(), key) != 0) return false;
  return parse_dm(text.substr(key.size()), out);
}

// Keeps an answer: written to a temporary file beside its place and renamed there, so
// that a reader sees the old file or the whole new one. A failure leaves no cache.
static void write_cached(const std::string &dir, const std::string &path, const std::string &text) {
  std::string temp = dir + "/.tmp.XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || done != text.size() || rename(temp.c_str(), path.c_str()) != 0)
    unlink(temp.c_str());
}

// ---- Learning -----------------------------------------------------------------------

bool learn_predefined_macros(const std::vector<std::string> &flags, Macros &out,
                             std::string &error) {
  std::string name = compiler_name(), program;
  struct stat st;
  if (!find_program(name, program) || stat(program.c_str(), &st) != 0) {
    error = "cannot run '" + name + "': " + strerror(ENOENT);
    return false;
  }
  if (configured_compiler_unchanged(program) && compose_learned(flags, out)) return true;
  std::string key = cache_key(program, st, flags);
  std::string dir = cache_dir();
  std::string path = dir.empty() ? "" : dir + "/" + cache_file_name(key);
  if (!path.empty() && read_cached(path, key, out)) return true;
  std::string dm;
  if (!ask_compiler(program, name, flags, dm, error)) return false;
  if (!parse_dm(dm, out)) {
    error = "'" + name + "' gave no list of predefined macros for -dM";
    return false;
  }
  if (!path.empty()) write_cached(dir, path, key + dm);
  return true;
}
