// Paths of both dialects: joining, opening a source file, file identity.
#include "paths.h"

#include <sys/stat.h>

#include <cstring>

size_t dir_part_len(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? static_cast<size_t>(slash - path + 1) : 0;
}

void set_joined_path(std::string &path, std::string_view dir, std::string_view name) {
  path.assign(dir);
  if (!dir.empty() && dir.back() != '/') path += '/';
  path += name;
}

// The reader keeps its own large buffer per file, so the stream needs none. A
// directory opens on Linux but holds no text: it counts as a file that did not open,
// instead of passing for an empty one.
FILE *open_source(const char *path, const char *mode) {
  FILE *f = fopen(path, mode);
  if (!f) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    return nullptr;
  }
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

bool same_file(FILE *f, const char *path) {
  struct stat in, out;
  return fstat(fileno(f), &in) == 0 && stat(path, &out) == 0 && in.st_dev == out.st_dev &&
         in.st_ino == out.st_ino;
}
