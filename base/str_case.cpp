#include "base/str_case.h"

#include <ctype.h>
#include <stddef.h>

// unsigned char: tolower/toupper are undefined for negative values, which is
// what bytes >= 0x80 become through plain char.
static char* str_convert(char* text, int (*convert)(int))
{
    if (text == NULL) {
        return NULL;
    }
    for (char* p = text; *p != '\0'; p++) {
        *p = static_cast<char>(convert(static_cast<unsigned char>(*p)));
    }
    return text;
}

char* str_to_lower(char* text)
{
    return str_convert(text, tolower);
}

char* str_to_upper(char* text)
{
    return str_convert(text, toupper);
}
