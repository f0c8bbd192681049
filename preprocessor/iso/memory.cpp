// Storage of the ISO dialect: the line arena (texts of tokens, freed as a whole between
// two tokens at the top level), the lasting blocks (kept to the end of the run), the
// file names kept once each, and the pool of pieces that come back in much the same
// sizes. The bound on what expansions hold is checked in expand.cpp, where it is counted.
#include "internal.h"

namespace iso {

// Process-wide containers are made once and never destroyed: what they hold stays
// reachable to the end, and nothing runs after the last write.
Arena &line_arena = *new Arena;  // texts of tokens read from files and made by expansion
Lasting lasting;

// File names (as found, or as #line gives them), one copy each for the whole run: the
// writer compares the last one it wrote with the current one.
static std::unordered_set<std::string> &file_names = *new std::unordered_set<std::string>;

const char *file_name(const std::string &name) {
  return file_names.insert(name).first->c_str();
}
PiecePool pieces;

}  // namespace iso
