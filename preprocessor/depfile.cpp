// Dependency rules for make, as gcc writes them: the targets, a colon and the files,
// each name quoted for make, the line broken before a name that would pass column 72;
// then with -MP a rule of its own for every file but the first, so that make does not
// stop when a header has gone.
#include "depfile.h"

#include <cstring>
#include <unordered_set>

bool dep_recording;
static bool dep_user_only, dep_missing_ok, dep_text_needed;
static std::vector<std::string> &dep_files = *new std::vector<std::string>;
static std::unordered_set<std::string> &dep_seen = *new std::unordered_set<std::string>;

// Where gcc breaks the line: a name that would end past this column starts a new one.
constexpr size_t DEP_COLUMNS = 72;

void dep_start(bool user_only, bool missing_ok, bool text_needed) {
  dep_recording = true;
  dep_user_only = user_only;
  dep_missing_ok = missing_ok && !text_needed;
  dep_text_needed = text_needed;
}

// Only the first entry of a file by a key decides: a header first entered from a
// system header is not named when a user file enters it again.
void dep_add_file(const std::string &path, int sysp, const std::string &key) {
  if (dep_seen.insert(key).second && !(dep_user_only && sysp)) dep_files.push_back(path);
}

MissingHeader dep_missing_header(const std::string &name, bool angled, int sysp) {
  // Whether the rule would name the header: an angled or system one only with -M.
  bool named = !dep_user_only || (!angled && !sysp);
  if (named && dep_missing_ok) {
    dep_files.push_back(name);
    return MISSING_RECORDED;
  }
  return named || dep_text_needed ? MISSING_FATAL : MISSING_WARNED;
}

// The name as make is to see it: without leading "./" (and the slashes after it).
static std::string strip_dot_slash(const std::string &name) {
  size_t at = 0;
  while (name.compare(at, 2, "./") == 0) {
    at += 2;
    while (at < name.size() && name[at] == '/') ++at;
  }
  return name.substr(at);
}

// A name quoted for make: '$' doubled, '#' escaped, and a blank escaped along with the
// backslashes before it, which make would otherwise read as escaping the blank.
static std::string quote_for_make(const std::string &text) {
  std::string name = strip_dot_slash(text);
  std::string out;
  size_t slashes = 0;
  for (char c : name) {
    switch (c) {
      case '\\':
        ++slashes;
        out += c;
        continue;
      case '$':
        out += '$';
        break;
      case ' ':
      case '\t':
        out.append(slashes, '\\');
        out += '\\';
        break;
      case '#':
        out += '\\';
        break;
      default:
        break;
    }
    slashes = 0;
    out += c;
  }
  return out;
}

// Appends a name to the rule, on a new line when it would pass the column; returns the
// column after it.
static size_t append_name(std::string &rule, const std::string &name, size_t col) {
  if (col) {
    if (col + name.size() > DEP_COLUMNS) {
      rule += " \\\n";
      col = 0;
    }
    ++col;
    rule += ' ';
  }
  rule += name;
  return col + name.size();
}

// The object file the input makes: its last component with the suffix replaced by ".o";
// "-" for the standard input.
static std::string default_target(const std::string &input_name) {
  if (input_name.empty()) return "-";
  size_t slash = input_name.rfind('/');
  std::string base = slash == std::string::npos ? input_name : input_name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  return base + ".o";
}

std::string dep_rule(const std::vector<std::pair<bool, std::string>> &targets,
                     const std::string &input_name, bool phony) {
  // The driver hands on the quoted targets before the verbatim ones, and each verbatim
  // one then takes the place of the first quoted one, which moves to the end.
  std::vector<std::pair<bool, std::string>> order;
  for (const auto &t : targets)
    if (t.first) order.push_back(t);
  size_t first_quoted = 0;
  for (const auto &t : targets) {
    if (t.first) continue;
    if (first_quoted != order.size()) {
      order.push_back(order[first_quoted]);
      order[first_quoted] = t;
    } else {
      order.push_back(t);
    }
    ++first_quoted;
  }
  if (order.empty()) order.emplace_back(true, default_target(input_name));
  std::string rule;
  size_t col = 0;
  for (const auto &t : order)
    col = append_name(rule, t.first ? quote_for_make(t.second) : strip_dot_slash(t.second), col);
  rule += ':';
  ++col;
  for (const std::string &f : dep_files) col = append_name(rule, quote_for_make(f), col);
  rule += '\n';
  if (phony)
    for (size_t i = 1; i < dep_files.size(); ++i) rule += quote_for_make(dep_files[i]) + ":\n";
  return rule;
}
