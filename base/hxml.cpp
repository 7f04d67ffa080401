#include "base/hxml.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// The text comes from a file anyone may have edited: every step checks
// against end before it looks at a byte, and the scanner only ever writes NUL
// bytes, so a name terminated once stays terminated.

namespace {

// Records the first failure only: the innermost step knows best what it
// expected, and the steps around it just pass the -1 on.
int fail(HXML_PARSER* p, const char* at, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int fail(HXML_PARSER* p, const char* at, const char* fmt, ...) {
    if (p->err[0] == '\0') {
        p->err_at = at;
        va_list args;
        va_start(args, fmt);
        vsnprintf(p->err, sizeof(p->err), fmt, args);
        va_end(args);
    }
    return -1;
}

const char* open_name(const HXML_PARSER* p) {
    return (p->top > 0 && p->top < HXML_MAX_STACK && p->stack[p->top] != NULL) ? p->stack[p->top] : "";
}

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
            return fail(p, p->cur, "the file ends inside the tag <%s>: expected '>'", open_name(p));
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
            return fail(p, p->cur, "the file ends inside the tag <%s>: expected '>'", open_name(p));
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
            return fail(p, p->cur, "the file ends inside the tag <%s>: expected an attribute value",
                        open_name(p));
        }
        char* value;
        int result = 0;
        if (*p->cur == '"') {
            // No escapes: the value ends at the next double quote.
            value = p->cur + 1;
            char* quote = (char*)memchr(value, '"', p->end - value);
            if (quote == NULL) {
                return fail(p, p->cur, "an attribute value of <%s> has no closing '\"'", open_name(p));
            }
            *quote = '\0';
            p->cur = quote + 1;
        } else {
            value = p->cur;
            if (!scan_token(p)) {
                return fail(p, p->cur, "the file ends inside the tag <%s>: expected '>'", open_name(p));
            }
            result = end_token(p);
        }
        hxml_decode_refs(value, (int)strlen(value));
        store_pair(p, &pairs, name, value);
        if (result != 0) {
            return result;
        }
    }
}

int hxml_parse_element_start(HXML_PARSER* p) {
    char* name = p->cur;
    if (p->top < 0 || p->top + 1 >= HXML_MAX_STACK) {
        return fail(p, name, "elements nested more than %d deep", HXML_MAX_STACK - 1);
    }
    if (!scan_token(p)) {
        return fail(p, name, "the file ends inside a start tag: expected '>'");
    }
    if (p->cur == name) {
        return fail(p, name, "expected an element name after '<'");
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
        return fail(p, name, "expected '>' to end the tag </%.*s>", (int)(name_end - name), name);
    }
    *name_end = '\0';
    p->cur++;

    const char* expected = (p->top > 0 && p->top < HXML_MAX_STACK) ? p->stack[p->top] : NULL;
    if (expected == NULL) {
        return fail(p, name, "end tag </%s> without a start tag", name);
    }
    if (strcasecmp(name, expected) != 0) {
        return fail(p, name, "expected </%s>, found </%s>", expected, name);
    }
    emit_end(p, expected);
    pop(p);
    return 0;
}

namespace {

// "<!--" to "-->", "<?" to "?>": skipped wherever markup may stand.
int skip_comment_or_pi(HXML_PARSER* p) {
    bool comment = has(p, "<!--");
    const char* close_lit = comment ? "-->" : "?>";
    char* close = find(p->cur + (comment ? 4 : 2), p->end, close_lit);
    if (close == NULL) {
        return fail(p, p->cur, comment ? "a comment is never closed: expected '-->'"
                                       : "a processing instruction is never closed: expected '?>'");
    }
    p->cur = close + strlen(close_lit);
    return 0;
}

// <!DOCTYPE name ...> with an optional internal subset "[...]". Entities
// could expand a small file into a huge one, or into outside files: their
// declarations are refused, the rest of a DOCTYPE says nothing to us.
int skip_doctype(HXML_PARSER* p) {
    char* at = p->cur;
    if (p->top != 0) {
        return fail(p, at, "a DOCTYPE inside <%s>", open_name(p));
    }
    char* q = at + 9;
    while (q < p->end && *q != '>' && *q != '[') {
        q++;
    }
    if (q < p->end && *q == '[') {
        char* close = find(q, p->end, "]");
        if (close == NULL) {
            return fail(p, at, "the DOCTYPE's declarations are never closed: expected ']'");
        }
        if (find(q, close, "<!ENTITY") != NULL) {
            return fail(p, find(q, close, "<!ENTITY"), "entity declarations are not supported");
        }
        q = close + 1;
        while (q < p->end && is_ws(*q)) {
            q++;
        }
    }
    if (q >= p->end || *q != '>') {
        return fail(p, at, "the DOCTYPE is never closed: expected '>'");
    }
    p->cur = q + 1;
    return 0;
}

// The text of the element just opened, from character data and CDATA
// sections, with comments and processing instructions between them left
// out. The pieces are moved together in place (the text only shrinks) and
// handed to on_text once. 1 when the text was followed by the element's end
// tag (p->cur is behind "</"), 0 when no text came before the next markup
// (p->cur is at that '<'), -1 on error.
int read_text(HXML_PARSER* p) {
    char* text = NULL;
    int len = 0;
    for (;;) {
        if (text == NULL) {
            skip_ws(p);  // white space before the text is not part of it
        }
        if (p->cur >= p->end) {
            return fail(p, p->cur, "the file ends inside <%s>: expected </%s>", open_name(p), open_name(p));
        }
        if (has(p, "<!--") || has(p, "<?")) {
            if (skip_comment_or_pi(p) < 0) {
                return -1;
            }
            continue;
        }
        char* piece = p->cur;
        int piece_len;
        if (has(p, "<![CDATA[")) {
            piece += 9;
            char* close = find(piece, p->end, "]]>");
            if (close == NULL) {
                return fail(p, p->cur, "a CDATA section in <%s> is never closed: expected ']]>'", open_name(p));
            }
            piece_len = (int)(close - piece);
            p->cur = close + 3;
        } else if (*p->cur == '<') {
            if (text == NULL) {
                return 0;  // a child element or the end tag
            }
            if (p->cur + 1 >= p->end || p->cur[1] != '/') {
                return fail(p, p->cur, "<%s> holds text and then other markup: expected </%s>", open_name(p),
                            open_name(p));
            }
            text[len] = '\0';  // at most where the '<' was
            p->cur += 2;
            if (p->on_text != NULL && len > 0) {
                p->on_text(p->userdata, text, len);
            }
            return 1;
        } else {
            char* lt = (char*)memchr(piece, '<', p->end - piece);
            if (lt == NULL) {
                return fail(p, p->end, "the file ends inside <%s>: expected </%s>", open_name(p), open_name(p));
            }
            piece_len = hxml_decode_refs(piece, (int)(lt - piece));
            p->cur = lt;
        }
        if (text == NULL) {
            text = piece;
        } else if (piece_len > 0) {
            memmove(text + len, piece, (size_t)piece_len);
        }
        len += piece_len;
    }
}

}  // namespace

int hxml_parse(HXML_PARSER* p) {
    if (p == NULL || p->start == NULL || p->end == NULL || p->end < p->start) {
        return -1;
    }
    if (p->cur == NULL || p->cur < p->start || p->cur > p->end) {
        p->cur = p->start;
    }
    if (has(p, "\xEF\xBB\xBF")) {
        p->cur += 3;  // a UTF-8 byte order mark, as some editors write
    }

    for (;;) {
        skip_ws(p);
        if (p->cur >= p->end) {
            if (p->top == 0) {
                return 0;
            }
            return fail(p, p->end, "the file ends inside <%s>: expected </%s>", open_name(p), open_name(p));
        }
        if (*p->cur != '<') {
            if (p->top == 0) {
                return fail(p, p->cur, "text outside the root element: expected '<'");
            }
            return fail(p, p->cur, "text after an element inside <%s>: expected '<'", open_name(p));
        }
        if (has(p, "<!--") || has(p, "<?")) {
            if (skip_comment_or_pi(p) < 0) {
                return -1;
            }
            continue;
        }
        if (has(p, "<!DOCTYPE")) {
            if (skip_doctype(p) < 0) {
                return -1;
            }
            continue;
        }
        if (has(p, "<![CDATA[") || has(p, "<!")) {
            return fail(p, p->cur, "unexpected '<!' markup: expected an element");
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

        p->tag_at = p->cur;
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

        r = read_text(p);
        if (r < 0) {
            return -1;
        }
        if (r == 1) {
            skip_ws(p);
            if (hxml_parse_element_end(p) < 0) {
                return -1;
            }
            if (p->top == 0) {
                return 0;
            }
        }
    }
}

namespace {

// UTF-8 bytes of a code point XML allows as a character; 0 for any other.
int utf8_encode(uint32_t cp, char* out) {
    bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                   (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) {
        return 0;
    }
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// The reference at s (which starts with '&' and ends before end): its bytes
// in out and its length in *ref_len; 0 when it is no reference we know.
int decode_ref(const char* s, const char* end, char* out, int* ref_len) {
    static const struct {
        const char* name;
        char c;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& e : kEntities) {
        if (has_at(s, end, e.name)) {
            out[0] = e.c;
            *ref_len = (int)strlen(e.name);
            return 1;
        }
    }
    if (!has_at(s, end, "&#")) {
        return 0;
    }
    const char* q = s + 2;
    bool hex = q < end && *q == 'x';
    q += hex ? 1 : 0;
    uint32_t cp = 0;
    const char* digits = q;
    for (; q < end && q - digits < 8; q++) {
        int d;
        if (*q >= '0' && *q <= '9') {
            d = *q - '0';
        } else if (hex && *q >= 'a' && *q <= 'f') {
            d = *q - 'a' + 10;
        } else if (hex && *q >= 'A' && *q <= 'F') {
            d = *q - 'A' + 10;
        } else {
            break;
        }
        cp = cp * (hex ? 16 : 10) + (uint32_t)d;
    }
    if (q == digits || q >= end || *q != ';') {
        return 0;
    }
    *ref_len = (int)(q + 1 - s);
    return utf8_encode(cp, out);
}

}  // namespace

int hxml_decode_refs(char* s, int len) {
    const char* end = s + len;
    char* r = (char*)memchr(s, '&', (size_t)len);
    if (r == NULL) {
        return len;
    }
    char* w = r;
    while (r < end) {
        char bytes[4];
        int ref_len = 0;
        int n = *r == '&' ? decode_ref(r, end, bytes, &ref_len) : 0;
        if (n > 0) {
            // Never longer than the reference: "&#65536;" is 8 bytes for 4.
            memcpy(w, bytes, (size_t)n);
            w += n;
            r += ref_len;
        } else {
            *w++ = *r++;
        }
    }
    if (w < end) {
        *w = '\0';
    }
    return (int)(w - s);
}
