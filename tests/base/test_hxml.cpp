/*
 * Exercises the XML scanner and the tree built on it. The table-driven scan cases run each
 * document through hxml_parse with callbacks that append every start tag, end tag and text event
 * to one string, so one comparison checks both the events delivered and the return code. Other
 * tests check the line and message from xml_parse_text on errors, the attribute and nesting
 * limits, and that every prefix of a document fails without reading past its bytes. The rest build
 * XML_NODE trees and check lookups, start-tag lines, unlinking on free and hand-built trees with
 * owned data.
 */
#include "base/hxml.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"
#include "base/xml_node.h"

namespace {

// The text in a heap block of exactly its length, with no NUL behind it, so
// that the sanitizer build catches any read past the end.
struct Text {
    // A zero-length document still gets a one-byte block, so buf is never null, but len stays 0
    // and that byte lies outside the text.
    explicit Text(const std::string& s) : len((int)s.size()), buf(new char[s.size() ? s.size() : 1]) {
        memcpy(buf.get(), s.data(), s.size());
    }
    // The length handed to xml_parse_text and xxx_hxml_parse together with buf.
    int len;
    std::unique_ptr<char[]> buf;
};

// Records the scanner's events as one string.
struct Trace {
    std::string out;
    // attrs is a NULL-terminated array of name, value pairs, each written as " name=value". Values
    // appear exactly as delivered, so the expected traces show decoded references, and single
    // quotes appear as part of the value.
    static void on_start(void* u, const char* name, char** attrs) {
        Trace* t = (Trace*)u;
        t->out += "<";
        t->out += name;
        for (int i = 0; attrs[i] != NULL; i += 2) {
            t->out += std::string(" ") + attrs[i] + "=" + attrs[i + 1];
        }
        t->out += ">";
    }
    static void on_end(void* u, const char* name) { ((Trace*)u)->out += std::string("</") + name + ">"; }
    // Comparing len with strlen flags any text that is not NUL-terminated at len; no expected
    // trace contains the mark, so every text event must arrive terminated.
    static void on_text(void* u, char* text, int len) {
        Trace* t = (Trace*)u;
        t->out += "T[" + std::string(text, len) + "]";
        if ((int)strlen(text) != len) {
            t->out += "(unterminated)";
        }
    }
};

// Runs the scanner over a heap copy of doc with the callbacks above and returns hxml_parse's
// result, 0 or -1 in the cases below. The parser is zeroed first so every field not set here
// starts as zero. start and end bound the text without relying on a terminator, and cur starts at
// the beginning. The trace is copied out even on failure, so tests also see the events delivered
// before the error.
int scan(const std::string& doc, std::string* trace) {
    Text text(doc);
    Trace t;
    std::unique_ptr<HXML_PARSER> p(new HXML_PARSER());
    memset(p.get(), 0, sizeof(HXML_PARSER));
    p->start = text.buf.get();
    p->end = text.buf.get() + text.len;
    p->cur = p->start;
    p->userdata = &t;
    p->on_start = Trace::on_start;
    p->on_end = Trace::on_end;
    p->on_text = Trace::on_text;
    int r = hxml_parse(p.get());
    *trace = t.out;
    return r;
}

// One document, paired with the return code and the full event trace expected for it.
struct ScanCase {
    const char* doc;
    int result;
    const char* trace;
};

// For '<a>x<b/></a>' the scanner refuses text followed by markup before reporting the text, so the
// trace is only "<a>". For '<a>x</b>' it reports the text and then stops at the mismatched end
// tag. End tags match start tags regardless of case, and the start tag's spelling is reported.
// Leading CR, LF, tab and space of a text are dropped, while trailing white space is kept. An
// empty CDATA section gives no text event. After the first root element closes, scanning ends with
// 0.
const ScanCase kScanCases[] = {
    {"<a>x</a>", 0, "<a>T[x]</a>"},
    {"<Cfg>x</cFG>", 0, "<Cfg>T[x]</Cfg>"},
    {"<a>x</b>", -1, "<a>T[x]"},
    {"<a>x<b/></a>", -1, "<a>"},
    {"<a>\r\n\t v w  \n</a>", 0, "<a>T[v w  \n]</a>"},
    {"<a><![CDATA[ x & y]]></a>", 0, "<a>T[ x & y]</a>"},
    {"<a><![CDATA[x<y]]></a>", 0, "<a>T[x<y]</a>"},
    {"<a><![CDATA[]]></a>", 0, "<a></a>"},
    {"<a><![CDATA[x]]</a>", -1, "<a>"},
    {"<a x=\"1 2\" y=3 z='q'/>", 0, "<a x=1 2 y=3 z='q'></a>"},
    {"<a x = \"1\" >t</a>", 0, "<a x=1>T[t]</a>"},
    {"<a x>t</a>", 0, "<a>T[t]</a>"},
    {"<a x=1/>", 0, "<a x=1></a>"},
    {"<a u=rtsp://h/p>t</a>", 0, "<a u=rtsp://h/p>T[t]</a>"},
    {"<a x=\"\"y=\"2\"/>", 0, "<a x= y=2></a>"},
    {"<a x=\"1>t</a>", -1, ""},
    {"<a></a><b></b>", 0, "<a></a>"},
    {"<a/><b/>", 0, "<a></a>"},
    {"<a><b></b>", -1, "<a><b></b>"},
    {"<?xml version=\"1.0\"?>\n<!-- c --><a><!--x--><b/>\n</a>", 0, "<a><b></b></a>"},
    {"<a><b><c>1</c></b><d k=\"v\">2</d></a>", 0, "<a><b><c>T[1]</c></b><d k=v>T[2]</d></a>"},
    {"<a>t</ a >", 0, "<a>T[t]</a>"},
    {"<a>t< /a>", -1, "<a>"},
    {"<a>t</a x>", -1, "<a>T[t]"},
    {"", 0, ""},
    {" \r\n", 0, ""},
    {"<!-- only -->", 0, ""},
    {"</a>", -1, ""},
    {"text<a/>", -1, ""},
    {"<?xml version=\"1.0\"", -1, ""},
    {"<!-- open", -1, ""},
    {"<a>t</a", -1, "<a>T[t]"},
    {"<a", -1, ""},
    {"<a x=", -1, ""},
    {"<a x=\"1\"", -1, ""},
    {"<a><", -1, "<a>"},
    {"<a>x", -1, "<a>"},
    {"<a>x<", -1, "<a>"},
    // References: the five entities and numeric ones decoded, in texts and
    // attribute values; anything else kept as written; none in CDATA.
    {"<a k=\"&lt;&#x41;&quot;\">x&amp;y&#65;&#x1F600;&gt;&apos;</a>", 0, "<a k=<A\">T[x&yA\xF0\x9F\x98\x80>']</a>"},
    {"<a>a&b=c&amp &foo; &#0; &#xD800; &#;&amp;</a>", 0, "<a>T[a&b=c&amp &foo; &#0; &#xD800; &#;&]</a>"},
    {"<a><![CDATA[&amp;]]></a>", 0, "<a>T[&amp;]</a>"},
    // Comments and processing instructions are left out wherever they stand.
    {"<a><!-- c -->x<!-- d --></a>", 0, "<a>T[x]</a>"},
    {"<a>x<!-- c --> y<![CDATA[<z>]]></a>", 0, "<a>T[x y<z>]</a>"},
    {"<!-- first --><?xml version=\"1.0\"?><?pi x?><a><?pi?><b/></a>", 0, "<a><b></b></a>"},
    {"\xEF\xBB\xBF<a/>", 0, "<a></a>"},
    // A DOCTYPE is skipped; entity declarations are refused.
    {"<!DOCTYPE config>\n<a/>", 0, "<a></a>"},
    {"<!DOCTYPE config [ <!ELEMENT a ANY> ]><a/>", 0, "<a></a>"},
    {"<!DOCTYPE config [ <!ENTITY x \"y\"> ]><a>&x;</a>", -1, ""},
    {"<!DOCTYPE config", -1, ""},
    {"<a><!DOCTYPE b></a>", -1, "<a>"},
    {"<a><!ELEMENT b></a>", -1, "<a>"},
    {"<a><!-- x</a>", -1, "<a>"},
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

// The return code and the trace are compared separately, so a failure shows which of the two
// differs.
TEST_P(ScanTest, EventsAndResult) {
    const ScanCase& c = GetParam();
    std::string trace;
    EXPECT_EQ(c.result, scan(c.doc, &trace));
    EXPECT_EQ(c.trace, trace);
}

INSTANTIATE_TEST_SUITE_P(Docs, ScanTest, ::testing::ValuesIn(kScanCases));

// A parse error says where and what was expected, for the person who edits
// the file.
TEST(XmlTree, ErrorsNameTheLineAndWhatWasExpected) {
    struct Case {
        const char* doc;
        int line;
        const char* text;
    } cases[] = {
        {"<config>\n<pusher><src>x</dst></pusher>", 2, "expected </src>, found </dst>"},
        {"<config>\n  <pusher>\n    <srcurl>x\n", 3, "the file ends inside <srcurl>: expected </srcurl>"},
        {"<config>\n<pusher\n>\n</config>", 4, "expected </pusher>, found </config>"},
        {"<config>\n<a>x<b/></a></config>", 2, "<a> holds text and then other markup: expected </a>"},
        {"<config>\n\n<a x=\"1/></config>", 3, "an attribute value of <a> has no closing '\"'"},
        {"\n\n<!DOCTYPE c [\n<!ENTITY e SYSTEM \"/etc/passwd\">]>\n<c>&e;</c>", 4,
         "entity declarations are not supported"},
        {"<c>\n<!-- open\n</c>", 2, "a comment is never closed: expected '-->'"},
        {"x<c/>", 1, "text outside the root element: expected '<'"},
        {"<c>\n</>", 2, "expected </c>, found </>"},
        {"<c>\n</d>", 2, "expected </c>, found </d>"},
        {"</c>", 1, "end tag </c> without a start tag"},
        {"<!-- nothing -->\n", 1, "no element in the text: expected a root element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        Text text(c.doc);
        XML_ERROR err;
        // root is expected to be null, and the test still passes it to xml_free_tree, which
        // therefore has to accept null.
        XML_NODE* root = xml_parse_text(text.buf.get(), text.len, &err);
        EXPECT_EQ(nullptr, root);
        xml_free_tree(root);
        EXPECT_EQ(c.line, err.line);
        EXPECT_STREQ(c.text, err.text);
    }
}

// 120 attributes go in and only the first 99 come out, in order. The parse still returns 0, so the
// extra attributes are dropped rather than treated as an error.
TEST(Scan, AttributesBeyondNinetyNineAreDropped) {
    std::string doc = "<a";
    for (int i = 0; i < 120; i++) {
        doc += " k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    doc += "/>";
    std::string expected = "<a";
    for (int i = 0; i < 99; i++) {
        expected += " k" + std::to_string(i) + "=" + std::to_string(i);
    }
    expected += "></a>";
    std::string trace;
    EXPECT_EQ(0, scan(doc, &trace));
    EXPECT_EQ(expected, trace);
}

// Builds depth levels of <e> opened and then closed. For example, nested(2) gives
// "<e><e></e></e>".
std::string nested(int depth) {
    std::string doc;
    for (int i = 0; i < depth; i++) {
        doc += "<e>";
    }
    for (int i = 0; i < depth; i++) {
        doc += "</e>";
    }
    return doc;
}

// A depth of HXML_MAX_STACK - 1 is accepted and one more level fails, so the depth must stay below
// HXML_MAX_STACK.
TEST(Scan, NestingLimit) {
    std::string trace;
    EXPECT_EQ(0, scan(nested(HXML_MAX_STACK - 1), &trace));
    EXPECT_EQ(-1, scan(nested(HXML_MAX_STACK), &trace));
}

// Every prefix of well-formed documents (a config file cut short) must give
// no tree, never reading beyond the text; the full documents parse.
TEST(Scan, TruncatedDocumentsFailInsideTheirBounds) {
    // Between them, the cuts fall inside a declaration, a comment, CDATA, quoted and unquoted
    // attribute values, a self-closing tag and an end tag that differs in case.
    const char* docs[] = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n <!-- pushers -->\r\n"
        " <pusher enable=1 name=\"cam 1\">\r\n  <srcurl>rtsp://10.0.0.2/live</srcurl>\r\n"
        "  <note><![CDATA[a & b]]></note>\r\n  <video codec='h264'/>\r\n </pusher>\r\n</config>\r\n",
        "<a x=\"1\" y=2 z=3/>",
        "<a><b x=y>t</B></a>",
    };
    for (const char* doc : docs) {
        std::string full = doc;
        // The root closes at the last '>': shorter prefixes leave it open.
        size_t closed = full.rfind('>') + 1;
        std::string trace;
        // For '<a x="1" y=2 z=3/>' the closing '>' is byte 18, so the cuts are lengths 1 to 17.
        for (size_t n = 1; n < closed; n++) {
            // A prefix holding only the declaration or white space has no element at all.
            int r = scan(full.substr(0, n), &trace);
            ASSERT_TRUE(r == -1 || (r == 0 && trace.empty())) << "prefix " << n << " of " << full;
            Text cut(full.substr(0, n));
            // The tree parser must give no tree for the same prefix, including prefixes where the
            // scanner returns 0 with no events.
            XML_NODE* root = xxx_hxml_parse(cut.buf.get(), cut.len);
            ASSERT_EQ(nullptr, root) << "prefix " << n << " of " << full;
        }
        // From the closing '>' on, only trailing bytes such as CR LF are added, and each of these
        // prefixes parses.
        for (size_t n = closed; n <= full.size(); n++) {
            EXPECT_EQ(0, scan(full.substr(0, n), &trace)) << "prefix " << n << " of " << full;
        }
    }
}

// Tree building.

struct Tree {
    // Parses on construction; root is null if parsing fails. The destructor body frees the tree
    // before the text member is destroyed, so the text outlives every node.
    explicit Tree(const std::string& doc) : text(doc) { root = xxx_hxml_parse(text.buf.get(), text.len); }
    ~Tree() { xml_free_tree(root); }
    Text text;
    XML_NODE* root;
};

// Joins the attributes as "name=value;" in list order. Along the way it checks that each one is an
// NTYPE_ATTRIB node whose data_len equals the length of its NUL-terminated data.
std::string attr_list(XML_NODE* n) {
    std::string s;
    for (XML_NODE* a = n->first_attr; a != NULL; a = a->next) {
        EXPECT_EQ(NTYPE_ATTRIB, a->type);
        EXPECT_EQ((int)strlen(a->data), a->data_len);
        s += std::string(a->name) + "=" + a->data + ";";
    }
    return s;
}

TEST(XmlTree, BuildsElementsAttributesAndTexts) {
    Tree t(
        "<?xml version=\"1.0\"?>\n<Config>\n <log_level>2</log_level>\n"
        " <pusher enable=\"1\" id=7 tag='x'>\n  <srcurl>  file.mp4 </srcurl>\n"
        "  <dsturl><![CDATA[rtmp://h/app?a=1&b=2]]></dsturl>\n  <video/>\n </pusher>\n"
        " <pusher/>\n</Config>\n<ignored>1</ignored>");
    ASSERT_NE(nullptr, t.root);
    EXPECT_STREQ("Config", t.root->name);
    EXPECT_EQ(nullptr, t.root->parent);
    // finished is 1 both for this explicitly closed root and for the self-closing <video/> below.
    EXPECT_EQ(1, t.root->finished);
    // An element holding only child elements and white space has no data.
    EXPECT_EQ(nullptr, t.root->data);

    // Lookup ignores case, so "LOG_LEVEL" finds <log_level>.
    XML_NODE* level = xml_node_get(t.root, "LOG_LEVEL");
    ASSERT_NE(nullptr, level);
    EXPECT_STREQ("2", level->data);
    EXPECT_EQ(1, level->data_len);

    XML_NODE* pusher = xml_node_get(t.root, "pusher");
    ASSERT_NE(nullptr, pusher);
    EXPECT_EQ("enable=1;id=7;tag='x';", attr_list(pusher));
    XML_NODE* src = xml_node_get(pusher, "srcurl");
    ASSERT_NE(nullptr, src);
    // Leading spaces are dropped and trailing ones kept, so "  file.mp4 " becomes "file.mp4 ", 9
    // bytes.
    EXPECT_EQ(std::string("file.mp4 "), std::string(src->data, src->data_len));
    XML_NODE* dst = xml_node_get(pusher, "dsturl");
    ASSERT_NE(nullptr, dst);
    EXPECT_STREQ("rtmp://h/app?a=1&b=2", dst->data);
    // CDATA content is taken verbatim with its '&', which makes 20 bytes.
    EXPECT_EQ(20, dst->data_len);
    XML_NODE* video = xml_node_get(pusher, "video");
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(1, video->finished);
    EXPECT_EQ(pusher, video->parent);

    // The line of each start tag, counted from 1.
    EXPECT_EQ(2, t.root->line);
    EXPECT_EQ(3, level->line);
    EXPECT_EQ(4, pusher->line);
    // An attribute carries the line of its element's start tag.
    EXPECT_EQ(4, pusher->first_attr->line);
    EXPECT_EQ(5, src->line);
    EXPECT_EQ(7, video->line);
    EXPECT_EQ(9, t.root->last_child->line);

    // Direct children only, and the first match.
    EXPECT_EQ(nullptr, xml_node_get(t.root, "srcurl"));
    // "Pusher" finds the first of the two pusher children, and that node's next sibling is the
    // second one.
    EXPECT_EQ(pusher, xml_node_get(t.root, "Pusher"));
    EXPECT_EQ(t.root->last_child, pusher->next);
    // The element after the root's end tag is not part of the tree.
    EXPECT_EQ(nullptr, xml_node_get(t.root, "ignored"));
    EXPECT_EQ(nullptr, xml_node_get(NULL, "a"));
    EXPECT_EQ(nullptr, xml_node_get(t.root, NULL));
}

TEST(XmlTree, ParseErrorsReturnNullAndLog) {
    struct Case {
        const char* doc;
        const char* line;
    } bad[] = {
        {"<a><b>x</a>", "xxx_hxml_parse, line 1: expected </b>, found </a>\r\n"},
        {"<a>\n<b>x<c/></b></a>", "xxx_hxml_parse, line 2: <b> holds text and then other markup: expected </b>\r\n"},
        {"<a><b><c/>", "xxx_hxml_parse, line 1: the file ends inside <b>: expected </b>\r\n"},
    };
    // Each failure is logged exactly once under the xxx_hxml_parse prefix. The log line carries
    // the same 1-based line and message as xml_parse_text and ends in CR LF.
    for (const Case& c : bad) {
        LogCapture log;
        Tree t(c.doc);
        EXPECT_EQ(nullptr, t.root) << c.doc;
        EXPECT_EQ(1u, log.count("xxx_hxml_parse")) << log.text();
        EXPECT_TRUE(log.has(c.line)) << log.text();
    }
    // The tree parser applies the same depth limit as the scanner: HXML_MAX_STACK levels give no
    // tree, and one fewer does.
    Tree deep(nested(HXML_MAX_STACK));
    EXPECT_EQ(nullptr, deep.root);
    Tree ok(nested(HXML_MAX_STACK - 1));
    EXPECT_NE(nullptr, ok.root);
    // White space alone has no root element, so there is no tree.
    Tree none("  ");
    EXPECT_EQ(nullptr, none.root);
    // A null text gives no tree even with a nonzero length.
    EXPECT_EQ(nullptr, xxx_hxml_parse(NULL, 10));
}

TEST(XmlTree, FreeingASubtreeUnlinksItFromItsParent) {
    Tree t("<r><a><x/><y/></a><b/><c/></r>");
    ASSERT_NE(nullptr, t.root);
    XML_NODE* b = xml_node_get(t.root, "b");
    ASSERT_NE(nullptr, b);
    // Freeing a middle child rejoins its siblings' next and prev pointers. The checks after it
    // cover a last child and then the only child left, which leaves the parent with no first or
    // last child.
    xml_free_tree(b);
    XML_NODE* a = xml_node_get(t.root, "a");
    XML_NODE* c = xml_node_get(t.root, "c");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(c, a->next);
    EXPECT_EQ(a, c->prev);
    EXPECT_EQ(nullptr, xml_node_get(t.root, "b"));

    xml_free_tree(c);
    EXPECT_EQ(a, t.root->last_child);
    EXPECT_EQ(nullptr, a->next);
    xml_free_tree(a);
    EXPECT_EQ(nullptr, t.root->first_child);
    EXPECT_EQ(nullptr, t.root->last_child);
}

TEST(XmlTree, HandBuiltTreeWithOwnedData) {
    XML_NODE* root = xml_node_add(NULL, "root");
    ASSERT_NE(nullptr, root);
    XML_NODE* child = xml_node_add(root, "child");
    ASSERT_NE(nullptr, child);
    // With owns_data set to 1, the strdup'd string belongs to the node. The leak check at the end
    // relies on xml_free_tree releasing it.
    child->data = strdup("owned");
    child->data_len = 5;
    child->owns_data = 1;
    XML_NODE* attr = xml_attr_add(child, "k", "v");
    ASSERT_NE(nullptr, attr);
    // data_len is taken from the value, 1 for "v", and a null element gets no attribute.
    EXPECT_EQ(1, attr->data_len);
    EXPECT_EQ(child->first_attr, attr);
    EXPECT_EQ(nullptr, xml_attr_add(NULL, "k", "v"));

    // Deeper than any parsed document: freeing must not depend on recursion.
    XML_NODE* n = child;
    for (int i = 0; i < 100000; i++) {
        n = xml_node_add(n, "deep");
        ASSERT_NE(nullptr, n);
    }
    // The 100000-level chain hangs under child, and a case-insensitive lookup still finds child as
    // the root's direct child.
    EXPECT_EQ(child, xml_node_get(root, "CHILD"));
    xml_free_tree(root);  // the leak checker sees anything left behind
}

}  // namespace
