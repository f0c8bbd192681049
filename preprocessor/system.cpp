// The system include list and the machine macros, both found when kiv is configured
// (cmake/system.cmake asks the installed C compiler and writes system_config.h), and the
// settings of the options that turn them off, add system directories or add forced
// includes.
#include "system.h"

#include "system_config.h"

const char *const kiv_system_include_dirs[] = {KIV_SYSTEM_INCLUDE_DIRS nullptr};

const MachineMacro kiv_machine_macros[] = {KIV_MACHINE_MACROS{nullptr, nullptr}};

bool kiv_nostdinc;

std::vector<std::string> kiv_forced_includes;

std::vector<std::string> kiv_isystem_dirs;

std::vector<std::string> kiv_iquote_dirs;

std::vector<std::string> kiv_idirafter_dirs;

std::vector<std::string> kiv_imacros_files;

bool kiv_undef;

std::string kiv_sysroot;

std::string kiv_working_dir;

bool kiv_trigraphs;

bool kiv_show_headers;
