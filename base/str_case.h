// In-place ASCII case conversion of NUL-terminated text.
#pragma once

// Both return text itself (NULL stays NULL).
char* str_to_lower(char* text);
char* str_to_upper(char* text);
