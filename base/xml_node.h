// Node tree built from the XML scanner. Names and data point into the parsed
// text (the scanner terminated them in place), so the text must outlive the tree.
#pragma once

#include <stdint.h>

enum {
    NTYPE_TAG = 0,
    NTYPE_ATTRIB = 1,
    NTYPE_CDATA = 2,
};

struct XML_NODE {
    uint32_t owns_data;  // nonzero: data is freed with the node
    char* name;
    int type;            // NTYPE_*
    char* data;          // element text or attribute value, NULL when none
    int data_len;
    int finished;        // the element's end was seen
    XML_NODE* parent;
    XML_NODE* first_child;
    XML_NODE* last_child;
    XML_NODE* prev;
    XML_NODE* next;
    XML_NODE* first_attr;
    XML_NODE* last_attr;
    int line;            // line of the element's start tag, from 1; 0 when built by hand
};

// Why a text is no tree: the line (from 1) and what was expected there.
struct XML_ERROR {
    int line;
    char text[160];
};

// The root element, or NULL on a parse error (or a text without element),
// with the reason in *err when err is given. Writes NUL bytes into text.
XML_NODE* xml_parse_text(char* text, int len, XML_ERROR* err);
// The same, with a parse error logged.
XML_NODE* xxx_hxml_parse(char* text, int len);
// First direct child element whose name matches without regard to case.
XML_NODE* xml_node_get(XML_NODE* parent, const char* name);
// Unlinks the node from its parent and frees it with its attributes and descendants.
void xml_free_tree(XML_NODE* node);
// The node keeps name and value as given: they must outlive it.
XML_NODE* xml_node_add(XML_NODE* parent, const char* name);
XML_NODE* xml_attr_add(XML_NODE* element, const char* name, const char* value);
