// SAX-style XML scanner for the configuration file. It walks the text in
// place, writing NUL bytes into it to terminate names, values and texts, and
// reports element starts, ends and texts through callbacks. Covers elements,
// attributes, element text (character data and CDATA sections, with the five
// predefined entities and numeric character references decoded), comments,
// processing instructions and a DOCTYPE without entity declarations; no
// mixed content (an element holds text or elements).
#pragma once

#define HXML_MAX_STACK 1024  // slot 0 stays empty: at most 1023 open elements
#define HXML_MAX_ATTRS 200   // name/value pairs; at most 99 stored, NULL pair last

typedef void (*hxml_start_cb)(void* userdata, const char* name, char** attrs);
typedef void (*hxml_end_cb)(void* userdata, const char* name);
typedef void (*hxml_text_cb)(void* userdata, char* text, int len);

// Zero it before use.
struct HXML_PARSER {
    char* start;
    char* end;  // one past the last byte
    char* cur;
    char* stack[HXML_MAX_STACK];
    int top;    // innermost open element, 0 = none
    char* attrs[HXML_MAX_ATTRS];
    void* userdata;
    hxml_start_cb on_start;
    hxml_end_cb on_end;
    hxml_text_cb on_text;
    char* tag_at;   // the '<' of the element being opened (for on_start)
    // The first failure: where, and what was expected there.
    const char* err_at;
    char err[160];
};

// 0 when the root element was closed (or the text holds no element), -1 on
// malformed text, elements still open at the end, or nesting too deep, with
// err and err_at set.
int hxml_parse(HXML_PARSER* parse);

// Decodes "&amp;" "&lt;" "&gt;" "&quot;" "&apos;" and "&#N;" "&#xH;" (as
// UTF-8) in place; anything else that starts with '&' stays as written.
// Returns the new length, and terminates the text when it shrank.
int hxml_decode_refs(char* text, int len);

// The steps of hxml_parse, each starting at parse->cur.
// Start tag behind "<": 2 = element left open, 3 = self-closed, -1 = error.
int hxml_parse_element_start(HXML_PARSER* parse);
// Attributes after the element name: 2 = tag ended with ">", 3 = with "/>".
int hxml_parse_attr(HXML_PARSER* parse);
// End tag behind "</": 0 = element closed, -1 = error.
int hxml_parse_element_end(HXML_PARSER* parse);
