#include "base/tokenizer.h"

#include <stddef.h>
#include <string.h>

namespace {

bool is_delim(char c)
{
    switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ',': case ':':
    case '{': case '}': case '(': case ')': case '\0': case '\'':
    case '"': case '?': case '<': case '>': case '=': case ';':
        return true;
    default:
        return false;
    }
}

bool is_line_break(char c)
{
    return c == '\r' || c == '\n';
}

bool is_separator(char c)
{
    return c == ',' || c == ';' || c == '&';
}

int skip_blanks(const char* text, int pos, int len)
{
    while (pos < len && (text[pos] == ' ' || text[pos] == '\t')) {
        pos++;
    }
    return pos;
}

bool more_text(const char* text, int pos, int len)
{
    return pos < len && text[pos] != '\0';
}

// Position of the closing quote for the quote at text[open], -1 when the text
// ends first.
int find_quote_end(const char* text, int open, int len)
{
    for (int i = open + 1; i < len && text[i] != '\0'; i++) {
        if (text[i] == '"') {
            return i;
        }
    }
    return -1;
}

// Skips "=value" of an entry that is not the one looked for; returns the
// position after the separator that follows, -1 when no further entry exists.
int skip_value(const char* text, int pos, int len)
{
    pos = skip_blanks(text, pos, len);
    if (pos < len && text[pos] == '"') {
        int close = find_quote_end(text, pos, len);
        if (close < 0) {
            return -1;
        }
        pos = skip_blanks(text, close + 1, len);
        return (pos < len && is_separator(text[pos])) ? pos + 1 : -1;
    }
    while (pos < len && text[pos] != '\0' && !is_separator(text[pos])) {
        pos++;
    }
    return (pos < len && text[pos] != '\0') ? pos + 1 : -1;
}

// Reads the value that follows a matched name at pos.
bool read_value(const char* text, int pos, int len, char* value, int value_size)
{
    pos = skip_blanks(text, pos, len);
    if (!more_text(text, pos, len) || text[pos] == ',' || text[pos] == ';') {
        return true;  // entry without a value
    }
    if (text[pos] != '=') {
        return false;
    }
    pos = skip_blanks(text, pos + 1, len);

    int from = pos;
    int to = pos;
    if (pos < len && text[pos] == '"') {
        int close = find_quote_end(text, pos, len);
        if (close < 0) {
            return false;
        }
        from = pos + 1;
        to = close;
    } else {
        while (to < len && text[to] != '\0' && !is_separator(text[to])) {
            to++;
        }
    }

    int n = to - from;
    if (n > value_size - 1) {
        n = value_size - 1;
    }
    memcpy(value, text + from, n);
    value[n] = '\0';
    return true;
}

}  // namespace

bool get_line_len(char* buf, int len, int* line_len, bool* has_next)
{
    if (buf == NULL || len <= 0 || line_len == NULL) {
        return false;
    }
    if (has_next != NULL) {
        *has_next = true;
    }

    int i = 0;
    int n;
    for (;;) {
        while (i < len && buf[i] != '\0' && !is_line_break(buf[i])) {
            i++;
        }
        if (i >= len) {
            // Data that ends in "," is a complete last line; anything else
            // may still be arriving.
            if (i > 0 && buf[i - 1] == ',') {
                n = len;
                break;
            }
            return false;
        }
        if (buf[i] == '\0') {
            n = i;
            if (has_next != NULL) {
                *has_next = false;
            }
            break;
        }

        // Only CR LF is a two-byte break: LF LF is a line end and a blank line.
        int brk = (buf[i] == '\r' && i + 1 < len && buf[i + 1] == '\n') ? 2 : 1;
        // Fold one break after "," but never over a blank line or the end of
        // the data: that would swallow the end of a header block.
        if (i > 0 && buf[i - 1] == ',' && i + brk < len && buf[i + brk] != '\0' &&
            !is_line_break(buf[i + brk])) {
            memset(buf + i, ' ', brk);
            i += brk;
            continue;
        }
        memset(buf + i, '\0', brk);
        n = i + brk;
        break;
    }

    *line_len = n;
    if (n == len && has_next != NULL) {
        *has_next = false;
    }
    return true;
}

bool get_line_word(const char* text, int start, int len, char* word, int word_size, int* next,
                   int type)
{
    if (word != NULL && word_size > 0) {
        word[0] = '\0';
    }
    if (text == NULL || word == NULL || word_size < 1 || next == NULL || start < 0) {
        return false;
    }

    int pos = skip_blanks(text, start, len);
    if (!more_text(text, pos, len)) {
        return false;
    }

    int end = pos;
    int close = -1;
    if (text[pos] == '[') {
        for (int i = pos + 1; i < len && text[i] != '\0'; i++) {
            if (text[i] == ']') {
                close = i;
                break;
            }
        }
        // An unclosed "[" is an ordinary token.
        if (close > 0) {
            end = close + 1;
        }
    }
    while (end < len && !is_delim(text[end])) {
        end++;
    }

    int token_len = end - pos;
    if (token_len >= word_size) {
        return true;
    }

    // A single delimiter as the word: when the token ends at one (type 3) or
    // is empty because the text starts with one (type 1).
    int delim_at = -1;
    if (type == LINE_WORD_DELIM && more_text(text, end, len)) {
        delim_at = end;
    } else if (type == LINE_WORD_TEXT && token_len == 0) {
        delim_at = pos;
    }
    if (delim_at >= 0) {
        if (word_size < 2) {
            return true;
        }
        word[0] = text[delim_at];
        word[1] = '\0';
        *next = delim_at + 1;
        return more_text(text, *next, len);
    }

    *next = end;
    if (type == LINE_WORD_NUMBER) {
        for (int i = pos; i < end; i++) {
            if (text[i] < '0' || text[i] > '9') {
                return more_text(text, end, len);
            }
        }
    }

    if (close > 0) {
        int inner = close - pos - 1;
        memcpy(word, text + pos + 1, inner);
        memcpy(word + inner, text + close + 1, end - close - 1);
        word[token_len - 2] = '\0';
    } else {
        memcpy(word, text + pos, token_len);
        word[token_len] = '\0';
    }
    return more_text(text, end, len);
}

bool get_name_value(const char* text, int len, const char* name, char* value, int value_size)
{
    if (value != NULL && value_size > 0) {
        value[0] = '\0';
    }
    if (text == NULL || name == NULL || name[0] == '\0' || value == NULL || value_size < 1) {
        return false;
    }

    char word[256];
    int pos = 0;
    // Every round moves pos forward, so the walk ends within len rounds.
    while (pos < len) {
        int next = pos;
        get_line_word(text, pos, len, word, sizeof(word), &next, LINE_WORD_TEXT);
        if (word[0] != '\0' && strcmp(word, name) == 0) {
            return read_value(text, next, len, value, value_size);
        }
        // An empty list element (",," or a leading ";") is legal (RFC 7230 §7).
        if ((word[0] == ',' || word[0] == ';') && word[1] == '\0') {
            pos = next;
            continue;
        }

        int p = skip_blanks(text, next, len);
        if (!more_text(text, p, len)) {
            return false;
        }
        if (is_separator(text[p])) {
            pos = p + 1;
            continue;
        }
        if (text[p] != '=') {
            return false;
        }
        pos = skip_value(text, p + 1, len);
        if (pos < 0) {
            return false;
        }
    }
    return false;
}

int get_header_len(const char* text, int len)
{
    if (text == NULL || len <= 3) {
        return 0;
    }
    for (int i = 0; i <= len - 4 && text[i] != '\0'; i++) {
        if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
            return i + 4;
        }
    }
    return 0;
}
