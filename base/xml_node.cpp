/*
 * Builds a tree of XML_NODE from text by hooking tree_on_start, tree_on_end and tree_on_text into
 * an HXML_PARSER through a TREE_BUILDER. The builder's cursor follows the element currently open.
 * Attributes are XML_NODE too, kept on a chain separate from the children. Names, attribute values
 * and text are stored as the pointers handed in, not copied. On failure the partial tree is freed
 * and XML_ERROR receives a line number and a message.
 */
#include "base/xml_node.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/hxml.h"
#include "base/log.h"

namespace {

// Lines are counted on an untouched copy of the text: the scanner writes NUL
// bytes over some of the line ends it passes.
struct LINE_COUNTER {
    const char* copy;  // NULL: lines are not counted
    int offset;        // counted up to here
    int line;
};

int line_at(LINE_COUNTER* lc, int offset) {
    if (lc->copy == NULL) {
        return 0;
    }
    // A request behind the last position restarts counting from the top.
    if (offset < lc->offset) {
        lc->offset = 0;
        lc->line = 1;
    }
    for (; lc->offset < offset; lc->offset++) {
        if (lc->copy[lc->offset] == '\n') {
            lc->line++;
        }
    }
    return lc->line;
}

struct TREE_BUILDER {
    XML_NODE* cursor;
    // Elements entered while a node could not be allocated: their events are
    // swallowed so that the cursor stays on the right node.
    int skip_depth;
    const HXML_PARSER* parser;
    LINE_COUNTER lines;
};

// Appends node to the sibling chain that runs from *first to *last.
void link_last(XML_NODE** first, XML_NODE** last, XML_NODE* node) {
    node->prev = *last;
    if (*last != NULL) {
        (*last)->next = node;
    } else {
        *first = node;
    }
    *last = node;
}

void free_attrs(XML_NODE* node) {
    XML_NODE* a = node->first_attr;
    while (a != NULL) {
        XML_NODE* next = a->next;
        if (a->owns_data) {
            free(a->data);
        }
        free(a);
        a = next;
    }
}

void free_node(XML_NODE* node) {
    free_attrs(node);
    if (node->owns_data) {
        free(node->data);
    }
    free(node);
}

void tree_on_start(void* userdata, const char* name, char** attrs) {
    TREE_BUILDER* b = (TREE_BUILDER*)userdata;
    // While skipping, nested starts are counted so their matching ends cancel out.
    if (b->skip_depth > 0) {
        b->skip_depth++;
        return;
    }
    XML_NODE* node = xml_node_add(b->cursor, name);
    if (node == NULL) {
        // Depth 1 makes tree_on_end swallow this element's own end event.
        b->skip_depth = 1;
        return;
    }
    // tag_at is an offset into the parsed text. The copy has the same offsets, so it yields the
    // same line.
    node->line = line_at(&b->lines, (int)(b->parser->tag_at - b->parser->start));
    // attrs holds name/value pairs ended by NULL, bounded by HXML_MAX_ATTRS. An attribute whose
    // allocation fails is simply dropped.
    for (int i = 0; i + 1 < HXML_MAX_ATTRS && attrs[i] != NULL; i += 2) {
        XML_NODE* attr = xml_attr_add(node, attrs[i], attrs[i + 1]);
        if (attr != NULL) {
            attr->line = node->line;
        }
    }
    b->cursor = node;
}

void tree_on_end(void* userdata, const char*) {
    TREE_BUILDER* b = (TREE_BUILDER*)userdata;
    if (b->skip_depth > 0) {
        b->skip_depth--;
        return;
    }
    if (b->cursor == NULL) {
        return;
    }
    b->cursor->finished = 1;
    // The root's end leaves the cursor on the root, so xml_parse_text can still find it
    // afterwards.
    if (b->cursor->parent != NULL) {
        b->cursor = b->cursor->parent;
    }
}

void tree_on_text(void* userdata, char* text, int len) {
    TREE_BUILDER* b = (TREE_BUILDER*)userdata;
    if (b->skip_depth > 0 || b->cursor == NULL) {
        return;
    }
    // Only the last text event of an element is kept, as a pointer into the parser's buffer.
    b->cursor->data = text;
    b->cursor->data_len = len;
}

}  // namespace

XML_NODE* xml_node_add(XML_NODE* parent, const char* name) {
    XML_NODE* node = (XML_NODE*)calloc(1, sizeof(XML_NODE));
    if (node == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!\r\n", "xml_node_add");
        return NULL;
    }
    node->name = (char*)name;
    node->type = NTYPE_TAG;
    if (parent != NULL) {
        node->parent = parent;
        link_last(&parent->first_child, &parent->last_child, node);
    }
    return node;
}

XML_NODE* xml_attr_add(XML_NODE* element, const char* name, const char* value) {
    if (element == NULL) {
        return NULL;
    }
    XML_NODE* node = (XML_NODE*)calloc(1, sizeof(XML_NODE));
    if (node == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!\r\n", "xml_attr_add");
        return NULL;
    }
    node->name = (char*)name;
    node->type = NTYPE_ATTRIB;
    node->data = (char*)value;
    node->data_len = value != NULL ? (int)strlen(value) : 0;
    node->parent = element;
    link_last(&element->first_attr, &element->last_attr, node);
    return node;
}

XML_NODE* xml_node_get(XML_NODE* parent, const char* name) {
    if (parent == NULL || name == NULL) {
        return NULL;
    }
    for (XML_NODE* n = parent->first_child; n != NULL; n = n->next) {
        // Case-insensitive; only the first matching child is returned.
        if (n->name != NULL && strcasecmp(n->name, name) == 0) {
            return n;
        }
    }
    return NULL;
}

void xml_free_tree(XML_NODE* node) {
    if (node == NULL) {
        return;
    }
    // The subtree is unlinked first, so the parent's chain stays valid and the walk below never
    // leaves the subtree.
    XML_NODE* parent = node->parent;
    if (parent != NULL) {
        if (node->prev != NULL) {
            node->prev->next = node->next;
        } else if (parent->first_child == node) {
            parent->first_child = node->next;
        }
        if (node->next != NULL) {
            node->next->prev = node->prev;
        } else if (parent->last_child == node) {
            parent->last_child = node->prev;
        }
    }
    node->parent = NULL;
    node->prev = NULL;
    node->next = NULL;

    // Post-order without recursion: a user-built tree may be deeper than
    // the stack would like.
    XML_NODE* n = node;
    // Descends to the leftmost leaf, frees it and makes its next sibling the parent's first child.
    // A parent whose children are all gone is freed in turn as a leaf. The walk ends when node
    // itself has become a leaf.
    while (n != NULL) {
        if (n->first_child != NULL) {
            n = n->first_child;
            continue;
        }
        if (n == node) {
            free_node(n);
            break;
        }
        XML_NODE* up = n->parent;
        XML_NODE* next = n->next;
        free_node(n);
        up->first_child = next;
        if (next == NULL) {
            up->last_child = NULL;
            n = up;
        } else {
            next->prev = NULL;
            n = next;
        }
    }
}

XML_NODE* xml_parse_text(char* text, int len, XML_ERROR* err) {
    if (err != NULL) {
        err->line = 0;
        err->text[0] = '\0';
    }
    if (text == NULL || len <= 0) {
        if (err != NULL) {
            snprintf(err->text, sizeof(err->text), "the text is empty");
        }
        return NULL;
    }
    HXML_PARSER* parse = (HXML_PARSER*)calloc(1, sizeof(HXML_PARSER));
    // The untouched copy serves line counting only; it is freed before returning.
    char* copy = (char*)malloc((size_t)len);
    if (parse == NULL || copy == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!\r\n", "xml_parse_text");
        free(parse);
        free(copy);
        return NULL;
    }
    memcpy(copy, text, (size_t)len);
    // The cursor starts as NULL, so the first element becomes a root without a parent.
    TREE_BUILDER builder = {NULL, 0, parse, {copy, 0, 1}};
    parse->start = text;
    parse->end = text + len;
    parse->cur = text;
    parse->userdata = &builder;
    parse->on_start = tree_on_start;
    parse->on_end = tree_on_end;
    parse->on_text = tree_on_text;

    int ret = hxml_parse(parse);
    // After an error the cursor may still sit deep inside unclosed elements; climbing the parents
    // recovers the root.
    XML_NODE* root = builder.cursor;
    while (root != NULL && root->parent != NULL) {
        root = root->parent;
    }
    // A parse that succeeds without producing any element is turned into an error.
    if (ret == 0 && root == NULL) {
        ret = -1;
        snprintf(parse->err, sizeof(parse->err), "no element in the text: expected a root element");
        parse->err_at = parse->end;
    }
    if (ret < 0) {
        if (err != NULL) {
            const char* at = parse->err_at != NULL ? parse->err_at : parse->cur;
            if (at >= parse->end) {
                at = parse->end - 1;  // the last line, not the empty one behind the final line end
            }
            err->line = line_at(&builder.lines, (int)(at - text));
            snprintf(err->text, sizeof(err->text), "%s", parse->err[0] ? parse->err : "malformed XML");
        }
        // A failed parse returns NULL and frees whatever tree was already built.
        xml_free_tree(root);
        root = NULL;
    }
    free(copy);
    free(parse);
    return root;
}

// Same as xml_parse_text, but logs the error line and message instead of returning them.
XML_NODE* xxx_hxml_parse(char* text, int len) {
    XML_ERROR err;
    XML_NODE* root = xml_parse_text(text, len, &err);
    if (root == NULL) {
        log_print(LOG_ERROR, "%s, line %d: %s\r\n", "xxx_hxml_parse", err.line, err.text);
    }
    return root;
}
