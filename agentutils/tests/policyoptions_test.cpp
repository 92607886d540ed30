#include "agentutils/PolicyOptionsParser.h"

#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EncKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Strings;

TEST(PolicyOptionsSplit, Rules) {
    struct Case {
        std::string text;
        Strings items;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a|b", {"a", "b"}},
        {"|a", {"", "a"}},
        {"a|", {"a"}},
        {"a||b|c", {"a|b", "c"}},
        {"a||", {"a|"}},
        {"a||||b", {"a||b"}},
        {"a|||b", {"a|", "b"}},
        {std::string("a|b\0|c", 6), {"a", "b"}},
    };
    for (const auto& c : cases) {
        Strings items = {"kept"};
        split(c.text, '|', items);
        Strings expected = {"kept"};
        expected.insert(expected.end(), c.items.begin(), c.items.end());
        EXPECT_EQ(expected, items) << c.text;
    }
}

TEST(PolicyOptions, Lookups) {
    struct Case {
        const char* options;
        const char* name;
        bool found;
        const char* first;
        const char* last;
    } cases[] = {
        {"a#1|b#2|a#3", "a", true, "1", "3"},
        {" a #1", "a", true, "1", "1"},
        {" a #1", " a ", false, "", ""},
        {"A#1", "a", false, "", ""},
        {"path#/x#y", "path", true, "/x#y", "/x#y"},
        {"list#x||y|c#1", "list", true, "x|y", "x|y"},
        {"noHash|a#1", "noHash", false, "", ""},
        {"#x", "", false, "", ""},
        {"", "a", false, "", ""},
        {"a#", "a", true, "", ""},
    };
    for (const auto& c : cases) {
        PolicyOptionsParser p(c.options);
        std::string first = "unset", last = "unset";
        EXPECT_EQ(c.found, p.findValue(c.name, first)) << c.options;
        EXPECT_EQ(c.found, p.findLastValue(c.name, last)) << c.options;
        EXPECT_EQ(c.found ? c.first : "unset", first) << c.options;
        EXPECT_EQ(c.found ? c.last : "unset", last) << c.options;
    }
}

TEST(PolicyOptions, ListValues) {
    Strings values = {"old"};
    EXPECT_TRUE(PolicyOptionsParser("hosts#h1,h2,,x").findValue("hosts", values));
    EXPECT_EQ((Strings{"old", "h1", "h2,x"}), values);
    EXPECT_FALSE(PolicyOptionsParser("a#1").findValue("hosts", values));
    EXPECT_EQ(3u, values.size());
}

TEST(PolicyOptions, Changes) {
    struct Case {
        const char* options;
        const char* name;
        const char* value;
        bool updated;
        const char* afterUpdate;
        bool deleted;
        const char* afterDelete;
    } cases[] = {
        {"a#1|b#2|a#3", "a", "9", true, "a#9|b#2|a#9", true, "b#2|a#3"},
        {"a#1|b#2|a#3", "a", "", true, "b#2", true, "b#2|a#3"},
        {"A#1", "a", "2", true, "A#2", true, ""},
        {"list#x||y|c#1", "c", "2", true, "list#x||y|c#2", true, "list#x||y"},
        {"a#1", "b", "2", false, "a#1", false, "a#1"},
        {"plain|a#1", "a", "2", true, "plain|a#2", true, "plain"},
        {"plain|a#1", "plain", "2", false, "plain|a#1", false, "plain|a#1"},
        {"", "a", "1", false, "", false, ""},
        {"#x|b#1", "", "y", true, "#y|b#1", true, "b#1"},
        {"a#1", "a", "x|y", true, "a#x||y", true, ""},  // a "|" in a new value cannot add an entry
    };
    for (const auto& c : cases) {
        PolicyOptionsParser up(c.options);
        EXPECT_EQ(c.updated, up.updateValue(c.name, std::string(c.value))) << c.options;
        EXPECT_EQ(c.afterUpdate, up.getOptions()) << c.options;
        PolicyOptionsParser del(c.options);
        EXPECT_EQ(c.deleted, del.deleteOption(c.name)) << c.options;
        EXPECT_EQ(c.afterDelete, del.getOptions()) << c.options;
    }
    PolicyOptionsParser inj("a#1");
    ASSERT_TRUE(inj.updateValue("a", std::string("x|evil#1")));
    std::string v;
    EXPECT_FALSE(inj.findValue("evil", v));
    ASSERT_TRUE(inj.findValue("a", v));
    EXPECT_EQ("x|evil#1", v);
}

TEST(PolicyOptions, ListUpdateJoinsWithHash) {
    PolicyOptionsParser p("k#old|z#1");
    ASSERT_TRUE(p.updateValue("k", Strings{"p", "q"}));
    EXPECT_EQ("k#p#q|z#1", p.getOptions());
    Strings values;
    ASSERT_TRUE(p.findValue("k", values));
    EXPECT_EQ(Strings{"p#q"}, values);
    ASSERT_TRUE(p.updateValue("k", Strings{}));
    EXPECT_EQ("z#1", p.getOptions());
}

TEST(PolicyOptions, PasswordValues) {
    unsigned char bf[16] = {1}, aes[32] = {2}, mac[64] = {3};
    EncKeys::instance().setClear(0x33, bf, aes, mac);
    const std::string enc = EncHelper::encryptEncodeAes256("pa|ss#word");
    ASSERT_FALSE(enc.empty());
    PolicyOptionsParser p("user#u|password#" + enc + "|asmpassword#|bad#QUJD");
    std::string v = "unset";
    EXPECT_TRUE(p.findPasswordValue("password", v));
    EXPECT_EQ("pa|ss#word", v);
    EXPECT_TRUE(p.findPasswordValue("asmpassword", v));  // empty stays empty
    EXPECT_EQ("", v);
    v = "unset";
    EXPECT_FALSE(p.findPasswordValue("bad", v));  // undecryptable is no success
    EXPECT_EQ("", v);
    v = "unset";
    EXPECT_FALSE(p.findPasswordValue("apppassword", v));
    EXPECT_EQ("unset", v);
    EncKeys::instance().clear();
}

}  // namespace
