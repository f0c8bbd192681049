// Dependency rules for make: the files a run of the ISO dialect enters, recorded in the
// order they are entered, and the rule that names them, written as gcc writes it.
#ifndef KIV_DEPFILE_H
#define KIV_DEPFILE_H

#include <string>
#include <utility>
#include <vector>

// Whether the run records what it enters (dep_start has been called); kiv's own runs
// never do, and the include unit asks this before anything else.
extern bool dep_recording;

// Starts recording: with user_only the files of system directories are left out; with
// missing_ok a header that cannot be found is recorded by the name it was asked for
// instead of ending the run; text_needed when the preprocessed text is wanted as well
// (-MD, -MMD), which makes every missing header an end.
void dep_start(bool user_only, bool missing_ok, bool text_needed);

// A file entered (the main file, a forced include, a header), by the name the run
// opened it with; sysp as the ISO dialect marks system headers. Each file is named once
// for each key (the file's name as asked for, and where it was found), as gcc names a
// file again that it reached by another way.
void dep_add_file(const std::string &path, int sysp, const std::string &key);

// What becomes of a header that was not found, as gcc decides it: recorded as one to
// be generated (-MG), a warning when its rule would not name it anyway and only the rule
// is wanted, else the end of the run. The first two go on without it.
enum MissingHeader { MISSING_FATAL, MISSING_RECORDED, MISSING_WARNED };
MissingHeader dep_missing_header(const std::string &name, bool angled, int sysp);

// The rule: the targets (true: quoted for make, as -MQ; false: verbatim, as -MT), or
// when there are none, the object file the input makes (input_name as the command line
// gives it, empty for the standard input); with phony a rule without prerequisites for
// each file but the first.
std::string dep_rule(const std::vector<std::pair<bool, std::string>> &targets,
                     const std::string &input_name, bool phony);

#endif
