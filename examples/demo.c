/* demo.c: what kiv does to a small C file.
   Try: kiv -D VERSION=3 demo.c, kiv -T -P demo.c, kiv -d demo.c */
#include "demo.h"

#ifndef VERSION
#define VERSION 1  // used when -D VERSION=n is not given
#endif

#define STR(x) #x
#define XSTR(x) STR(x)
#define CAT(a, b) a##b
#define LOG(fmt, args...) printf(fmt "\n", args)

#if VERSION >= 2 && (VERSION * 4 + 1) % 3 == 1
static const char *version = "v" XSTR(VERSION) " (new)";
#elif defined(VERSION)
static const char *version = "v" XSTR(VERSION);
#else
#error no version
#endif

int CAT(big,gest)(struct point p) {  // no blank after the comma: it would stay
  int best = MAX(p.x, p.y);
  /* Up to three source lines without output become empty lines;
     more than three, as here, give a line marker. */

  return SQUARE(best);
}

void report(void) {
  LOG("%s at line %d of %s", version, __LINE__, __FILE__);
  LOG("stringized: %s", STR(a + b));
}
