// Runs command-line case tables (the format is described in tests/README.md).
//
// Usage: runner --prog NAME=PATH ... [--env NAME=VALUE ...] TABLE.cases ...
//
// Each case gets a fresh directory holding only its fixtures; the program runs
// there with its standard input, output and error redirected to files beside
// that directory, and is killed when it outlives the time limit. The last line
// printed is "N passed, N failed"; the exit status is 1 when any case failed.
//
// A case may instead give the program a pseudo-terminal as its standard input
// and output: the input is typed into it and what the program writes is read
// back from it, with echo and output processing off so that the bytes are
// the program's own.
//
// A case may send the program a signal in mid-run: the program reads a named pipe
// of the case that nobody writes, and the signal goes once the program has opened
// it, so that it comes while the program waits there and never earlier.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTimeLimitSeconds = 20;

// One input the case lays out before the run.
struct Input {
  enum Kind { File, Dir, Link, Fifo, Stdin } kind = File;
  std::string path;
  std::string target;  // of a link
  std::string text;
};

// One thing the case compares after the run.
struct Expect {
  enum Kind { Stdout, Stderr, OutFile, Listing } kind = Stdout;
  std::string path;  // of an OutFile
  std::string text;
};

struct Case {
  std::string table;
  int line = 0;
  std::string name;
  std::string command;  // as written, for messages
  std::vector<std::string> env;
  long stack_kib = 0;  // a stack limit for the program, 0 to keep the runner's
  long mem_mib = 0;    // an address-space limit for the program, 0 for none
  long fsize_kib = 0;  // a file-size limit for the program, 0 for none
  int send_signal = 0;  // sent once the program has opened the named pipe, 0 for none
  bool tty = false;    // standard input and output on a pseudo-terminal
  enum Output { ToFile, ToFull, ToClosedPipe } output = ToFile;  // standard output
  std::vector<std::string> argv;
  std::vector<Input> inputs;
  std::vector<Expect> expects;
  int status = 0;
  int status_signal = 0;  // the signal the program must die of, 0 for a normal exit
};

std::map<std::string, std::string> programs;  // name in the table -> binary path
// Sanitizer builds reserve terabytes of shadow memory, so an address-space limit would
// stop them before main: there mem-mib= cases run without it (--no-mem-limits).
bool mem_limits = true;
std::vector<std::string> every_case_env;  // --env NAME=VALUE: in every case's environment
// The smallest stack a case gets (--min-stack-kib): the sanitizers' own run-time needs
// tens of KiB of stack where it allocates, so a stack-kib= below this would show the
// run-time overflowing, not the program. The release builds keep every limit as written.
long min_stack_kib = 0;

[[noreturn]] void die(const std::string &where, const std::string &what) {
  std::fprintf(stderr, "runner: %s: %s\n", where.c_str(), what.c_str());
  std::exit(2);
}

// The signals a case may name, without their SIG prefix.
constexpr struct {
  const char *name;
  int number;
} signal_names[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
                    {"PIPE", SIGPIPE}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"XFSZ", SIGXFSZ}};

int signal_number(const std::string &name, const std::string &where) {
  for (const auto &s : signal_names)
    if (name == s.name) return s.number;
  die(where, "unknown signal '" + name + "'");
}

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool is_header(const std::string &line) {
  return starts_with(line, "== ") || starts_with(line, "<<< ") || starts_with(line, ">>> ");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Block text flags: [noeol], [esc], [repeat N], combined with commas.
struct Flags {
  bool noeol = false;
  bool esc = false;
  long repeat = 1;
};

// Splits "HEADER [flags]" into the header and its flags.
std::string take_flags(const std::string &header, Flags &flags, const std::string &where) {
  std::string h = header;
  if (h.empty() || h.back() != ']') return h;
  size_t open = h.rfind('[');
  if (open == std::string::npos) return h;
  std::string list = h.substr(open + 1, h.size() - open - 2);
  h.erase(open);
  while (!h.empty() && h.back() == ' ') h.pop_back();
  std::stringstream ss(list);
  std::string flag;
  while (std::getline(ss, flag, ',')) {
    while (!flag.empty() && flag.front() == ' ') flag.erase(0, 1);
    while (!flag.empty() && flag.back() == ' ') flag.pop_back();
    if (flag == "noeol") {
      flags.noeol = true;
    } else if (flag == "esc") {
      flags.esc = true;
    } else if (starts_with(flag, "repeat ")) {
      flags.repeat = std::strtol(flag.c_str() + 7, nullptr, 10);
      if (flags.repeat < 1) die(where, "bad repeat count");
    } else {
      die(where, "unknown flag [" + flag + "]");
    }
  }
  return h;
}

std::string decode_block(const std::string &raw, const Flags &flags, const std::string &where) {
  std::string text;
  if (flags.esc) {
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') {
        text += '\\';
        i++;
      } else if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' &&
                 hex_digit(raw[i + 2]) >= 0 && hex_digit(raw[i + 3]) >= 0) {
        text += static_cast<char>(hex_digit(raw[i + 2]) * 16 + hex_digit(raw[i + 3]));
        i += 3;
      } else if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'x') {
        die(where, "bad \\x escape");
      } else {
        text += raw[i];
      }
    }
  } else {
    text = raw;
  }
  if (flags.noeol) {
    if (text.empty() || text.back() != '\n') die(where, "[noeol] on a block without a newline");
    text.pop_back();
  }
  std::string out;
  out.reserve(text.size() * static_cast<size_t>(flags.repeat));
  for (long i = 0; i < flags.repeat; i++) out += text;
  return out;
}

// Splits the command line at blanks; "..." quotes, with \" and \\ inside.
std::vector<std::string> split_command(const std::string &s, const std::string &where) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      i++;
      continue;
    }
    std::string word;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
      if (s[i] == '"') {
        i++;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) i++;
          word += s[i++];
        }
        if (i >= s.size()) die(where, "unterminated quote in command");
        i++;
      } else {
        word += s[i++];
      }
    }
    words.push_back(word);
  }
  return words;
}

bool is_assignment(const std::string &w) {
  size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; i++) {
    char c = w[i];
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (i > 0 && c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

std::vector<std::string> read_lines(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(path, "cannot read");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void parse_command(Case &c, const std::string &text, const std::string &where) {
  c.command = text;
  std::vector<std::string> words = split_command(text, where);
  size_t i = 0;
  for (; i < words.size(); i++) {
    if (starts_with(words[i], "stack-kib=")) {
      c.stack_kib = std::strtol(words[i].c_str() + 10, nullptr, 10);
      if (c.stack_kib <= 0) die(where, "bad stack-kib");
    } else if (starts_with(words[i], "mem-mib=")) {
      c.mem_mib = std::strtol(words[i].c_str() + 8, nullptr, 10);
      if (c.mem_mib <= 0) die(where, "bad mem-mib");
    } else if (starts_with(words[i], "fsize-kib=")) {
      c.fsize_kib = std::strtol(words[i].c_str() + 10, nullptr, 10);
      if (c.fsize_kib <= 0) die(where, "bad fsize-kib");
    } else if (starts_with(words[i], "signal=")) {
      c.send_signal = signal_number(words[i].substr(7), where);
    } else if (words[i] == "tty") {
      c.tty = true;
    } else if (words[i] == "stdout=full") {
      c.output = Case::ToFull;
    } else if (words[i] == "stdout=closed-pipe") {
      c.output = Case::ToClosedPipe;
    } else if (is_assignment(words[i])) {
      c.env.push_back(words[i]);
    } else {
      break;
    }
  }
  if (i == words.size()) die(where, "command names no program");
  if (c.tty && c.output != Case::ToFile) die(where, "tty and stdout= do not combine");
  auto prog = programs.find(words[i]);
  if (prog == programs.end()) die(where, "unknown program '" + words[i] + "'");
  c.argv.push_back(prog->second);
  for (i++; i < words.size(); i++) c.argv.push_back(words[i]);
}

// Reads the block text after header line h: every line up to the next header.
std::string read_block(const std::vector<std::string> &lines, size_t &i) {
  std::string raw;
  while (i < lines.size() && !is_header(lines[i])) raw += lines[i++] + "\n";
  return raw;
}

// The input that a "<<< HEADER" block with the given text lays out.
Input parse_input(const std::string &header, const std::string &text, const std::string &where) {
  Input in;
  size_t arrow = header.find(" -> ");
  if (header == "stdin") {
    in.kind = Input::Stdin;
  } else if (header.size() > 2 && header.compare(header.size() - 2, 2, " |") == 0) {
    in.kind = Input::Fifo;
    in.path = header.substr(0, header.size() - 2);
  } else if (arrow != std::string::npos) {
    in.kind = Input::Link;
    in.path = header.substr(0, arrow);
    in.target = header.substr(arrow + 4);
  } else if (!header.empty() && header.back() == '/') {
    in.kind = Input::Dir;
    in.path = header;
  } else {
    in.kind = Input::File;
    in.path = header;
  }
  if (in.kind != Input::Stdin &&
      (in.path.empty() || in.path[0] == '/' || in.path.find("..") != std::string::npos))
    die(where, "fixture paths are relative and stay inside the case directory");
  if ((in.kind == Input::Dir || in.kind == Input::Link || in.kind == Input::Fifo) && !text.empty())
    die(where, "a directory, link or named pipe takes no text");
  in.text = text;
  return in;
}

// What a ">>> HEADER" block (other than status) compares; the text follows.
Expect parse_expect(const std::string &header, const std::string &where) {
  Expect ex;
  if (header == "stdout") {
    ex.kind = Expect::Stdout;
  } else if (header == "stderr") {
    ex.kind = Expect::Stderr;
  } else if (starts_with(header, "file ")) {
    ex.kind = Expect::OutFile;
    ex.path = header.substr(5);
  } else if (header == "listing") {
    ex.kind = Expect::Listing;
  } else {
    die(where, "unknown block '" + header + "'");
  }
  return ex;
}

// Reads the blocks of case c from line i through its ">>> status N" line.
void parse_blocks(Case &c, const std::vector<std::string> &lines, size_t &i) {
  auto where = [&](size_t n) { return c.table + ":" + std::to_string(n + 1); };
  while (i < lines.size()) {
    size_t at = i;
    const std::string &line = lines[i];
    Flags flags;
    if (starts_with(line, ">>> status signal ")) {
      c.status_signal = signal_number(line.substr(18), where(at));
      i++;
      return;
    }
    if (starts_with(line, ">>> status ")) {
      c.status = std::atoi(line.c_str() + 11);
      i++;
      return;
    }
    bool input = starts_with(line, "<<< ");
    if (!input && !starts_with(line, ">>> "))
      die(where(at), "expected a block header or '>>> status N'");
    std::string header = take_flags(line.substr(4), flags, where(at));
    i++;
    if (input) {
      std::string text = decode_block(read_block(lines, i), flags, where(at));
      c.inputs.push_back(parse_input(header, text, where(at)));
    } else {
      Expect ex = parse_expect(header, where(at));
      ex.text = decode_block(read_block(lines, i), flags, where(at));
      c.expects.push_back(ex);
    }
  }
  die(where(i), "case '" + c.name + "' has no '>>> status N' line");
}

// The case's named pipe, the first if there are several; empty if none.
std::string fifo_path(const Case &c) {
  for (const Input &in : c.inputs)
    if (in.kind == Input::Fifo) return in.path;
  return "";
}

std::vector<Case> parse_table(const std::string &table) {
  std::vector<std::string> lines = read_lines(table);
  std::vector<Case> cases;
  size_t i = 0;
  auto where = [&](size_t n) { return table + ":" + std::to_string(n + 1); };
  auto skip_between = [&]() {
    while (i < lines.size() && !starts_with(lines[i], "== ")) {
      const std::string &l = lines[i];
      if (!l.empty() && l[0] != '#') die(where(i), "text outside a case");
      i++;
    }
  };
  skip_between();
  while (i < lines.size()) {
    Case c;
    c.table = table;
    c.line = static_cast<int>(i + 1);
    c.name = lines[i].substr(3);
    i++;
    if (i >= lines.size() || !starts_with(lines[i], "$ "))
      die(where(i), "case needs a '$ ' command line");
    parse_command(c, lines[i].substr(2), where(i));
    i++;
    parse_blocks(c, lines, i);
    if (c.send_signal && fifo_path(c).empty())
      die(where(c.line - 1), "signal= needs a named pipe ('<<< PATH |')");
    cases.push_back(c);
    skip_between();
  }
  return cases;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  if (!out) die(path, "cannot write fixture");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool read_file(const std::string &path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

// The entries of dir, sorted, one a line: the permission bits in octal and the name,
// or "link NAME -> TARGET" for a symbolic link.
std::string list_dir(const std::string &dir) {
  std::vector<std::string> lines;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      char line[64];
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        lines.push_back("link " + name + " -> " + target + "\n");
        continue;
      }
      std::snprintf(line, sizeof line, "%03o ", static_cast<unsigned>(st.st_mode & 07777));
      lines.push_back(line + name + (S_ISDIR(st.st_mode) ? "/\n" : "\n"));
    }
    closedir(d);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string &l : lines) text += l;
  return text;
}

void make_dirs(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
}

void remove_tree(const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/rm", "rm", "-rf", path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int st;
  if (pid > 0) waitpid(pid, &st, 0);
}

std::string show_byte(unsigned char b) {
  if (b == '\t' || (b >= 32 && b < 127)) return std::string(1, static_cast<char>(b));
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", b);
  return buf;
}

std::string show(const std::string &line) {
  std::string s;
  for (unsigned char b : line) s += show_byte(b);
  return s;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start) + "  <no newline>");
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A line diff of expected against actual: "-" lines expected only, "+" actual only.
void print_diff(const std::string &what, const std::string &expected, const std::string &actual) {
  std::printf("  --- %s differs (-expected +actual)\n", what.c_str());
  std::vector<std::string> a = split_lines(expected), b = split_lines(actual);
  size_t n = a.size(), m = b.size();
  constexpr size_t kMaxCells = 4000000;
  if ((n + 1) * (m + 1) > kMaxCells) {
    size_t k = 0;
    while (k < n && k < m && a[k] == b[k]) k++;
    std::printf("  first difference at line %zu (%zu lines expected, %zu actual)\n", k + 1, n, m);
    if (k < n) std::printf("  -%s\n", show(a[k]).substr(0, 300).c_str());
    if (k < m) std::printf("  +%s\n", show(b[k]).substr(0, 300).c_str());
    return;
  }
  std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      std::printf("   %s\n", show(a[i]).c_str());
      i++;
      j++;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      std::printf("  -%s\n", show(a[i++]).c_str());
    } else {
      std::printf("  +%s\n", show(b[j++]).c_str());
    }
  }
}

// Opens a pseudo-terminal whose line discipline reads lines as a terminal
// does but neither echoes the input nor changes the output.
void open_pty(int &master, int &slave, const std::string &where) {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    die(where, "cannot open a pseudo-terminal");
  const char *name = ptsname(master);
  slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
  struct termios t;
  if (slave < 0 || tcgetattr(slave, &t) != 0) die(where, "cannot open a pseudo-terminal");
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (tcsetattr(slave, TCSANOW, &t) != 0) die(where, "cannot set up the pseudo-terminal");
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

// Reads what is there on the pseudo-terminal's master side; false once the
// program's side is closed and everything was read.
bool read_pty(int master, std::string &out) {
  char buf[4096];
  ssize_t n = read(master, buf, sizeof buf);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// Types as much of the input as the terminal takes now.
void type_input(int master, const std::string &input, size_t &typed) {
  while (typed < input.size()) {
    ssize_t n = write(master, input.data() + typed, input.size() - typed);
    if (n <= 0) return;
    typed += static_cast<size_t>(n);
  }
}

// Makes the case's scratch directory under $TMPDIR (or /tmp); returns its path.
std::string make_case_root(const Case &c) {
  const char *base = getenv("TMPDIR");
  std::string root_pattern = std::string(base && *base ? base : "/tmp") + "/case.XXXXXX";
  std::vector<char> pattern(root_pattern.begin(), root_pattern.end());
  pattern.push_back('\0');
  if (!mkdtemp(pattern.data())) die(c.table, "cannot make a temporary directory");
  return pattern.data();
}

// Lays out the fixtures in work/ and the standard input in root/stdin;
// returns the standard input's text.
std::string lay_out_inputs(const Case &c, const std::string &root, const std::string &work) {
  mkdir(work.c_str(), 0755);
  std::string stdin_text;
  for (const Input &in : c.inputs) {
    std::string path = work + "/" + in.path;
    switch (in.kind) {
      case Input::Stdin:
        stdin_text += in.text;
        break;
      case Input::Dir:
        make_dirs(path);
        mkdir(path.c_str(), 0755);
        break;
      case Input::Link:
        make_dirs(path);
        if (symlink(in.target.c_str(), path.c_str()) != 0)
          die(c.table, "cannot make link " + in.path);
        break;
      case Input::Fifo:
        make_dirs(path);
        if (mkfifo(path.c_str(), 0644) != 0) die(c.table, "cannot make named pipe " + in.path);
        break;
      case Input::File:
        make_dirs(path);
        write_file(path, in.text);
        break;
    }
  }
  write_file(root + "/stdin", stdin_text);
  return stdin_text;
}

// The program's standard input and output when they are not plain files: a
// pseudo-terminal, or an output that cannot be written.
struct Terminal {
  int master = -1, slave = -1;
  int pipe_write = -1;      // the write end of a pipe whose read end is closed
  std::string typed_input;  // what is typed into the terminal
};

Terminal open_terminal(const Case &c, const std::string &stdin_text) {
  Terminal t;
  if (c.tty) {
    // The terminal's input ends with an end-of-file character at the start
    // of a line; a last line without a newline needs one more to be read first.
    open_pty(t.master, t.slave, c.table);
    t.typed_input = stdin_text;
    if (!t.typed_input.empty() && t.typed_input.back() != '\n') t.typed_input += '\x04';
    t.typed_input += '\x04';
  }
  if (c.output == Case::ToClosedPipe) {
    int fds[2];
    if (pipe(fds) != 0) die(c.table, "cannot make a pipe");
    close(fds[0]);
    t.pipe_write = fds[1];
  }
  return t;
}

// The program's whole environment: LC_ALL=C, the sanitizers' settings of the
// runner's own environment, the --env assignments and the case's (which win).
std::vector<std::string> case_environment(const Case &c) {
  std::vector<std::string> env = {"LC_ALL=C"};
  for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *v = getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  for (const std::string &e : every_case_env) {
    // The case's own assignment of a name wins: getenv finds the first.
    std::string name = e.substr(0, e.find('=') + 1);
    bool assigned = false;
    for (const std::string &own : c.env)
      assigned = assigned || own.compare(0, name.size(), name) == 0;
    if (!assigned) env.push_back(e);
  }
  for (const std::string &e : c.env) env.push_back(e);
  return env;
}

// In the forked child: the process group, stack and memory limits, directory and standard
// streams of the case, then the program itself.
[[noreturn]] void exec_case(const Case &c, const std::string &root, const std::string &work,
                            const std::vector<std::string> &env, const Terminal &t) {
  setpgid(0, 0);
  if (c.stack_kib > 0) {
    struct rlimit rl;
    getrlimit(RLIMIT_STACK, &rl);
    rl.rlim_cur = static_cast<rlim_t>(std::max(c.stack_kib, min_stack_kib)) * 1024;
    if (setrlimit(RLIMIT_STACK, &rl) != 0) _exit(126);
  }
  if (c.mem_mib > 0 && mem_limits) {
    struct rlimit rl;
    getrlimit(RLIMIT_AS, &rl);
    rl.rlim_cur = static_cast<rlim_t>(c.mem_mib) * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(126);
  }
  if (c.fsize_kib > 0) {
    // As on a full disk, a write past the limit fails instead of ending the program.
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(c.fsize_kib) * 1024;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    signal(SIGXFSZ, SIG_IGN);
  }
  if (c.send_signal) {
    // The signal arrives with its default action whatever the runner inherited (a
    // background job ignores SIGINT), and a death by it leaves no core file behind.
    signal(c.send_signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, c.send_signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
  }
  if (chdir(work.c_str()) != 0) _exit(126);
  int fd0 = c.tty ? t.slave : open((root + "/stdin").c_str(), O_RDONLY);
  int fd1;
  if (c.tty) {
    fd1 = t.slave;
  } else if (c.output == Case::ToFull) {
    fd1 = open("/dev/full", O_WRONLY);
  } else if (c.output == Case::ToClosedPipe) {
    fd1 = t.pipe_write;
  } else {
    fd1 = open((root + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  int fd2 = open((root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd0 < 0 || fd1 < 0 || fd2 < 0) _exit(126);
  dup2(fd0, 0);
  dup2(fd1, 1);
  dup2(fd2, 2);
  if (t.master >= 0) close(t.master);
  std::vector<char *> args, envp;
  for (const std::string &a : c.argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

// How the program ended.
struct Ending {
  int wstatus = 0;
  bool timed_out = false;
  std::string tty_output;  // what the program wrote to its terminal
};

// Sends the case's signal once the program has the named pipe open: only then can
// the pipe be opened for writing without waiting. The writing end is closed at once,
// so that a program that lives on reads the end of the pipe instead of hanging; the
// signal is pending by then, and is delivered before that read returns.
void send_signal_when_waiting(const Case &c, const std::string &work, pid_t pid, bool &sent) {
  if (sent || !c.send_signal) return;
  int fd = open((work + "/" + fifo_path(c)).c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  kill(pid, c.send_signal);
  close(fd);
  sent = true;
}

// Runs the case's program and waits for it, typing into its terminal and
// reading from it meanwhile, and sending its signal; past the time limit its
// whole process group is killed.
Ending run_program(const Case &c, const std::string &root, const std::string &work, Terminal &t) {
  std::vector<std::string> env = case_environment(c);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) die(c.table, "fork failed");
  if (pid == 0) exec_case(c, root, work, env, t);
  if (t.slave >= 0) close(t.slave);
  if (t.pipe_write >= 0) close(t.pipe_write);
  Ending end;
  size_t typed = 0;
  bool sent = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (t.master >= 0) {
      type_input(t.master, t.typed_input, typed);
      read_pty(t.master, end.tty_output);
    }
    send_signal_when_waiting(c, work, pid, sent);
    pid_t r = waitpid(pid, &end.wstatus, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(kTimeLimitSeconds)) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &end.wstatus, 0);
      end.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (t.master >= 0) {
    // Everything written before the program ended is there to be read.
    struct pollfd p = {t.master, POLLIN, 0};
    while (poll(&p, 1, 1000) > 0 && read_pty(t.master, end.tty_output)) {
    }
    close(t.master);
  }
  return end;
}

// The verdict on one case; the first difference prints the case's header.
class Verdict {
 public:
  explicit Verdict(const Case &c) : c_(c) {}
  bool ok() const { return ok_; }
  void fail() {
    if (!ok_) return;
    std::printf("FAIL %s:%d: %s\n  $ %s\n", c_.table.c_str(), c_.line, c_.name.c_str(),
                c_.command.c_str());
    ok_ = false;
  }
  void compare(const std::string &what, const std::string &expected, const std::string &actual) {
    if (expected == actual) return;
    fail();
    print_diff(what, expected, actual);
  }

 private:
  const Case &c_;
  bool ok_ = true;
};

void check_ending(const Case &c, const Ending &end, Verdict &verdict) {
  if (end.timed_out) {
    verdict.fail();
    std::printf("  killed after %d seconds\n", kTimeLimitSeconds);
  } else if (WIFSIGNALED(end.wstatus)) {
    if (WTERMSIG(end.wstatus) == c.status_signal) return;
    verdict.fail();
    if (c.status_signal)
      std::printf("  ended by signal %d, expected %d\n", WTERMSIG(end.wstatus), c.status_signal);
    else
      std::printf("  ended by signal %d\n", WTERMSIG(end.wstatus));
  } else if (c.status_signal) {
    verdict.fail();
    std::printf("  exit status %d, expected the end by signal %d\n", WEXITSTATUS(end.wstatus),
                c.status_signal);
  } else if (WEXITSTATUS(end.wstatus) != c.status) {
    verdict.fail();
    std::printf("  exit status %d, expected %d\n", WEXITSTATUS(end.wstatus), c.status);
  }
}

void check_streams(const Case &c, const std::string &root, const Ending &end, Verdict &verdict) {
  std::string out, err;
  if (c.tty)
    out = end.tty_output;
  else
    read_file(root + "/stdout", out);
  read_file(root + "/stderr", err);
  std::string want_out, want_err;
  for (const Expect &ex : c.expects) {
    if (ex.kind == Expect::Stdout) want_out += ex.text;
    if (ex.kind == Expect::Stderr) want_err += ex.text;
  }
  verdict.compare("stdout", want_out, out);
  verdict.compare("stderr", want_err, err);
}

void check_listing(const Case &c, const std::string &work, Verdict &verdict) {
  for (const Expect &ex : c.expects)
    if (ex.kind == Expect::Listing) verdict.compare("listing", ex.text, list_dir(work));
}

void check_files(const Case &c, const std::string &work, Verdict &verdict) {
  for (const Expect &ex : c.expects) {
    if (ex.kind != Expect::OutFile) continue;
    std::string got;
    if (!read_file(work + "/" + ex.path, got)) {
      verdict.fail();
      std::printf("  file %s was not written\n", ex.path.c_str());
    } else {
      verdict.compare("file " + ex.path, ex.text, got);
    }
  }
}

// Runs one case; returns true when everything matched.
bool run_case(const Case &c) {
  std::string root = make_case_root(c);
  std::string work = root + "/work";
  Terminal terminal = open_terminal(c, lay_out_inputs(c, root, work));
  Ending end = run_program(c, root, work, terminal);
  Verdict verdict(c);
  check_ending(c, end, verdict);
  check_streams(c, root, end, verdict);
  check_listing(c, work, verdict);
  check_files(c, work, verdict);
  remove_tree(root);
  return verdict.ok();
}

}  // namespace

int main(int argc, char **argv) {
  umask(022);  // fixtures and what the programs create get known modes
  std::vector<std::string> tables;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--prog" && i + 1 < argc) {
      std::string p = argv[++i];
      size_t eq = p.find('=');
      if (eq == std::string::npos) die("--prog", "expects NAME=PATH");
      programs[p.substr(0, eq)] = p.substr(eq + 1);
    } else if (a == "--env" && i + 1 < argc) {
      every_case_env.push_back(argv[++i]);
    } else if (a == "--no-mem-limits") {
      mem_limits = false;
    } else if (a == "--min-stack-kib" && i + 1 < argc) {
      min_stack_kib = std::strtol(argv[++i], nullptr, 10);
    } else {
      tables.push_back(a);
    }
  }
  if (tables.empty()) die("usage", "runner --prog NAME=PATH ... TABLE.cases ...");
  int passed = 0, failed = 0;
  for (const std::string &t : tables)
    for (const Case &c : parse_table(t)) (run_case(c) ? passed : failed)++;
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
