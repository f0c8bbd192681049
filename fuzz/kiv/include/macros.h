/* Small macros, with LEVEL doubling a positive FUZZ. */
#define STR(x) #x
#define CAT(a, b) a##b
#define CALL(f, args...) f(args)
#define TWICE(x) x x
/* LOOP expands back to itself and stops. */
#define LOOP LOOP_B
#define LOOP_B LOOP
#if defined(FUZZ) && FUZZ > 0
#define LEVEL (FUZZ * 2)
#else
#define LEVEL 0
#endif
