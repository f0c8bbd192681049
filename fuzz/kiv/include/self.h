/*
 * Includes itself with no guard, so only the preprocessor's nesting limit ends it.
 */
#include "self.h"
self
