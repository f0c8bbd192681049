// The unit tests' way in to what gcc_macros.cpp learned when kiv was configured, apart
// from what it learns at run time.
#ifndef KIV_GCC_MACROS_SEAMS_H
#define KIV_GCC_MACROS_SEAMS_H

#include "gcc_macros.h"

// The compiler the sets were learned from when kiv was configured; empty when none
// answered.
const char *configured_macros_compiler();

// The macros of `flags` made from the sets learned when kiv was configured, without
// running a compiler; false when the flags are not among those composed, or the
// compiler is not the one the sets were learned from or has changed since.
bool compose_configured_macros(const std::vector<std::string> &flags,
                               std::vector<PredefinedMacro> &out);

#endif
