// Paths of both dialects: a directory joined to a name, the opening of a source file
// (which refuses a directory), and whether a name leads to a file already open.
#ifndef KIV_PATHS_H
#define KIV_PATHS_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// The length of the directory part of path: up to and including its last '/', 0 when
// it has none.
size_t dir_part_len(const char *path);

// Sets path to dir and name joined, in the storage path has already: a '/' between them
// when dir is not empty and does not end in one. An empty dir leaves the name as it
// stands. Neither may lie in path.
void set_joined_path(std::string &path, std::string_view dir, std::string_view name);

// Opens a source file without a stream buffer (the readers keep their own); null when
// it does not open or is a directory, which opens on Linux but holds no text.
FILE *open_source(const char *path, const char *mode);

// Whether path names the file that f has open.
bool same_file(FILE *f, const char *path);

#endif
