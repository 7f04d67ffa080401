#include "base/hxml.h"

#include <string.h>
#include <strings.h>

#include "base/log.h"

// The text comes from a file anyone may have edited: every step checks
// against end before it looks at a byte, and the scanner only ever writes NUL
// bytes, so a name terminated once stays terminated.

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skip_ws(HXML_PARSER* p) {
    while (p->cur < p->end && is_ws(*p->cur)) {
        p->cur++;
    }
}

bool has_at(const char* at, const char* end, const char* lit) {
    size_t n = strlen(lit);
    return at <= end && (size_t)(end - at) >= n && memcmp(at, lit, n) == 0;
}

bool has(const HXML_PARSER* p, const char* lit) {
    return has_at(p->cur, p->end, lit);
}

char* find(char* from, const char* end, const char* lit) {
    size_t n = strlen(lit);
    for (char* q = from; q < end && (size_t)(end - q) >= n; q++) {
        if (memcmp(q, lit, n) == 0) {
            return q;
        }
    }
    return NULL;
}

bool at_self_close(const HXML_PARSER* p) {
    return has(p, "/>");
}

void end_self_close(HXML_PARSER* p) {
    p->cur[0] = '\0';
    p->cur[1] = '\0';
    p->cur += 2;
}

// Moves over a name or an unquoted value, which runs up to white space, '>'
// or "/>". false when the text ends first.
bool scan_token(HXML_PARSER* p) {
    while (p->cur < p->end && !is_ws(*p->cur) && *p->cur != '>' && !at_self_close(p)) {
        p->cur++;
    }
    return p->cur < p->end;
}

// Terminates the token that stops at p->cur: 2 when '>' ends the tag, 3 when
// "/>" ends it self-closed, 0 for white space (the tag goes on).
int end_token(HXML_PARSER* p) {
    if (*p->cur == '>') {
        *p->cur++ = '\0';
        return 2;
    }
    if (*p->cur == '/') {
        end_self_close(p);
        return 3;
    }
    *p->cur++ = '\0';
    return 0;
}

void pop(HXML_PARSER* p) {
    p->stack[p->top] = NULL;
    p->top--;
}

void emit_end(HXML_PARSER* p, const char* name) {
    if (p->on_end != NULL) {
        p->on_end(p->userdata, name);
    }
}

void store_pair(HXML_PARSER* p, int* pairs, char* name, char* value) {
    // The last pair stays NULL so that the array is always terminated.
    if (*pairs < HXML_MAX_ATTRS / 2 - 1) {
        p->attrs[*pairs * 2] = name;
        p->attrs[*pairs * 2 + 1] = value;
        (*pairs)++;
    }
}

}  // namespace

int hxml_parse_attr(HXML_PARSER* p) {
    int pairs = 0;
    for (;;) {
        skip_ws(p);
        if (p->cur >= p->end) {
            return -1;
        }
        if (*p->cur == '>' || at_self_close(p)) {
            return end_token(p);
        }

        // A name that meets the end of the tag before any '=' is dropped.
        char* name = p->cur;
        while (p->cur < p->end && *p->cur != '=' && *p->cur != '>' && !at_self_close(p)) {
            p->cur++;
        }
        if (p->cur >= p->end) {
            return -1;
        }
        if (*p->cur != '=') {
            return end_token(p);
        }
        char* eq = p->cur;
        *p->cur++ = '\0';
        while (eq > name && is_ws(eq[-1])) {
            *--eq = '\0';
        }

        skip_ws(p);
        if (p->cur >= p->end) {
            return -1;
        }
        char* value;
        int result = 0;
        if (*p->cur == '"') {
            // No escapes: the value ends at the next double quote.
            value = p->cur + 1;
            char* quote = (char*)memchr(value, '"', p->end - value);
            if (quote == NULL) {
                return -1;
            }
            *quote = '\0';
            p->cur = quote + 1;
        } else {
            value = p->cur;
            if (!scan_token(p)) {
                return -1;
            }
            result = end_token(p);
        }
        store_pair(p, &pairs, name, value);
        if (result != 0) {
            return result;
        }
    }
}

int hxml_parse_element_start(HXML_PARSER* p) {
    char* name = p->cur;
    if (!scan_token(p) || p->top < 0 || p->top + 1 >= HXML_MAX_STACK) {
        return -1;
    }
    p->top++;
    p->stack[p->top] = name;

    int result = end_token(p);
    if (result == 0) {
        result = hxml_parse_attr(p);
        if (result < 0) {
            memset(p->attrs, 0, sizeof(p->attrs));
            return -1;
        }
    }
    if (p->on_start != NULL) {
        p->on_start(p->userdata, name, p->attrs);
    }
    memset(p->attrs, 0, sizeof(p->attrs));
    if (result == 3) {
        emit_end(p, name);
        pop(p);
    }
    return result;
}

int hxml_parse_element_end(HXML_PARSER* p) {
    char* name = p->cur;
    while (p->cur < p->end && !is_ws(*p->cur) && *p->cur != '>') {
        p->cur++;
    }
    char* name_end = p->cur;
    skip_ws(p);
    if (p->cur >= p->end || *p->cur != '>') {
        return -1;
    }
    *name_end = '\0';
    p->cur++;

    const char* expected = (p->top > 0 && p->top < HXML_MAX_STACK) ? p->stack[p->top] : NULL;
    if (expected == NULL || strcasecmp(name, expected) != 0) {
        log_print(LOG_ERROR, "%s, cur name[%s] != stack name[%s]!!!\r\n", "hxml_parse_element_end", name,
                  expected != NULL ? expected : "");
        return -1;
    }
    emit_end(p, expected);
    pop(p);
    return 0;
}

int hxml_parse(HXML_PARSER* p) {
    if (p == NULL || p->start == NULL || p->end == NULL || p->end < p->start) {
        return -1;
    }
    if (p->cur == NULL || p->cur < p->start || p->cur > p->end) {
        p->cur = p->start;
    }

    skip_ws(p);
    if (has(p, "<?")) {
        char* close = find(p->cur + 2, p->end, "?>");
        if (close == NULL) {
            return -1;
        }
        p->cur = close + 2;
    }

    for (;;) {
        skip_ws(p);
        if (p->cur >= p->end) {
            return p->top == 0 ? 0 : -1;
        }
        if (*p->cur != '<') {
            return -1;
        }
        if (has(p, "<!--")) {
            char* close = find(p->cur + 4, p->end, "-->");
            if (close == NULL) {
                return -1;
            }
            p->cur = close + 3;
            continue;
        }
        if (has(p, "</")) {
            p->cur += 2;
            skip_ws(p);
            if (hxml_parse_element_end(p) < 0) {
                return -1;
            }
            if (p->top == 0) {
                return 0;  // the root is closed; what follows is not looked at
            }
            continue;
        }

        p->cur++;
        skip_ws(p);
        int r = hxml_parse_element_start(p);
        if (r < 0) {
            return -1;
        }
        if (r == 3) {
            if (p->top == 0) {
                return 0;  // a self-closed root
            }
            continue;
        }

        skip_ws(p);
        if (p->cur >= p->end) {
            return -1;
        }
        bool cdata = false;
        if (*p->cur == '<') {
            if (!has(p, "<![CDATA[")) {
                continue;  // a child element or the end tag
            }
            p->cur += 9;
            cdata = true;
        }

        char* text = p->cur;
        char* lt = (char*)memchr(text, '<', p->end - text);
        if (lt == NULL) {
            return -1;
        }
        int len = (int)(lt - text);
        if (cdata) {
            if (len < 3 || memcmp(lt - 3, "]]>", 3) != 0) {
                return -1;
            }
            len -= 3;
            lt[-3] = '\0';
        }
        *lt = '\0';
        if (len > 0 && p->on_text != NULL) {
            p->on_text(p->userdata, text, len);
        }

        // No mixed content: the text must be followed by the element's own end tag.
        p->cur = lt + 1;
        if (p->cur >= p->end || *p->cur != '/') {
            return -1;
        }
        p->cur++;
        skip_ws(p);
        if (hxml_parse_element_end(p) < 0) {
            return -1;
        }
        if (p->top == 0) {
            return 0;
        }
    }
}
