// Tokenizers under the RTSP and HTTP parsers: header lines with
// comma-continuation, words, name=value parameters and the header block end.
// None reads at or past the given length.
#pragma once

// Finds the end of the line at the start of buf and NUL-terminates it in
// place. A line ending in "," continues on the next physical line (that line
// break becomes blanks). *line_len counts the terminator (CR LF, CR or LF);
// a line stopped by a NUL, or a last line ending in "," without break, counts
// up to there. *has_next is false when nothing can follow (the line fills buf
// or a NUL stopped it). false when no line end lies within len.
bool get_line_len(char* buf, int len, int* line_len, bool* has_next);

enum {
    LINE_WORD_TEXT = 1,    // a delimiter at the start is returned as a word of its own
    LINE_WORD_NUMBER = 2,  // the word stays empty unless it is all decimal digits
    LINE_WORD_DELIM = 3,   // returns the delimiter that ends the token
};

// Takes the token at text[start..len) after blanks into word: it ends at one
// of " \t\r\n,:{}()\0'\"?<>=;" and "[...]" keeps delimiters inside (the
// brackets are dropped). *next is set behind what was taken. A token of
// word_size characters or more is not taken: the word stays empty and *next
// unchanged. Returns true while more text follows, false when nothing is left.
bool get_line_word(const char* text, int start, int len, char* word, int word_size, int* next,
                   int type);

// Value of parameter name in a list of name[=value] entries separated by
// ",", ";" or "&", values optionally double-quoted (the quotes are dropped).
// The value is cut to value_size - 1 characters. false when name is absent.
bool get_name_value(const char* text, int len, const char* name, char* value, int value_size);

// Offset just past the first CR LF CR LF before len or a NUL, 0 when none.
int get_header_len(const char* text, int len);
