/* demo.h: read in place of the #include line of demo.c; the markers name it. */
#ifndef DEMO_H
#define DEMO_H

#define MAX(a, b) ((a) > (b) ? (a) : (b))
#define SQUARE(x) ((x) * (x))

struct point {
  int x, y;
};

#endif
