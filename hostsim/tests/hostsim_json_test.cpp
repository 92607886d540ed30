// The state file's JSON: what is written reads back the same, malformed text is refused.

#include <gtest/gtest.h>

#include "hostsim/src/Json.h"

namespace hostsim {
namespace {

// Checks the Json class in both directions: a value with strings, integers, booleans, null and
// nested containers must survive dump() and parse(), compact and indented, while malformed text
// makes parse() throw. Reading a missing or differently typed member through get() yields a
// default, whereas changing a value as if it had another type throws std::logic_error.
TEST(HostsimJson, RoundTripsWhatTheStateHolds) {
    Json s = Json::object();
    s["text"] = std::string("quote \" back\\slash\nline\ttab \x01 caf\xc3\xa9", 33);
    // 3 TiB in bytes, which does not fit in 32 bits.
    s["big"] = int64_t{3298534883328};
    s["negative"] = -7;
    s["flags"] = Json::array();
    s["flags"].push(true);
    s["flags"].push(false);
    s["flags"].push(Json());
    s["nested"]["deeper"]["empty"] = Json::object();
    for (const int indent : {-1, 2}) {
        SCOPED_TRACE(indent);
        EXPECT_EQ(s, Json::parse(s.dump(indent)));
    }
    EXPECT_EQ("{\"a\":1,\"b\":[]}", Json::parse(" { \"a\" : 1 , \"b\" : [ ] } ").dump());
    // Insertion order is kept, so the file reads in the order it was built.
    EXPECT_EQ((std::vector<std::string>{"text", "big", "negative", "flags", "nested"}), s.keys());
    // The second character is a surrogate pair: d834 and dd1e join to U+1D11E, four bytes in
    // UTF-8.
    EXPECT_EQ("\xe2\x82\xac\xf0\x9d\x84\x9e", Json::parse("\"\\u20ac\\ud834\\udd1e\"").str());
}

TEST(HostsimJson, RefusesMalformedText) {
    // Numbers are 64-bit integers, so fractions, exponents and twenty nines are refused, as is
    // nesting 100 deep.
    const std::vector<std::string> bad = {
        "", "{", "[1,", "{\"a\"}", "{\"a\":}", "{a:1}", "[1 2]", "01x", "1.5", "1e3", "\"open",
        "\"bad \\q escape\"", "\"ctl \x01 char\"", "tru", "{} {}", "99999999999999999999", "\"\\ud834\\u0041\"",
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Json::parse(text), std::runtime_error);
    }
}

TEST(HostsimJson, AccessorsOfMissingOrOtherTypes) {
    const Json s = Json::parse("{\"n\":5,\"s\":\"x\",\"a\":[1]}");
    EXPECT_EQ(5, s.get("n").num());
    EXPECT_EQ(9, s.get("s").num(9));
    EXPECT_EQ("", s.get("n").str());
    EXPECT_TRUE(s.get("missing").isNull());
    EXPECT_TRUE(s.get("missing").get("deeper").isNull());
    EXPECT_TRUE(s.get("a").boolean(true));
    Json copy = s;
    EXPECT_TRUE(copy.erase("n"));
    EXPECT_FALSE(copy.erase("n"));
    // Erasing from the copy left s untouched.
    EXPECT_NE(s, copy);
    EXPECT_THROW(copy["a"]["k"], std::logic_error);
    EXPECT_THROW(copy["s"].push(1), std::logic_error);
}

}  // namespace
}  // namespace hostsim
