/*
 * The guard also stops a repeat include from defining a_value again.
 */
#ifndef GUARD_H
#define GUARD_H
#include "a.h"
extern char *guard_name = __FILE__;
#endif
