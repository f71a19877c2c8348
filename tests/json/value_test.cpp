// Records read from a parsed reply (json::Value), and free-form values held as nlohmann::json.
#include <string>

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace nimbra {
namespace {

using testrec::Queued;
using testrec::Sample;
using testrec::Stored;

// A failed parse is recorded as a test failure, but a null Value is still returned so the caller
// goes on. Reading a record from that null then fails with a type error.
json::Value parsed(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error());
    return v ? std::move(*v) : json::Value();
}

// Object members are kept as an ordered list with repeats, so "a" appears twice and the size is 3.
// Lookup gives the later member. Writing repeats the members exactly as they were read.
TEST(JsonValue, KeepsMembersInOrderWithRepeatsAndLooksUpTheLater) {
    const json::Value v = parsed(R"({"a":1,"b":[true,null,-2,0.5,"s"],"a":"two"})");
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(v.if_object()->size(), 3u);
    EXPECT_EQ(v["a"], json::Value("two"));
    EXPECT_EQ(v.string_or_empty("a"), "two");
    // A member that is not a string gives "" here rather than an error.
    EXPECT_EQ(v.string_or_empty("b"), "");
    EXPECT_TRUE(v["missing"].is_null());
    // Indexing a missing key or a non-object gives null, so chained lookups never fail.
    EXPECT_TRUE(v["b"]["x"].is_null());  // member of a non-object
    const auto& b = *v["b"].if_array();
    EXPECT_EQ(b[2], json::Value(std::int64_t{-2}));
    EXPECT_EQ(b[3], json::Value(0.5));
    EXPECT_EQ(json::to_compact(v), R"({"a":1,"b":[true,null,-2,0.5,"s"],"a":"two"})");
}

// 128 nested arrays exceed the limit at the 128th '[', column 128. 127 levels still parse.
TEST(JsonValue, ParseFollowsTheStrictRules) {
    EXPECT_EQ(json::parse_value("[1] x").error(), "trailing characters at line 1 column 5");
    EXPECT_EQ(json::parse_value(std::string(128, '[') + std::string(128, ']')).error(),
              "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(json::parse_value(std::string(127, '[') + std::string(127, ']')));
    EXPECT_TRUE(json::parse_value(" \n7\r\t"));
}

// From a Value there is no text, so errors carry no position. An over-long array reports its full
// length ("invalid length 6") instead of trailing characters.
TEST(JsonValue, RecordErrorsCarryNoPositionAndCountExtraElements) {
    struct Case {
        const char* reply;
        const char* error;
    };
    const Case cases[] = {
        {R"([1,"a",null,{},5,6])", "invalid length 6, expected fewer elements in array"},
        {R"([1,"a"])", "invalid length 2, expected struct Sample with 4 elements"},
        {R"({"count":1,"name":"a","pairs":{},"name":"b"})", "duplicate field `name`"},
        {R"({"count":1,"pairs":{}})", "missing field `name`"},
        {R"({"count":1,"name":"a","pairs":{"k":["x","y","z"]}})", "invalid length 3, expected fewer elements in array"},
        {R"({"count":1,"name":"a","pairs":{"k":["x"]}})", "invalid length 1, expected a tuple of size 2"},
        {R"({"count":1.5,"name":"a","pairs":{}})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"count":-3,"name":"a","pairs":{}})", "invalid value: integer `-3`, expected u32"},
        {R"("x\ty")", "invalid type: string \"x\\ty\", expected struct Sample"},
        {"null", "invalid type: null, expected struct Sample"},
    };
    for (const Case& c : cases) {
        auto r = json::from_value<Sample>(parsed(c.reply));
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error(), c.error) << c.reply;
    }
    // The extra key "z" is skipped. The repeated map key "k" ends as the later pair, whose left is
    // "p".
    auto ok = json::from_value<Sample>(parsed(R"({"pairs":{"k":["x","y"],"k":["p","q"]},"name":"a","count":2,"z":{}})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->pairs.at("k").left, "p");
}

// Reading a list stops at the first element that fails and reports that element's error alone,
// with no index.
TEST(JsonValue, SequenceOfRecordsFailsOnTheFirstBadOne) {
    const json::Value reply = parsed(R"({"envelopes":[
        {"queue_id":1,"message_id":"m1","sender":"00000000-0000-0000-0000-000000000001","blob":"","queued_at":5},
        {"queue_id":2,"message_id":"m2","sender":"00000000-0000-0000-0000-000000000001","queued_at":5}]})");
    auto list = json::from_value<std::vector<Queued>>(reply["envelopes"]);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "missing field `blob`");
    // The absent member reads as null, so reading it as a list fails on the type.
    EXPECT_EQ(json::from_value<std::vector<Queued>>(reply["absent"]).error(), "invalid type: null, expected a sequence");
}

// The strict reader is used, but the result is an nlohmann::json. It keeps one entry per key, with
// the later "k" winning, and writes keys sorted by their bytes.
TEST(JsonFreeValue, ReadsStrictlyAndWritesKeysInByteOrder) {
    auto v = json::parse_free_value(R"({"t":"file","name":"a\u00e9","size":12,"b":-1,"k":1,"k":2,"f":2.5})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["k"], 2);
    EXPECT_EQ((*v)["size"].get<std::uint64_t>(), 12u);
    EXPECT_EQ(json::to_compact(*v), "{\"b\":-1,\"f\":2.5,\"k\":2,\"name\":\"a\xC3\xA9\",\"size\":12,\"t\":\"file\"}");
    EXPECT_EQ(json::parse_free_value("{} {}").error(), "trailing characters at line 1 column 4");
    // Converting a Value also drops the original key order, as nlohmann::json compares its objects
    // by content.
    EXPECT_EQ(json::to_free_value(parsed(R"({"z":[1,{"y":null}],"a":true})")),
              nlohmann::json::parse(R"({"a":true,"z":[1,{"y":null}]})"));
}

// Reading a null attachment, a missing key, or an array with 2 or 3 elements all gives nullopt.
// Writing a nullopt leaves the key out.
TEST(JsonFreeValue, OptionalValueMayBeNullMissingOrOmitted) {
    const Stored none{true, "hi", std::nullopt};
    EXPECT_EQ(json::to_compact(none), R"({"mine":true,"text":"hi"})");
    const Stored with{false, "f", nlohmann::json::parse(R"({"t":"file","key":"k"})")};
    EXPECT_EQ(json::to_compact(with), R"({"mine":false,"text":"f","attachment":{"key":"k","t":"file"}})");

    for (const char* text : {R"({"mine":true,"text":"hi","attachment":null})", R"({"text":"hi","mine":true})",
                             R"([true,"hi"])", R"([true,"hi",null])"}) {
        auto r = json::from_text<Stored>(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(*r, none) << text;
    }
    auto arr = json::from_text<Stored>(R"([false,"f",{"t":"file","key":"k"}])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(*arr, with);
    // The fourth element "1" sits at column 17 and counts as trailing characters.
    EXPECT_EQ(json::from_text<Stored>(R"([false,"f",null,1])").error(), "trailing characters at line 1 column 17");
}

}  // namespace
}  // namespace nimbra
