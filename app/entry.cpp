/*
 * tavrix_main ignores its arguments and returns 0 without doing anything.
 */
#include "app/entry.h"

int tavrix_main(int, char**)
{
    return 0;
}
