/*
 * Defines once_value from __COUNTER__, once per translation unit.
 */
#pragma once
#define ONCE_H __COUNTER__
#if __has_include("guard.h") && __has_include(<macros.h>)
#include <guard.h>
#endif
/* The counter advances here, where ONCE_H expands. */
_Pragma("once") int once_value = ONCE_H;
