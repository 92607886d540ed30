/*
 * Tests XmlCommand as a tree of children, as a store of typed attributes and as wire text,
 * together with the XmlFileParser it reads through. Most cases build a tree by hand, compare its
 * serialized bytes, and often parse them back to see what survives the trip. The reading cases
 * feed in broken, oversized and hostile text, which the lenient reader either repairs or answers
 * with an element whose name is empty. The global environment prepares libxml2 before the first
 * test runs, and the tests rely on that.
 */
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlFileParser.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// GoogleTest calls SetUp before the first test, on the thread that runs the tests, which meets the
// parser's rule of one initialization ahead of any parse.
class XmlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { XmlFileParser::InitializeXmlParser(); }
};
// The variable exists so that its initializer registers the environment before main starts.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new XmlEnvironment);

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Follows the next links directly and leaves the findChild/findNext cursor where it is, so it can
// be called in the middle of a cursor test.
std::vector<std::string> childNames(const XmlCommand& x)
{
    std::vector<std::string> names;
    for (const XmlCommand* c = x.children; c != nullptr; c = c->next)
        names.push_back(c->name);
    return names;
}

XmlCommandPtr parse(const std::string& text) { return XmlCommandPtr(XmlCommand::deserialize(text)); }

// Runs fn with stdout and stderr sent to a file and returns what was written.
template <typename Fn>
std::string captureStdStreams(Fn fn)
{
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/xmlcmd_out_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // Output still buffered from before must leave through the real streams, or it would turn up
    // in the captured text.
    fflush(stdout);
    fflush(stderr);
    // The switch is made on the descriptors, so text that a C library writes through stdio is
    // caught as well, not just what goes through C++ streams.
    int savedOut = dup(1), savedErr = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    fn();
    // Has to come before the descriptors are restored: text still in the stdio buffers would
    // otherwise reach the real output and be missing from the result.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    std::string out;
    char buf[512];
    // Descriptors 1 and 2 shared this file's offset while fn ran, so it now stands at the end of
    // the output and must go back to the start.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

} // namespace

TEST(XmlCommandTree, ChildOrderOfAddChildAndAddChildBack)
{
    XmlCommand front("root", 0u);
    // addChild inserts at the front, so a followed by b reads b, a. addChildBack below keeps the
    // order of the calls. Both ignore null.
    front.addChild(new XmlCommand("a", 0u));
    front.addChild(new XmlCommand("b", 0u));
    front.addChild(nullptr);
    EXPECT_EQ(childNames(front), (std::vector<std::string>{"b", "a"}));

    XmlCommand back("root", 0u);
    back.addChildBack(new XmlCommand("a", 0u));
    back.addChildBack(new XmlCommand("b", 0u));
    back.addChildBack(nullptr);
    EXPECT_EQ(childNames(back), (std::vector<std::string>{"a", "b"}));

    // A chain of siblings is appended whole.
    XmlCommand* chain = new XmlCommand("c", 0u);
    chain->next = new XmlCommand("d", 0u);
    back.addChildBack(chain);
    EXPECT_EQ(childNames(back), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(XmlCommandTree, FindChildAndFindNextCursor)
{
    XmlCommand root("root", 0u);
    root.addChildBack(new XmlCommand("x", "1"));
    root.addChildBack(new XmlCommand("y", "2"));
    root.addChildBack(new XmlCommand("x", "3"));

    EXPECT_EQ(root.findChild("none"), nullptr);
    // A search without a match leaves no position behind, so findNext has nothing to continue
    // from.
    EXPECT_EQ(root.findNext(), nullptr);

    std::vector<std::string> seen;
    // findChild sets both the name and the position, and findNext goes on with that name: it
    // returns the x with 1, skips y, and returns the x with 3.
    for (XmlCommand* c = root.findChild("x"); c != nullptr; c = root.findNext())
        seen.push_back(c->value);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "3"}));
    // Past the last match the cursor stays at the end; repeated calls do not wrap round to the
    // first child.
    EXPECT_EQ(root.findNext(), nullptr);
    EXPECT_EQ(root.findNext(), nullptr);

    // Changes the value in place, so the child keeps its position between the two x elements.
    root.changeChild("y", "changed");
    ASSERT_NE(root.findChild("y"), nullptr);
    EXPECT_EQ(root.findChild("y")->value, "changed");
    root.changeChild("absent", "v");  // nothing happens
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"x", "y", "x"}));
}

TEST(XmlCommandTree, RemoveChildWithNameAndInheritChildren)
{
    XmlCommand root("root", 0u);
    // The r elements stand at the front, next to each other, between two others and at the end, so
    // removal has to relink the list in each of these positions.
    for (const char* n : {"r", "r", "k1", "r", "k2", "r"})
        root.addChildBack(new XmlCommand(n, 0u));
    // Puts the cursor on a child that the next call frees.
    root.findChild("r");
    root.removeChildWithName("r");
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(root.findNext(), nullptr);  // the cursor never points at a freed child

    XmlCommand donor("donor", 0u);
    donor.addChildBack(new XmlCommand("a", 0u));
    donor.addChildBack(new XmlCommand("b", 0u));
    XmlCommand target("t", 0u);
    target.addChild(new XmlCommand("c", 0u));
    // The donor's children go in front of c in their own order and are moved, not copied: the
    // donor must end up without children, or two trees would hold the same nodes.
    target.inheritChildren(&donor);
    target.inheritChildren(nullptr);
    EXPECT_EQ(childNames(target), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(donor.children, nullptr);
}

TEST(XmlCommandAttributes, SettersStoreDecimalAndReplace)
{
    XmlCommand x("e", 0u);
    x.addAttrBool("n", true);
    // The name n was already set to a bool; the second call replaces that value and does not add a
    // second attribute.
    x.addAttrInt32("n", -42);
    x.addAttrUint32("u32", 4294967295u);
    x.addAttrInt64("i64", INT64_MIN);
    x.addAttrUint64("u64", UINT64_MAX);
    x.addAttr("b", false);
    x.addAttr("s", "text");
    x.addAttr("i", static_cast<int32_t>(7));
    // A null string is stored as an empty value. The attribute then counts as present, which is
    // why the default dflt is not returned for it below. The cast selects the string overload.
    x.addAttr("null", static_cast<const char*>(nullptr));
    EXPECT_EQ(x.optValue("n", ""), "-42");
    EXPECT_EQ(x.optValue("u32", ""), "4294967295");
    EXPECT_EQ(x.optValue("i64", ""), "-9223372036854775808");
    EXPECT_EQ(x.optValue("u64", ""), "18446744073709551615");
    EXPECT_EQ(x.optValue("b", ""), "false");
    EXPECT_EQ(x.optValue("s", ""), "text");
    EXPECT_EQ(x.optValue("i", ""), "7");
    EXPECT_EQ(x.optValue("null", "dflt"), "");
    EXPECT_EQ(XmlCommand::toString(static_cast<int16_t>(-5)), "-5");
    EXPECT_EQ(XmlCommand::toString(static_cast<uint16_t>(65535)), "65535");
}

TEST(XmlCommandAttributes, StringReadersAndDefaults)
{
    XmlCommand x("e", 0u);
    x.addAttr("a", "v");
    std::string out = "keep";
    // With a null default the output keeps its old content. With a real default the output
    // receives it, but the result is still false, so false means absent and not that out is
    // unchanged.
    EXPECT_FALSE(x.findValue("missing", out, nullptr));
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(x.findValue("missing", out, "dflt"));
    EXPECT_EQ(out, "dflt");
    EXPECT_TRUE(x.findValue("a", out, "dflt"));
    EXPECT_EQ(out, "v");
    ASSERT_NE(x.findValue("a"), nullptr);
    EXPECT_STREQ(x.findValue("a"), "v");
    EXPECT_EQ(x.findValue("A"), nullptr);  // case-sensitive
    EXPECT_EQ(x.findValue(std::string("missing"), std::string("d")), "d");
    EXPECT_EQ(x.optValue("a", "d"), "v");
}

TEST(XmlCommandAttributes, BoolReader)
{
    struct Case { const char* text; bool def; bool expected; };
    // true and yes are accepted in lower case alone; TRUE, Yes and 1 do not count as true. An
    // empty text gives the default, just like a missing attribute.
    const Case cases[] = {
        {"true", false, true}, {"yes", false, true}, {"false", true, false}, {"no", true, false},
        {"TRUE", false, false}, {"Yes", false, false}, {"1", false, false}, {"", true, true},
    };
    for (const Case& c : cases) {
        XmlCommand x("e", 0u);
        x.addAttr("f", c.text);
        EXPECT_EQ(x.optValueBool("f", c.def), c.expected) << c.text;
    }
    XmlCommand empty("e", 0u);
    EXPECT_TRUE(empty.optValueBool("f", true));
}

TEST(XmlCommandAttributes, NumericReadersConvertPresentValues)
{
    // malformed: what a request that needs an exact unsigned number makes of the text.
    struct Case { const char* text; int32_t i32; uint32_t u32; int64_t i64; uint64_t u64; int64_t hex; int i;
                  bool malformed; };
    // Conversion stops at the first character that does not fit: "12abc" is 12 in decimal but
    // 0x12abc in hex, and "0x1F" is 0 in decimal but 31 in hex. Values too large are clamped to
    // the type's limit. Negative text read as unsigned wraps if its magnitude fits: -7 becomes
    // 4294967296 - 7 = 4294967289, while -99999999999 is too large for 32 bits and gives
    // UINT32_MAX.
    const Case cases[] = {
        {"", 0, 0, 0, 0, 0, 0, false},
        {"12abc", 12, 12, 12, 12, 0x12abc, 12, true},
        {"abc", 0, 0, 0, 0, 0xabc, 0, true},
        {"xyz", 0, 0, 0, 0, 0, 0, true},
        {"  -7", -7, 4294967289u, -7, 18446744073709551609ull, -7, -7, true},
        {"ff", 0, 0, 0, 0, 255, 0, true},
        {"0x1F", 0, 0, 0, 0, 31, 0, true},
        {"99999999999", INT32_MAX, UINT32_MAX, 99999999999ll, 99999999999ull, 0x99999999999ll, INT32_MAX, false},
        {"-99999999999", INT32_MIN, UINT32_MAX, -99999999999ll, 18446743973709551617ull, -0x99999999999ll, INT32_MIN,
         true},
        {"18446744073709551615", INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX, INT64_MAX, INT32_MAX, false},
        {"18446744073709551616", INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX, INT64_MAX, INT32_MAX, true},
        {" 42 ", 42, 42, 42, 42, 0x42, 42, false},
        {"+42", 42, 42, 42, 42, 0x42, 42, true},
        {"4 2", 4, 4, 4, 4, 4, 4, true},
    };
    for (const Case& c : cases) {
        XmlCommand x("e", 0u);
        x.addAttr("n", c.text);
        // The default 99 is not the expected result in any row, so a reader that fell back to it
        // for a present value, even an empty or unreadable one, would fail.
        EXPECT_EQ(x.optValueInt32("n", 99), c.i32) << c.text;
        EXPECT_EQ(x.optValueUInt32("n", 99), c.u32) << c.text;
        EXPECT_EQ(x.optValueInt64("n", 99), c.i64) << c.text;
        EXPECT_EQ(x.optValueUInt64("n", 99), c.u64) << c.text;
        EXPECT_EQ(x.optValueInt64Hex("n", 99), c.hex) << c.text;
        EXPECT_EQ(x.optValueInt("n", 99), c.i) << c.text;
        // Surrounding spaces and an empty text pass; a sign, a letter, an inner space or a value
        // above UINT64_MAX does not. 99999999999 is well formed although the 32-bit readers clamp
        // it, because the check covers the 64-bit range.
        EXPECT_EQ(x.malformedUnsigned("n"), c.malformed) << c.text;
    }
    XmlCommand absent("e", 0u);
    EXPECT_EQ(absent.optValueInt32("n", 5), 5);
    EXPECT_EQ(absent.optValueUInt32("n", 6u), 6u);
    EXPECT_EQ(absent.optValueInt64("n", -7), -7);
    EXPECT_EQ(absent.optValueUInt64("n", 8u), 8u);
    EXPECT_EQ(absent.optValueInt64Hex("n", 9), 9);
    EXPECT_EQ(absent.optValueInt("n", 10), 10);
    EXPECT_FALSE(absent.malformedUnsigned("n"));
}

TEST(XmlCommandWrite, ByteExactWireText)
{
    XmlCommand reply("reply", 0u);
    // b is set before a, but the wire shows them in name order, and the attribute with the empty
    // value is left out altogether.
    reply.addAttr("b", "2");
    reply.addAttr("a", "1");
    reply.addAttr("empty", "");
    // addChild puts each new child in front, which is why second precedes first in the expected
    // text.
    reply.addChild(new XmlCommand("first", 0u));
    reply.addChild(new XmlCommand("second", "text"));
    const std::string body = "<reply a=\"1\" b=\"2\"><second>text</second><first/></reply>";
    EXPECT_EQ(reply.serialize(false), kDecl + body);
    // The flag set to true leaves out the XML declaration; the rest of the text is the same.
    EXPECT_EQ(reply.serialize(true), body);
    EXPECT_EQ(reply.serializeWithlibxml(), kDecl + body);
    EXPECT_EQ(XmlCommand::serialize(&reply), kDecl + body);
    EXPECT_EQ(XmlCommand::serialize(static_cast<const XmlCommand*>(nullptr)), "");

    XmlCommand bare("bare", 0u);
    EXPECT_EQ(bare.serialize(true), "<bare/>");
}

TEST(XmlCommandWrite, EscapingOfTextAndAttributes)
{
    XmlCommand x("e", 0u);
    // Tab, line feed and carriage return go out as character references, because an XML parser
    // turns raw ones inside an attribute value into spaces. The apostrophe can stay, since the
    // value is enclosed in double quotes.
    x.addAttr("q", "say \"hi\"\r\n\tnow <&> 'x'");
    // The &amp; here is plain text, not markup already escaped, so its ampersand is escaped again
    // and becomes &amp;amp; on the wire. The carriage return needs a reference because a parser
    // would read a raw one as a line feed.
    x.value = "Tom & Jerry <b> &amp;\nnext\r";
    EXPECT_EQ(x.serialize(true),
              "<e q=\"say &quot;hi&quot;&#13;&#10;&#9;now &lt;&amp;&gt; 'x'\">"
              "Tom &amp; Jerry &lt;b&gt; &amp;amp;next&#13;</e>");

    // Texts come back as given, except that raw line feeds in element text are
    // gone on the wire; attribute values keep theirs.
    XmlCommandPtr back = parse(x.serialize(false));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->optValue("q", ""), "say \"hi\"\r\n\tnow <&> 'x'");
    EXPECT_EQ(back->value, "Tom & Jerry <b> &amp;next\r");
}

TEST(XmlCommandWrite, OnlyLineBreakKeepingRootsKeepNewlines)
{
    for (const char* root : {"hello-connector", "agent-startinitialization", "agent-finish-initialization"}) {
        XmlCommand x(root, 0u);
        x.value = "a\nb";
        // These roots also get a line feed after the declaration and one at the end; without the
        // declaration the one at the end remains.
        EXPECT_EQ(x.serialize(false), kDecl + "\n<" + root + ">a\nb</" + root + ">\n") << root;
        EXPECT_EQ(x.serialize(true), std::string("<") + root + ">a\nb</" + root + ">\n") << root;
    }
    XmlCommand other("reply", 0u);
    // The rule goes by the name of the root being written. Under the root reply an element with
    // one of the special names loses its line feed like any other.
    XmlCommand* child = new XmlCommand("hello-connector", 0u);
    child->value = "a\nb";
    other.addChild(child);
    std::string text = other.serialize(false);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text, kDecl + "<reply><hello-connector>ab</hello-connector></reply>");
}

// A file name is any byte string but XML 1.0 carries neither C0 controls (other than
// tab, line feed and carriage return), nor U+FFFE/U+FFFF, nor bytes that are not UTF-8,
// not even as references. Each such character or broken sequence goes out as U+FFFD so
// that the reply stays readable; everything else is written as it is.
TEST(XmlCommandWrite, CharactersXmlCannotCarryBecomeReplacementCharacters)
{
    const std::string R = "\xef\xbf\xbd";  // U+FFFD
    // A sequence that starts correctly but is cut short counts as one error, so e2 82 before x
    // gives one replacement. If the second byte cannot follow its lead byte, each byte is replaced
    // separately: e0 80 af gives three. Some literals are split in two because a hex escape would
    // otherwise swallow a following letter such as b.
    struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"SOH", "a\x01" "b", "a" + R + "b"},
        {"backspace, VT, FF, ESC, US", "\x08\x0b\x0c\x1b\x1f", R + R + R + R + R},
        {"NUL ends the value", std::string("a\0b", 3), "a"},
        {"byte FF", "a\xff" "b", "a" + R + "b"},
        {"stray continuation byte", "\x80" "x", R + "x"},
        {"lead byte at the end", "a\xc3", "a" + R},
        {"lead byte before ASCII", "a\xc3(b", "a" + R + "(b"},
        {"cut three-byte sequence", "\xe2\x82" "x", R + "x"},
        {"cut four-byte sequence at the end", "\xf0\x9f\x98", R},
        {"overlong slash", "\xc0\xaf", R + R},
        {"overlong three-byte", "\xe0\x80\xaf", R + R + R},
        {"UTF-16 surrogate", "\xed\xa0\x80", R + R + R},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"lead byte F5", "\xf5\x80", R + R},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", R + R},
        {"Latin-1 name", "caf\xe9.txt", "caf" + R + ".txt"},
        // Left alone:
        {"tab, line feed, carriage return", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"DEL and C1 control", "\x7f\xc2\x85", "\x7f\xc2\x85"},
        {"two-, three- and four-byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"edges U+D7FF, U+E000, U+FFFD, U+10000, U+10FFFF",
         "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"markup characters", "<&>\"'", "<&>\"'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The conversion flag must make no difference to the result for these names, so each row
        // runs with both settings.
        for (bool convert : {false, true}) {
            SCOPED_TRACE(convert ? "converted" : "as is");
            XmlCommand reply("restore-file", 0u);
            reply.addAttr("op", "getdirinfo");
            reply.addAttr("value", "OK");
            XmlCommand* entry = new XmlCommand("entry", 0u);
            entry->setConvertToLocalCodePath(convert);
            entry->addAttr("name", c.in);
            entry->addAttr("type", "file");
            reply.addChild(entry);
            // Sends the same bytes as element text too, since text and attribute values are
            // escaped by different rules.
            XmlCommand* note = new XmlCommand("note", 0u);
            note->value = c.in;
            reply.addChild(note);

            const std::string wire = reply.serialize(false);
            // The strict check comes first, because the lenient parse below would repair a broken
            // reply and hide the error.
            EXPECT_TRUE(XmlCommand::isWellFormed(wire)) << wire;
            XmlCommandPtr back = parse(wire);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->getAttributes(), reply.getAttributes());
            const XmlCommand* e = back->findChild("entry");
            ASSERT_NE(e, nullptr);
            // The default tells a lost attribute from one that arrived empty.
            EXPECT_EQ(e->optValue("name", "<absent>"), c.out);
            EXPECT_EQ(e->optValue("type", "<absent>"), "file");
            const XmlCommand* n = back->findChild("note");
            ASSERT_NE(n, nullptr);
            std::string text = c.out;  // raw line feeds in element text do not reach the wire
            // For the row with tab, line feed and carriage return this expects a, tab, bc,
            // carriage return, d, while the attribute keeps the line feed.
            text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
            EXPECT_EQ(n->value, text);
        }
    }
}

TEST(XmlCommandRead, ParsesTreeInDocumentOrder)
{
    // Text ahead of the root is skipped, and of the two a attributes the first one wins. The empty
    // e is kept on reading, although the writer would leave it out.
    XmlCommandPtr x = parse("garbage before <root b='2' a=\"1\" a=\"dup\" e=''>t1<c1 k='v'/>t2<c2><g/></c2>"
                            "<![CDATA[cdata]]><!-- note --></root>");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->name, "root");
    EXPECT_EQ(x->optValue("a", ""), "1");
    EXPECT_EQ(x->optValue("b", ""), "2");
    EXPECT_TRUE(x->getAttributes().count("e"));
    EXPECT_EQ(x->value, "t2");  // last direct text node; CDATA is not text
    EXPECT_EQ(childNames(*x), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(x->findChild("c1")->optValue("k", ""), "v");
    EXPECT_EQ(childNames(*x->findChild("c2")), (std::vector<std::string>{"g"}));
}

TEST(XmlCommandRead, IndentedDocumentKeepsTrailingWhitespaceAsText)
{
    XmlCommandPtr x = parse("<root>\n  <a/>\n  <b/>\n</root>\n");
    ASSERT_TRUE(x);
    // Each text node directly under the root replaces the value before it. The two indents are
    // overwritten, and the line feed ahead of the closing tag remains.
    EXPECT_EQ(x->value, "\n");
    EXPECT_EQ(childNames(*x), (std::vector<std::string>{"a", "b"}));
}

TEST(XmlCommandRead, BrokenAndEmptyInput)
{
    // Empty text gives a null pointer, but other text without a usable element gives an object
    // with an empty name. A caller therefore has to check both the pointer and the name.
    EXPECT_EQ(XmlCommand::deserialize(std::string()), nullptr);

    struct Case { const char* text; const char* expectedName; };
    const Case cases[] = {
        {"   ", ""},
        {"no markup at all", ""},
        {"<", ""},
        {"<root a='1'><child>text", "root"},
        {"<root><child></root>", "root"},
        {"<root a='1' b=", "root"},
    };
    for (const Case& c : cases) {
        XmlCommandPtr x = parse(c.text);
        ASSERT_TRUE(x) << c.text;
        EXPECT_EQ(x->name, c.expectedName) << c.text;
    }
    // What was read before the input broke off is kept, including the text of the child that was
    // not closed.
    XmlCommandPtr truncated = parse("<root a='1'><child>text");
    EXPECT_EQ(truncated->optValue("a", ""), "1");
    ASSERT_NE(truncated->findChild("child"), nullptr);
    EXPECT_EQ(truncated->findChild("child")->value, "text");

    // The filling form leaves its target as it was.
    XmlCommand target("kept", 0u);
    XmlCommand::deserialize(target, "no markup");
    XmlCommand::deserialize(target, "");
    EXPECT_EQ(target.name, "kept");
}

TEST(XmlCommandRead, TooManyAttributesOrLevelsAreRefusedLikeBrokenInput)
{
    // attrs(2, false) gives an element with a0='x' and a1='x'; with same set, the name a is
    // repeated instead.
    auto attrs = [](size_t n, bool same) {
        std::string s = "<hello-connector";
        for (size_t i = 0; i < n; ++i)
            s += " a" + (same ? std::string() : std::to_string(i)) + "='x'";
        return s + "/>";
    };
    // The elements are not closed. The lenient reader accepts that, so nesting depth alone decides
    // between the two results at the end.
    auto levels = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += "<e>";
        return s;
    };
    // 256 is kMaxAttributes, and the limit is inclusive: 256 attributes are read in full, and one
    // more refuses the whole document, leaving an empty name.
    EXPECT_EQ(parse(attrs(256, false))->attributes.size(), 256u);
    EXPECT_EQ(parse(attrs(257, false))->name, "");
    // What a hostile peer sends: duplicates by the hundred thousand, refused before libxml2
    // compares them with each other.
    EXPECT_EQ(parse(attrs(170000, true))->name, "");
    // Broken markup that libxml2 recovers from hides nothing: the tag after it is counted too.
    for (const std::string& hidden :
         {"<r><x '/>" + attrs(7000, false) + "'</r>", "<r><!" + attrs(7000, false) + "</r>",
          "<!DOCTYPE r [<!ENTITY e \"" + attrs(7000, false) + "\">]><r>&e;</r>",
          "<!DOCTYPE r [<!ENTITY e \"&#60;" + attrs(7000, false).substr(1) + "\">]><r>&e;</r>",
          "<!DOCTYPE r [<!ATTLIST r x CDATA '" + attrs(7000, false) + "'>]><r/>"})
        EXPECT_EQ(parse(hidden)->name, "") << hidden.substr(0, 40);
    // The depth limit is inclusive as well: 256 levels are read and 257 are refused.
    EXPECT_EQ(parse(levels(256))->name, "e");
    EXPECT_EQ(parse(levels(257))->name, "");
}

TEST(XmlCommandRead, NoEntityExpansionNoNetworkNoOutput)
{
    // Static, so that the stream whose address the logger receives outlives this test body.
    static std::ostringstream logged;
    KeldoraSingleton<KeldoraLogger>::ref().init(&logged);
    // Combines an entity that names a local file, an internal entity used in an attribute, and a
    // broken tag that makes libxml2 report an error close to the secret text.
    const std::string hostile =
        "<!DOCTYPE r [<!ENTITY ext SYSTEM \"file:///etc/passwd\"><!ENTITY in \"inner\">]>"
        "<r a='&in;' b='plain &amp; simple' p='secret-password'>&ext;<bad attr='secret-password' <x/></r>";
    std::string printed = captureStdStreams([&] {
        XmlCommandPtr x = parse(hostile);
        // Inside the lambda a failed ASSERT leaves just the lambda, so the streams are still
        // restored afterwards.
        ASSERT_TRUE(x);
        EXPECT_EQ(x->name, "r");
        EXPECT_FALSE(x->getAttributes().count("a"));  // entity reference: skipped, not expanded
        EXPECT_EQ(x->optValue("b", ""), "plain & simple");
        // "root:" is how the password file's entry for root begins, so finding it would mean that
        // the external entity had been loaded.
        EXPECT_EQ(x->value.find("root:"), std::string::npos);
        XmlCommandPtr y = parse("<a><b></a></c>&bogus;");
        ASSERT_TRUE(y);
    });
    // Nothing on stdout or stderr; the log names error codes and positions only.
    EXPECT_EQ(printed, "");
    // Shows that errors did reach the log; without this, the two absence checks below would pass
    // on an empty log.
    EXPECT_NE(logged.str().find("XML error"), std::string::npos);
    EXPECT_EQ(logged.str().find("secret-password"), std::string::npos);
    EXPECT_EQ(logged.str().find("bogus"), std::string::npos);
}

TEST(XmlCommandRead, ConversionFlagAppliesToTheTargetOnly)
{
    XmlCommand target;
    target.setConvertToLocalCodePath(true);
    // This form fills an object the caller has prepared, so the flag set on it beforehand belongs
    // to that object and not to the children created during the read.
    XmlCommand::deserialize(target, "<r a='x'><c b='y'/></r>");
    EXPECT_EQ(target.optValue("a", ""), "x");
    EXPECT_EQ(target.findChild("c")->optValue("b", ""), "y");
}

TEST(XmlCommandRead, ParserNodeForms)
{
    XmlFileParser parser;
    const std::string text = "<r><a k='1'><b/></a></r>";
    ASSERT_EQ(parser.parseXmlMemory(text.data(), static_cast<int>(text.size())), 0);
    // Reads the subtree at a instead of the root. The node belongs to the parser's document, so
    // the parser has to stay alive for the call.
    XmlCommandPtr a(XmlCommand::deserialize(parser, parser.locateElement("a")));
    EXPECT_EQ(a->name, "a");
    EXPECT_EQ(a->optValue("k", ""), "1");
    EXPECT_EQ(childNames(*a), (std::vector<std::string>{"b"}));

    XmlFileParser other;
    ASSERT_EQ(other.parseXmlMemory(text.data(), static_cast<int>(text.size())), 0);
    XmlCommand untouched("u", 0u);
    // Both documents have the same text, so ownership of the node is all that differs. A foreign
    // node and a null node leave the target as it was.
    XmlCommand::deserialize(untouched, parser, other.getRoot());  // node of another document
    XmlCommand::deserialize(untouched, parser, nullptr);
    EXPECT_EQ(untouched.name, "u");
}

TEST(XmlCommandCopy, CloneGoesThroughTheTextForm)
{
    XmlCommand x("r", 0u);
    x.addAttr("a", "1");
    x.addAttr("gone", "");
    x.value = "l1\nl2";
    x.addChildBack(new XmlCommand("c1", "v1"));
    x.addChildBack(new XmlCommand("c2", 1u));
    // The copy is written out and parsed again, so it is not exact: the empty attribute is lost
    // and l1, line feed, l2 becomes l1l2. The number given to c2 does not reach the wire either,
    // which leaves an empty element.
    XmlCommandPtr copy(x.clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->serialize(true), "<r a=\"1\">l1l2<c1>v1</c1><c2/></r>");
    EXPECT_FALSE(copy->getAttributes().count("gone"));
}

TEST(XmlCommandCopy, ThreadsWriteAndParseIndependently)
{
    std::vector<std::thread> threads;
    // Each thread increments its own element and the vector is not resized while they run, so no
    // lock is needed. The counts are read after the joins.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &ok] {
            for (int i = 0; i < 200; ++i) {
                XmlCommand x("r", 0u);
                // i stays below 200, so the threads' numbers do not overlap: thread 2 uses 2000 to
                // 2199. A value that leaked from another thread would not match.
                x.addAttrInt32("n", t * 1000 + i);
                XmlCommandPtr back = parse(x.serialize(false));
                if (back && back->optValueInt32("n", -1) == t * 1000 + i)
                    ++ok[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok, (std::vector<int>{200, 200, 200, 200}));
}

TEST(XmlCommandHelpers, SanitizeAndPercentEncoding)
{
    // The ampersand of an existing &lt; is escaped again, so calling this on text already escaped
    // changes it. Unlike the attribute writer, it escapes the apostrophe too.
    EXPECT_EQ(XmlCommand::sanitize("a&lt;b \"q\" 'x' <>"), "a&amp;lt;b &quot;q&quot; &apos;x&apos; &lt;&gt;");
    EXPECT_EQ(XmlCommand::urlEncode(" "), "%20");
    EXPECT_EQ(XmlCommand::urlEncode(","), "%2c");
    // Letters, digits and - . _ ~ pass unchanged. The byte ff has to be handled as unsigned to
    // give exactly two hex digits.
    EXPECT_EQ(XmlCommand::urlEncode("aZ9-._~\xff"), "aZ9-._~%ff");
    // Hex digits are accepted in either case, and a plus sign stays a plus sign instead of
    // becoming a space.
    EXPECT_EQ(XmlCommand::urlDecode("%2c+%2C"), ",+,");
    // A percent sign with nothing after it decodes to a zero byte, in line with hexToChar giving 0
    // for empty text. The explicit length keeps that byte in the expected string.
    EXPECT_EQ(XmlCommand::urlDecode("a%"), std::string("a\0", 2));
    EXPECT_EQ(XmlCommand::charToHex(0x0a), "%0a");
    EXPECT_EQ(XmlCommand::hexToChar(""), 0);
    // Leading space is skipped and reading stops at the g, which leaves 4. Text with no hex digit
    // at all throws, unless it is empty.
    EXPECT_EQ(XmlCommand::hexToChar(" 4g"), 4);
    EXPECT_THROW(XmlCommand::urlDecode("%zz"), std::runtime_error);
    EXPECT_THROW(XmlCommand::hexToChar("g"), std::runtime_error);
}

// What the lenient reader repairs (by dropping, cutting or replacing) is not well-formed;
// the predefined entities and character references are.
TEST(XmlCommandWellFormed, RepairedTextIsNotWellFormed)
{
    // 12u << 20 is 12582912 characters, above the 10000000 that libxml2 allows for one text by
    // default.
    const std::string big(12u << 20, '9');
    // Each row with a document type is refused, even the bare one that declares nothing. A zero
    // byte after the end of the document is accepted, as are character references to allowed
    // characters such as &#65;.
    struct {
        const char* name;
        std::string text;
        bool wellFormed;
    } cases[] = {
        {"plain", "<c opcode=\"set\" value=\"20\"/>", true},
        {"predefined entities", "<c value=\"a&amp;b&lt;&gt;&quot;&apos;&#65;\"/>", true},
        {"declaration, trailing newline and NUL",
         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<c/>\n") + std::string(1, '\0'), true},
        {"undefined entity", "<c value=\"&x;\"/>", false},
        {"entity of the request's own DTD", "<!DOCTYPE c [<!ENTITY a \"33\">]><c value=\"&a;\"/>", false},
        {"attribute default of the request's own DTD",
         "<!DOCTYPE c [<!ATTLIST c value CDATA \"33\">]><c/>", false},
        {"bare document type", "<?xml version=\"1.0\"?><!DOCTYPE c><c value=\"1\"/>", false},
        {"external document type", "<!DOCTYPE c SYSTEM \"file:///etc/passwd\"><c/>", false},
        {"raw NUL", std::string("<c value=\"2\0" "1\"/>", 15), false},
        {"reference to NUL", "<c value=\"&#0;\"/>", false},
        {"not UTF-8", "<c value=\"\xff\xfe" "7\"/>", false},
        {"attribute over the parser's limit", "<c value=\"" + big + "\"/>", false},
        {"unclosed", "<c value=\"1\">", false},
        {"no element", "text", false},
    };
    for (const auto& c : cases) {
        // Traces the short name and not the text, which in one row is more than 12 million
        // characters long.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.wellFormed, XmlCommand::isWellFormed(c.text));
    }
}
