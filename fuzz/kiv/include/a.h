/* plain declarations with a macro */
#define A_H 1
int a_value = A_H + __LINE__;
