/*
 * Checks XmlFileParser in three parts: result codes, lookups on the parsed tree, and the
 * withinLimits scan that judges raw text before any tree exists. Parsing from memory repairs
 * broken markup, while parsing from a file rejects it. Lookups take and return untyped node
 * pointers that belong to the parser that produced them, so they are meaningful only with that
 * parser and its current document. The limits tests build their texts with small generators, to
 * land exactly on and just past each bound.
 */
#include "qrn/common/config/XmlFileParser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// The length is passed explicitly, as an int, so the parser does not depend on a terminating zero.
int parseText(XmlFileParser& p, const std::string& text) { return p.parseXmlMemory(text.data(), static_cast<int>(text.size())); }

// The line breaks and indents matter: they become text nodes between the elements, which some
// lookups skip and others stop at. "target" occurs twice so that search order can be told apart.
const char kDoc[] =
    "<root a='1'>\n"
    "  <first><inner><target id='deep'/></inner></first>\n"
    "  <second/>\n"
    "  <target id='shallow'/>\n"
    "</root>";

} // namespace

TEST(XmlFileParserMemory, ResultCodes)
{
    XmlFileParser p;
    // The codes seen here are -1 for no input, -2 when no root element results, and -3 when the
    // root is there but the required element is not.
    EXPECT_EQ(p.parseXmlMemory("", 0), -1);
    EXPECT_EQ(p.parseXmlMemory(nullptr, 5), -1);
    EXPECT_EQ(parseText(p, "   \n "), -2);
    EXPECT_EQ(p.getDoc(), nullptr);
    EXPECT_EQ(p.getRootName(), nullptr);
    EXPECT_EQ(p.locateElement("root"), nullptr);

    EXPECT_EQ(parseText(p, "<root><open>"), 0);  // recovered
    EXPECT_STREQ(p.getRootName(), "root");

    const std::string doc = kDoc;
    EXPECT_EQ(p.parseXmlMemory(doc.data(), static_cast<int>(doc.size()), "inner"), 0);
    EXPECT_STREQ(p.getRootName(), "root");
    // The same text parsed well just before, so this shows that a missing required element drops
    // the tree as well: getDoc and getRoot are null afterwards.
    EXPECT_EQ(p.parseXmlMemory(doc.data(), static_cast<int>(doc.size()), "missing"), -3);
    EXPECT_EQ(p.getDoc(), nullptr);
    EXPECT_EQ(p.getRoot(), nullptr);
    // Without a root the result is -2, even though the wanted element is missing too.
    EXPECT_EQ(p.parseXmlMemory("  ", 2, "x"), -2);
}

TEST(XmlFileParserMemory, Lookups)
{
    XmlFileParser p;
    ASSERT_EQ(parseText(p, kDoc), 0);
    void* root = p.getRoot();

    void* deep = p.locateElement("target");
    ASSERT_NE(deep, nullptr);
    EXPECT_STREQ(p.getAttribute("id", deep), "deep");  // depth first, in document order
    EXPECT_EQ(p.locateElement("root", root), root);    // the start node itself
    EXPECT_EQ(p.locateElement(nullptr), nullptr);

    void* first = p.locateChild("first", root);
    ASSERT_NE(first, nullptr);
    // The search steps over the white space and "second" to reach the later match; it does not
    // need the very next node.
    void* shallow = p.locateNextSibling("target", first);
    ASSERT_NE(shallow, nullptr);
    EXPECT_STREQ(p.getAttribute("id", shallow), "shallow");
    EXPECT_EQ(p.locateChild("inner", root), nullptr);  // only direct children
    EXPECT_EQ(p.locateChild("x", nullptr), nullptr);
    EXPECT_EQ(p.locateNextSibling("x", nullptr), nullptr);

    EXPECT_STREQ(p.getName(first), "first");
    // Unlike the locate methods, the name getters look at just the one adjacent node and give null
    // if it is not an element. Without an argument the parent is the root.
    EXPECT_EQ(p.getChildName(), nullptr);  // the root's first child is white space
    EXPECT_STREQ(p.getChildName(first), "inner");
    EXPECT_EQ(p.getNextSiblingName(first), nullptr);  // followed by white space
    EXPECT_STREQ(p.getAttribute("a", root), "1");
    EXPECT_EQ(p.getAttribute("b", root), nullptr);
    EXPECT_EQ(p.getAttribute(nullptr, root), nullptr);

    // A node of another parser's document is refused, although both roots are named "root" and the
    // attribute "a" exists there.
    XmlFileParser other;
    ASSERT_EQ(parseText(other, "<root a='2'><x/></root>"), 0);
    EXPECT_EQ(p.getAttribute("a", other.getRoot()), nullptr);
    EXPECT_EQ(p.locateElement("x", other.getRoot()), nullptr);

    // With no white space between the tags the adjacent nodes are elements, so the same getters
    // now return names.
    XmlFileParser compact;
    ASSERT_EQ(parseText(compact, "<r><a/><b/></r>"), 0);
    EXPECT_STREQ(compact.getChildName(), "a");
    EXPECT_STREQ(compact.getNextSiblingName(compact.locateChild("a", compact.getRoot())), "b");
}

TEST(XmlFileParserFile, ParsesFilesStrictly)
{
    char tmpl[] = "/tmp/xmlfileparser_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string good = dir + "/good.xml", bad = dir + "/bad.xml";
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the parser opens the file.
    std::ofstream(good) << "<?xml version='1.0'?><cfg><item v='1'/></cfg>";
    std::ofstream(bad) << "<cfg><item>";

    XmlFileParser p;
    EXPECT_EQ(p.parseXmlFile(good.c_str()), 0);
    EXPECT_STREQ(p.getRootName(), "cfg");
    EXPECT_EQ(p.parseXmlFile(good.c_str(), "item"), 0);
    EXPECT_EQ(p.parseXmlFile(good.c_str(), "none"), -3);
    EXPECT_EQ(p.parseXmlFile(bad.c_str()), -1);  // files are not parsed in recovery mode
    EXPECT_EQ(p.parseXmlFile((dir + "/missing.xml").c_str()), -1);
    EXPECT_EQ(p.parseXmlFile(nullptr), -1);
    std::filesystem::remove_all(dir);
}

namespace {

// For n = 2 this gives <req a0="v" a1="v"/>. The numbered names keep the attributes distinct, so
// the element stays well-formed at any count.
std::string withAttributes(size_t n, const std::string& value = "v")
{
    std::string s = "<req";
    for (size_t i = 0; i < n; ++i)
        s += " a" + std::to_string(i) + "=\"" + value + "\"";
    return s + "/>";
}

// For depth 2 this gives <e><e></e></e>, so the argument equals the deepest level reached.
std::string nested(size_t depth)
{
    std::string s;
    for (size_t i = 0; i < depth; ++i)
        s += "<e>";
    for (size_t i = 0; i < depth; ++i)
        s += "</e>";
    return s;
}

bool within(const std::string& s) { return XmlFileParser::withinLimits(s.data(), s.size()); }

} // namespace

// The defaults allow 256 attributes in one element and 256 levels. The scan leans towards refusal
// wherever the library could still find markup: an entity value with a character reference for '<'
// is rejected even with a single attribute, while one holding only &amp; passes. Counting follows
// real attributes: 200 values of a=b=c=d pass, though they bring 800 equals signs.
TEST(XmlFileParserLimits, AttributesAndDepthAreCountedInOnePass)
{
    const std::string many(300, 'x');
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"256 attributes", withAttributes(256), true},
        {"257 attributes", withAttributes(257), false},
        {"'=' inside values is no attribute", withAttributes(200, "a=b=c=d"), true},
        {"'>' inside a value does not end the tag", "<req a='>'" + withAttributes(257).substr(4), false},
        {"attributes in two elements are counted apart",
         "<r>" + withAttributes(200) + withAttributes(200) + "</r>", true},
        {"depth 256", nested(256), true},
        {"depth 257", nested(257), false},
        {"siblings do not add depth", "<r>" + std::string(2000, ' ') + [] {
             // A thousand pairs are far beyond 256, so this passes only if the level drops again
             // at each end tag and self-closing tags leave nothing behind.
             std::string s;
             for (int i = 0; i < 1000; ++i)
                 s += "<e></e><f/>";
             return s;
         }() + "</r>", true},
        {"comments, CDATA and declarations hold no markup",
         "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"y\">]><r><!-- " + withAttributes(300) +
             " --><![CDATA[" + nested(300) + "]]></r>", true},
        // libxml2 recovers from each of these and goes on to read the tag that follows.
        {"a quote in a broken tag does not hide the next tag", "<r><x '/>" + withAttributes(257) + "'</r>", false},
        {"a '<' inside quotes starts a tag", "<r a='" + withAttributes(257) + "'/>", false},
        {"a broken declaration does not hide the next tag", "<r><!" + withAttributes(257) + "</r>", false},
        {"an entity value is read when it is used",
         "<!DOCTYPE r [<!ENTITY e \"" + withAttributes(257) + "\">]><r>&e;</r>", false},
        {"an attribute default is read as markup",
         "<!DOCTYPE r [<!ATTLIST r x CDATA '" + withAttributes(257) + "'>]><r/>", false},
        {"an entity of character references", "<!DOCTYPE r [<!ENTITY e '&#60;req a0=\"\"/>'>]><r>&e;</r>", false},
        {"a parameter entity of character references",
         "<!DOCTYPE r [<!ENTITY % p '&#x3C;!ENTITY e \"x\">'>%p;]><r/>", false},
        {"an entity of plain text", "<!DOCTYPE r [<!ENTITY e 'x &amp; y'>]><r>&e;</r>", true},
        {"a '>' inside an entity value ends nothing",
         "<!DOCTYPE r [<!ENTITY e 'x>&#60;req a0=\"\"/>'>]><r>&e;</r>", false},
        {"an entity value holding markup", "<!DOCTYPE r [<!ENTITY e '<b>&#60;req/></b>'>]><r>&e;</r>", false},
        {"an unterminated tag", "<req " + many, true},
        {"an unterminated tag with too many attributes", withAttributes(300).substr(0, 3000), false},
        {"empty", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, within(c.text)) << c.name;
    // The last two arguments replace the default limits, attributes first and then depth. Two
    // attributes exceed a limit of 1.
    EXPECT_FALSE(XmlFileParser::withinLimits("<a x='1' y='2'/>", 16, 1, 10));
    // With a depth limit of 1, a self-closing child is accepted but the same child with a start
    // and end tag, in the next check, is not.
    EXPECT_TRUE(XmlFileParser::withinLimits("<a><b/></a>", 11, 10, 1));
    EXPECT_FALSE(XmlFileParser::withinLimits("<a><b></b></a>", 14, 10, 1));
}
