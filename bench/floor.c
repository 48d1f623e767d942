/* The floor for a whole-process check: a static program that only prints the
   banner. */
#include <stdio.h>

int main(void) {
    fputs("-- kestrune crypto test vectors --\n\n", stdout);
    return 0;
}
