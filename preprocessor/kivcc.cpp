// kivcc: the configured C compiler with kivcpp as its preprocessor. Each C source that
// the command line compiles is preprocessed by kivcpp into a private temporary
// directory, and the compiler is run once on the user's arguments with those files in
// the sources' places (-x cpp-output); -E runs kivcpp alone. Every other input and
// option reaches the compiler unchanged, and the line markers of the preprocessed text
// keep its diagnostics and debug information on the original files. Programs are run
// from argument vectors, never through a shell. The temporary directory goes on every
// way out: a signal that would end kivcc is passed on to the program running, which is
// waited for, and kivcc then removes the directory and ends by the same signal.
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver_args.h"

#ifndef KIVCC_DEFAULT_CC
#define KIVCC_DEFAULT_CC "cc"
#endif

extern char **environ;

namespace {

// ---- What the signal handler shares with the run --------------------------------------
volatile sig_atomic_t caught_signal;  // the first ending signal that came, or 0
volatile sig_atomic_t child_pid;      // the program running, or 0
std::string temp_dir;                 // the preprocessed files' directory, once made

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

void on_ending_signal(int sig) {
  if (!caught_signal) caught_signal = sig;
  // A broken pipe is kivcc's own; the others were meant for the whole run.
  if (child_pid > 0 && sig != SIGPIPE) kill(child_pid, sig);
}

void catch_ending_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : ending_signals) {
    struct sigaction old;
    // A signal ignored when kivcc started (nohup, a background job) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

void ending_signal_set(sigset_t &set) {
  sigemptyset(&set);
  for (int sig : ending_signals) sigaddset(&set, sig);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

void remove_temp_dir() {
  if (temp_dir.empty()) return;
  nftw(temp_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  temp_dir.clear();
}

// After a signal that ends the run: the temporary files go, then kivcc ends by it.
void stop_if_signalled() {
  int sig = caught_signal;
  if (!sig) return;
  remove_temp_dir();
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

[[noreturn]] void fail(const std::string &text) {
  fprintf(stderr, "kivcc: error: %s\n", text.c_str());
  remove_temp_dir();
  exit(1);
}

void report_out_of_memory() {
  fputs("kivcc: error: out of memory\n", stderr);
  remove_temp_dir();
  _exit(1);
}

// A command from an environment variable: its words, split at blanks.
std::vector<std::string> split_words(const char *text) {
  std::vector<std::string> words;
  std::string word;
  for (const char *p = text;; p++) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return words;
}

// The compiler: KIVCC_CC, else the one kiv was configured with.
std::vector<std::string> compiler_command() {
  const char *env = getenv("KIVCC_CC");
  std::vector<std::string> cmd = split_words(env && *env ? env : KIVCC_DEFAULT_CC);
  if (cmd.empty()) fail("KIVCC_CC names no compiler");
  return cmd;
}

// The preprocessor: KIVCC_CPP, else the kivcpp installed beside kivcc, else the PATH's.
std::vector<std::string> preprocessor_command() {
  const char *env = getenv("KIVCC_CPP");
  if (env && *env) {
    std::vector<std::string> cmd = split_words(env);
    if (cmd.empty()) fail("KIVCC_CPP names no preprocessor");
    return cmd;
  }
  std::string self(4096, '\0');
  ssize_t len = readlink("/proc/self/exe", &self[0], self.size());
  if (len > 0 && static_cast<size_t>(len) < self.size()) {
    self.resize(static_cast<size_t>(len));
    std::string beside = self.substr(0, self.rfind('/') + 1) + "kivcpp";
    if (access(beside.c_str(), X_OK) == 0) return {beside};
  }
  return {"kivcpp"};
}

// A word as a shell would read it back, for -v.
std::string quote_word(const std::string &w) {
  bool plain = !w.empty();
  for (char c : w)
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr("_@%+=:,./-", c)) plain = false;
  if (plain) return w;
  std::string q = "'";
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void show_command(const std::vector<std::string> &cmd) {
  std::string line;
  for (const std::string &w : cmd) line += (line.empty() ? "" : " ") + quote_word(w);
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

// Runs a program and waits for it; its exit status, after its death by a signal ends
// kivcc the same way or is reported.
int run_program(const std::vector<std::string> &cmd, bool verbose) {
  stop_if_signalled();
  if (verbose) show_command(cmd);
  std::vector<char *> argv;
  for (const std::string &w : cmd) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  // The handler must know the child as soon as a signal can come for it; the child
  // starts with kivcc's own mask, and exec gives it the default action of each signal
  // kivcc catches while one kivcc ignores stays ignored.
  sigset_t ending, old_mask;
  ending_signal_set(ending);
  sigprocmask(SIG_BLOCK, &ending, &old_mask);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &old_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err == 0) child_pid = pid;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) fail("cannot run '" + cmd[0] + "': " + strerror(err));
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) fail("cannot wait for '" + cmd[0] + "': " + strerror(errno));
  }
  child_pid = 0;
  stop_if_signalled();
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  int sig = WTERMSIG(wstatus);
  for (int ending_sig : ending_signals) {
    if (sig == ending_sig) {
      caught_signal = sig;
      stop_if_signalled();
    }
  }
  fail("'" + cmd[0] + "' terminated by signal " + std::to_string(sig) + " (" + strsignal(sig) +
       ")");
}

std::vector<std::string> joined(std::vector<std::string> cmd,
                                const std::vector<std::string> &args) {
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

void make_temp_dir() {
  // TMPDIR when it is a directory kivcc may write in, else /tmp, as gcc chooses.
  const char *tmp = getenv("TMPDIR");
  if (!tmp || !*tmp || access(tmp, W_OK | X_OK) != 0) tmp = "/tmp";
  std::string pattern = std::string(tmp) + "/kivcc-XXXXXX";
  // Blocked while it is made, so that a signal never leaves it unnamed.
  sigset_t ending, old_mask;
  ending_signal_set(ending);
  sigprocmask(SIG_BLOCK, &ending, &old_mask);
  bool made = mkdtemp(&pattern[0]) != nullptr;
  if (made) temp_dir = pattern;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (!made) fail("cannot make a temporary directory " + pattern + ": " + strerror(errno));
  stop_if_signalled();
}

// Where -save-temps keeps a source's preprocessed text, named as gcc names it: after -o
// for a compile of one source, after -o and the source for a link, else after the source;
// in -o's directory, or the working directory for =cwd and without -o.
std::string kept_name(const DriverArgs &d, const std::string &source) {
  std::string base = preprocessed_name(source);
  if (!d.has_output) return base;
  std::string name = d.output + "-" + base;
  if (d.mode != DriverMode::Link) {
    size_t slash = d.output.rfind('/');
    name = d.output.substr(0, slash == std::string::npos ? 0 : slash + 1) +
           preprocessed_name(d.output);
  }
  return d.save_temps_cwd ? name.substr(name.rfind('/') + 1) : name;
}

void keep_copy(const std::string &from, const std::string &to) {
  FILE *in = fopen(from.c_str(), "rb");
  if (!in) fail("cannot read " + from + ": " + strerror(errno));
  FILE *out = fopen(to.c_str(), "wb");
  if (!out) fail("cannot write " + to + ": " + strerror(errno));
  char buf[1 << 16];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, got, out) != got) break;
  bool ok = !ferror(in) && !ferror(out);
  fclose(in);
  if (fclose(out) != 0 || !ok) fail("cannot write " + to + ": " + strerror(errno));
}

// The preprocessed file of input n: a directory of its own in the temporary one, so
// that two sources of one base name keep theirs apart and the compiler names its
// outputs after the source.
std::string temp_name(size_t n, const std::string &source) {
  std::string dir = temp_dir + "/" + std::to_string(n + 1);
  if (mkdir(dir.c_str(), 0700) != 0) fail("cannot make " + dir + ": " + strerror(errno));
  return dir + "/" + preprocessed_name(source);
}

// kivcpp's run; under -### only its command is shown, as the compiler shows its own.
int run_preprocessor(const DriverArgs &d, const std::vector<std::string> &cmd) {
  if (!d.dry_run) return run_program(cmd, d.verbose);
  show_command(cmd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::set_new_handler(report_out_of_memory);
  catch_ending_signals();
  DriverArgs d;
  read_driver_args(argc - 1, argv + 1, d);
  std::vector<std::string> cc = compiler_command();
  if (!needs_kivcpp(d)) return run_program(joined(cc, d.args), d.verbose);
  std::vector<std::string> cpp = preprocessor_command();
  // kivcpp predefines the macros of the compiler that will read its output (KIV_CC),
  // when that is one program: a command of several words (a wrapper and its compiler,
  // a compiler and its options) is not asked. A KIV_CC of the caller's own stands.
  if (cc.size() == 1) setenv("KIV_CC", cc[0].c_str(), 0);
  if (d.mode == DriverMode::Preprocess) {
    // Each input in turn, to the same output: a C one by kivcpp, any other (assembler
    // with cpp, say) by the compiler's own preprocessor.
    for (size_t n = 0; n < d.inputs.size(); n++) {
      const DriverInput &in = d.inputs[n];
      int status = in.is_c ? run_preprocessor(d, joined(cpp, cpp_arguments(d, in, "")))
                           : run_program(joined(cc, one_input_arguments(d, n)), d.verbose);
      if (status != 0) return status;
    }
    return 0;
  }
  std::vector<std::string> preprocessed(d.inputs.size());
  for (size_t n = 0; n < d.inputs.size(); n++) {
    const DriverInput &in = d.inputs[n];
    if (!in.is_c) continue;
    const std::string &source = d.args[in.arg];
    if (temp_dir.empty()) make_temp_dir();
    preprocessed[n] = temp_name(n, source);
    int status = run_preprocessor(d, joined(cpp, cpp_arguments(d, in, preprocessed[n])));
    if (status != 0) {
      remove_temp_dir();
      return status;
    }
    // The compiler still reads the temporary file, whose name gives its own kept files
    // gcc's names.
    if (d.save_temps && !d.dry_run) keep_copy(preprocessed[n], kept_name(d, source));
  }
  int status = run_program(joined(cc, cc_arguments(d, preprocessed)), d.verbose);
  remove_temp_dir();
  stop_if_signalled();
  return status;
}
