// The output sink: the buffer's way to the output stream, the one failure policy, and
// the -o file with its temporary file, whose removal the ending signals must not miss.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include "paths.h"

FILE *ofd;
char out_buf[OUTPUT_BUFFER];
size_t out_len;

static const char *out_path;  // the -o file, or null for the standard output
// With -o onto a regular file, the output goes to this file beside it, which replaces
// it when the run succeeds; every other end of the run removes it. Empty otherwise. A
// fixed buffer, since a signal handler reads it.
static char temp_name[PATH_MAX];

static SourcePos no_position() {
  return {nullptr, 0};
}

static SourcePos (*output_pos)() = no_position;

void set_output_position(SourcePos (*where)()) {
  output_pos = where;
}

[[noreturn]] static void fail_output(const char *text) {
  report_fatal(output_pos(), text);
}

// ============================== The buffer =========================================

// A write that fails (a full disk, /dev/full, a closed pipe) ends the run: the
// output is not what the input asks for.
void write_output(const char *text, size_t len) {
  if (len && fwrite(text, 1, len, ofd) != len) {
    ofd = nullptr;
    fail_output("Cannot write output file");
  }
}

void flush_output() {
  if (out_len && ofd) {
    size_t len = out_len;
    out_len = 0;
    write_output(out_buf, len);
  }
  out_len = 0;
}

void out_long(long long v) {
  char digits[24];
  char *end = digits + sizeof digits, *p = end;
  // The magnitude in unsigned arithmetic, where the most negative value has one too.
  unsigned long long u =
      v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  out_bytes(p, static_cast<size_t>(end - p));
}

// Output written directly keeps what the run had made; a temporary file goes at exit.
static void flush_before_fatal() {
  if (!temp_name[0]) flush_output();
}

// ============================== The -o file =========================================

// The file that -o names in the end: through symbolic links, the file they lead to.
static std::string output_target() {
  std::string path = out_path;
  for (int links = 0; links < 40; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(path.c_str(), &link[0], link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) break;
    link.resize(static_cast<size_t>(n));
    if (link[0] != '/') {
      std::string joined;
      set_joined_path(joined, {path.data(), dir_part_len(path.c_str())}, link);
      path = std::move(joined);
    } else {
      path = link;
    }
  }
  return path;
}

// The signals whose default action ends the run while it writes a temporary file.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

static void fill_ending_signals(sigset_t *set) {
  sigemptyset(set);
  for (int sig : ending_signals) sigaddset(set, sig);
}

// Keeps the signal handler from seeing temp_name half made or a file already renamed.
static void block_ending_signals(int how) {
  sigset_t set;
  fill_ending_signals(&set);
  sigprocmask(how, &set, nullptr);
}

static void remove_temp_file() {
  if (temp_name[0]) unlink(temp_name);
  temp_name[0] = '\0';
}

// Only async-signal-safe calls: the temporary file goes, then the signal is delivered
// again with its default action, so that the parent sees the death it sent.
static void end_by_signal(int sig) {
  if (temp_name[0]) unlink(temp_name);
  signal(sig, SIG_DFL);
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// A signal the caller chose to ignore (nohup, a shell's background job) stays ignored.
static void catch_ending_signals() {
  struct sigaction act = {};
  act.sa_handler = end_by_signal;
  fill_ending_signals(&act.sa_mask);
  for (int sig : ending_signals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(sig, &act, nullptr);
  }
}

// The pattern of the temporary file beside target: its name and ".XXXXXX", the name cut
// short where the whole would be longer than a file name may be. False when the path
// does not fit temp_name.
static bool make_temp_pattern(const std::string &target) {
  constexpr size_t suffix = sizeof ".XXXXXX" - 1;
  size_t dir_len = dir_part_len(target.c_str());
  size_t keep = dir_len + std::min(target.size() - dir_len, size_t{NAME_MAX} - suffix);
  if (keep + suffix >= sizeof temp_name) return false;
  memcpy(temp_name, target.data(), keep);
  memcpy(temp_name + keep, ".XXXXXX", suffix + 1);
  return true;
}

// The temporary file for target, with temp_name set, or a fatal end: written in place
// instead, a failed run would lose the old file. When the target's directory is missing
// the target could not be opened either, and that is what is said.
static int make_temp_file(const std::string &target) {
  block_ending_signals(SIG_BLOCK);
  catch_ending_signals();
  int fd = -1;
  errno = ENAMETOOLONG;
  if (make_temp_pattern(target)) fd = mkstemp(temp_name);
  int error = errno;
  if (fd < 0) temp_name[0] = '\0';
  block_ending_signals(SIG_UNBLOCK);
  if (fd >= 0) return fd;
  if (error == ENOENT || error == ENOTDIR) fail_output("Cannot open output file");
  std::string message = "Cannot make a temporary file for the output file ";
  message += out_path;
  message += ": ";
  message += strerror(error);
  fail_output(message.c_str());
}

// The stream for -o. A regular file, or one yet to be made, is written through a
// temporary file beside it that close_output renames into place, so that a run that
// fails, ends fatally or is ended by a signal leaves the old file, or none, behind.
// Anything else (a device, a named pipe) is written directly.
static FILE *open_output_file() {
  struct stat st;
  if (stat(out_path, &st) == 0 && !S_ISREG(st.st_mode)) return fopen(out_path, "w");
  int fd = make_temp_file(output_target());
  atexit(remove_temp_file);
  // The mode a file made by fopen would have.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE *f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    remove_temp_file();
  }
  return f;
}

void open_output(const char *path) {
  out_path = path;
  set_fatal_hook(flush_before_fatal);
  ofd = path ? open_output_file() : stdout;
  if (!ofd) fail_output("Cannot open output file");
}

// Every byte must have reached the output; then a temporary file is removed after a
// failed run and replaces its target after a successful one.
void close_output(bool succeeded) {
  flush_output();
  if (fflush(ofd) != 0 || ferror(ofd)) fail_output("Cannot write output file");
  if (!out_path) return;
  FILE *f = ofd;
  ofd = nullptr;
  if (fclose(f) != 0) fail_output("Cannot write output file");
  if (!temp_name[0]) return;
  if (!succeeded) {
    remove_temp_file();
    return;
  }
  std::string target = output_target();
  block_ending_signals(SIG_BLOCK);
  bool replaced = rename(temp_name, target.c_str()) == 0;
  if (replaced) temp_name[0] = '\0';
  block_ending_signals(SIG_UNBLOCK);
  if (!replaced) fail_output("Cannot write output file");
}
