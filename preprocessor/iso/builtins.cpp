// The builtin macros that expand to a text of their own: __FILE__, __LINE__, __DATE__,
// __TIME__, __TIMESTAMP__, __COUNTER__, __INCLUDE_LEVEL__, __BASE_FILE__ and
// __FILE_NAME__ (the __has_ operators and _Pragma have units of their own).
#include <sys/stat.h>

#include <ctime>

#include "internal.h"

namespace iso {

static std::string file_string(const char *name) {
  std::string s = "\"";
  for (const char *p = name; *p; ++p) {
    if (*p == '"' || *p == '\\') s += '\\';
    s += *p;
  }
  return s + "\"";
}

Tok text_token(Kind kind, const std::string &text, const Tok &at) {
  Tok t{};
  t.kind = kind;
  char *p = line_arena.alloc(text.size() + 1);
  memcpy(p, text.c_str(), text.size() + 1);
  t.text = p;
  t.len = static_cast<uint32_t>(text.size());
  t.line = at.line;
  t.col = at.col;
  return t;
}

static int counter;
std::string date_text, time_text, base_file;

// ============================== Builtin macros =======================================

// __TIMESTAMP__: when the current file was last changed, in local time, as gcc has it.
static std::string timestamp_text() {
  struct stat st;
  if (!src || !src->f || fstat(fileno(src->f), &st) != 0) return "\"??? ??? ?? ??:??:?? ????\"";
  time_t when = st.st_mtime;
  struct tm *tm = localtime(&when);
  char buf[64];
  if (!tm || !strftime(buf, sizeof buf, "\"%a %b %e %H:%M:%S %Y\"", tm))
    return "\"??? ??? ?? ??:??:?? ????\"";
  return buf;
}

bool expand_builtin(Tok &name) {
  Macro *m = name.sym->macro;
  Tok r;
  // gcc gives what a builtin makes inside an expansion a place in no file, where no
  // change between system header and user code shows.
  bool in_expansion = !pend.empty();
  switch (m->builtin) {
    case B_FILE:
      r = text_token(K_STRING, file_string(src->name), name);
      break;
    case B_BASE_FILE:
      r = text_token(K_STRING, file_string(base_file.c_str()), name);
      break;
    case B_FILE_NAME: {
      const char *slash = strrchr(src->name, '/');
      r = text_token(K_STRING, file_string(slash ? slash + 1 : src->name), name);
      break;
    }
    case B_LINE:
      r = text_token(K_NUMBER, std::to_string(static_cast<uint32_t>(name.line)), name);
      break;
    case B_DATE:
      r = text_token(K_STRING, date_text, name);
      break;
    case B_TIME:
      r = text_token(K_STRING, time_text, name);
      break;
    case B_TIMESTAMP:
      r = text_token(K_STRING, timestamp_text(), name);
      break;
    case B_COUNTER:
      r = text_token(K_NUMBER, std::to_string(counter++), name);
      break;
    case B_INCLUDE_LEVEL:
      r = text_token(K_NUMBER, std::to_string(srcs.size() - 1), name);
      break;
    case B_PRAGMA:
      if (in_directive) return false;
      if (!do_pragma_operator(name)) {
        // Written out as it stands, and not run again where it is read once more.
        name.flags |= F_NOEXPAND;
        return false;
      }
      return true;
    case B_HAS_INCLUDE:
    case B_HAS_INCLUDE_NEXT:
      if (!in_directive) {
        iso_error("\"" + spell(name) + "\" used outside of preprocessing directive");
        return false;
      }
      r = has_operator(name, m->builtin);
      break;
    default:
      r = has_operator(name, m->builtin);
      break;
  }
  if (!in_directive) push_back(make_pad(0));
  if (in_expansion) r.flags |= F_BUILTIN;
  push_back(r);
  if (!in_directive) push_back(pad_from(name));
  return true;
}

// __DATE__ and __TIME__ of a moment, as gcc spells them.
static void set_clock_texts(const struct tm *tm) {
  char buf[64];
  strftime(buf, sizeof buf, "\"%b %e %Y\"", tm);
  date_text = buf;
  strftime(buf, sizeof buf, "\"%H:%M:%S\"", tm);
  time_text = buf;
}

void set_clock_macros() {
  time_t now = time(nullptr);
  if (const char *sde = getenv("SOURCE_DATE_EPOCH")) {
    char *end;
    errno = 0;
    long long v = strtoll(sde, &end, 10);
    if (errno || *end || end == sde || v < 0 || v > 253402300799LL)
      iso_fatal(
          "environment variable SOURCE_DATE_EPOCH must expand to a non-negative integer "
          "less than or equal to 253402300799");
    now = static_cast<time_t>(v);
    set_clock_texts(gmtime(&now));
    return;
  }
  set_clock_texts(localtime(&now));
}

}  // namespace iso
