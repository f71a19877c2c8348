// The strict reader on text: record forms, error texts with positions, numbers, strings, limits.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace nimbra {
namespace {

using testrec::Pair;
using testrec::Queued;
using testrec::Sample;

// Turns a read into one string that can be compared: the error text on failure, or the marker
// "(read)" on success. A case that reads when it should fail then shows up as a plain mismatch.
std::string error_of_sample(std::string_view text) {
    auto r = json::from_text<Sample>(text);
    return r ? std::string("(read)") : r.error();
}

// The keys come in a different order from the declaration. "extra" is undeclared and holds nested
// arrays, objects, a null and an escape, and the reader has to skip that whole subtree. "note"
// never appears.
TEST(JsonReader, ObjectFormInAnyOrderSkipsUndeclaredKeys) {
    auto r = json::from_text<Sample>(
        R"({"pairs":{"a":["l","r"]},"extra":{"deep":[1,{"x":null}],"s":"\u00e9"},"name":"n","count":7})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count, 7u);
    EXPECT_EQ(r->name, "n");
    EXPECT_FALSE(r->note);  // missing optional reads as absent
    EXPECT_EQ(r->pairs.at("a"), (Pair{"l", "r"}));
}

// The array form lists the values in declaration order: count, name, note, pairs. The defaulted
// operator== compares every field, including the Pair stored in the map, so one check covers both
// forms.
TEST(JsonReader, ArrayFormReadsLikeObjectForm) {
    auto a = json::from_text<Sample>(R"([3,"n",null,{"k":["x","y"]}])");
    auto o = json::from_text<Sample>(R"({"count":3,"name":"n","note":null,"pairs":{"k":["x","y"]}})");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(*a, *o);
}

// Each case pins both the message and the position. Columns count raw characters up to the one
// where the error is noticed. For example, in the first case the repeated "count" key fills
// columns 23 to 29, so column 30 is its colon. A missing field is reported at the closing brace:
// the second input is 22 characters long and gives column 22.
TEST(JsonReader, ErrorTexts) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"({"count":1,"name":"a","count":2,"pairs":{}})", "duplicate field `count` at line 1 column 30"},
        {R"({"count":1,"pairs":{}})", "missing field `name` at line 1 column 22"},
        {R"({"name":"a","pairs":{}})", "missing field `count` at line 1 column 23"},
        {R"([1,"a",null])", "invalid length 3, expected struct Sample with 4 elements at line 1 column 12"},
        {R"([1,"a",null,{},5])", "trailing characters at line 1 column 16"},
        {R"([1,"a",null,{},])", "trailing comma at line 1 column 16"},
        {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
        {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        {R"({"count":"1","name":"a","pairs":{}})", "invalid type: string \"1\", expected u32 at line 1 column 12"},
        {R"({"count":-1,"name":"a","pairs":{}})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {R"({"count":4294967296,"name":"a","pairs":{}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"count":1.0,"name":"a","pairs":{}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
        {R"({"count":1e2,"name":"a","pairs":{}})", "invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
        {R"({"count":1,"name":null,"pairs":{}})", "invalid type: null, expected a string at line 1 column 22"},
        {R"({"count":1,"name":"a","pairs":[]})", "invalid type: sequence, expected a map at line 1 column 31"},
        {R"({"count":1,"name":"a","pairs":{"k":{}}})", "invalid type: map, expected a tuple of size 2 at line 1 column 36"},
        {R"({"count":1,"name":"a","pairs":{"k":["x"]}})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 40"},
        {R"({"count":1,"name":"a","pairs":{"k":["x","y","z"]}})", "trailing characters at line 1 column 45"},
        {"{\"count\":1,\n\"name\":\"a\",\n\"pairs\":{}}  x", "trailing characters at line 3 column 14"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"count" 1})", "expected `:` at line 1 column 10"},
        {R"({"count":1 "name":"a"})", "expected `,` or `}` at line 1 column 12"},
        {R"({count:1})", "key must be a string at line 1 column 2"},
        {R"({"count":1,})", "trailing comma at line 1 column 12"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":nul})", "expected ident at line 1 column 9"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":1.})", "invalid number at line 1 column 8"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":1e400})", "number out of range at line 1 column 11"},
        {R"({"x":+1})", "expected value at line 1 column 6"},
        {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
        {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\u12g4"})", "invalid escape at line 1 column 11"},
        {R"({"x":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"({"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {"{\"x\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 7"},
        {"{\"x\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 7"},
        {"{\"x\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 7"},
        {"\f{}", "expected value at line 1 column 1"},
        {"{\"count\":1,\"name\":\"a\",\"pairs\":{}}\xC2\xA0", "trailing characters at line 1 column 34"},
    };
    // A negative number or one too large for u32 is an "invalid value: integer". A number with a
    // fraction or exponent is an "invalid type: floating point", shown in its written-back form,
    // so 1e2 appears as 100.0. The input is streamed so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(error_of_sample(c.input), c.error) << c.input;
}

// Only space, tab, CR and LF may surround the value. The "\f{}" case in the error table shows that
// form feed is refused.
TEST(JsonReader, OnlyJsonWhiteSpaceSurroundsTheValue) {
    auto r = json::from_text<Sample>(" \t\r\n{\"count\":1,\"name\":\"a\",\"pairs\":{}} \t\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count, 1u);
}

// A repeated key inside a map is not an error, unlike a repeated record field. The later value
// replaces the earlier one, so "k" holds ["2","2"] and the map ends with 2 entries, not 3.
TEST(JsonReader, RepeatedMapKeyKeepsTheLaterEntry) {
    auto r = json::from_text<Sample>(R"({"count":1,"name":"a","pairs":{"k":["1","1"],"j":["0","0"],"k":["2","2"]}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->pairs.size(), 2u);
    EXPECT_EQ(r->pairs.at("k"), (Pair{"2", "2"}));
}

TEST(JsonReader, KeysMatchExactlyAfterUnescaping) {
    // "Count" is another key and is skipped; an escaped spelling of "name" is the field itself.
    auto r = json::from_text<Sample>(R"({"Count":9,"count":1,"n\u0061me":"a","pairs":{}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(error_of_sample(R"({"count":1,"name":"a","n\u0061me":"b","pairs":{}})"),
              "duplicate field `name` at line 1 column 34");
}

TEST(JsonReader, Strings) {
    struct Case {
        const char* json;
        std::string text;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0000x")", std::string("\0x", 2)},
        {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"\xF0\x9F\x98\x80 \xE2\xB4\xB0\"", "\xF0\x9F\x98\x80 \xE2\xB4\xB0"},
        {"\"\x7F\"", "\x7F"},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<std::string>(c.json);
        ASSERT_TRUE(r) << c.json << ": " << r.error();
        EXPECT_EQ(*r, c.text) << c.json;
    }
}

// 2^64 fits no 64-bit integer, so the reader falls back to a double and reports a floating point
// value. 2^63 still fits an unsigned integer, so for i64 it is an out-of-range integer. INT64_MIN
// minus one is reported as a float again.
TEST(JsonReader, IntegerLimits) {
    EXPECT_EQ(json::from_text<std::uint64_t>("18446744073709551615").value(), 18446744073709551615u);
    EXPECT_EQ(json::from_text<std::uint64_t>("18446744073709551616").error(),
              "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
    EXPECT_EQ(json::from_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(json::from_text<std::int64_t>("9223372036854775807").value(), INT64_MAX);
    EXPECT_EQ(json::from_text<std::int64_t>("9223372036854775808").error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(json::from_text<std::int64_t>("-9223372036854775809").error(),
              "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
    EXPECT_EQ(json::from_text<std::uint32_t>("4294967295").value(), 4294967295u);
}

// "-0" with no fraction and no exponent is the integer zero, so even the unsigned targets accept
// it. "-0.0" and "-0e0" are floats and are refused by every integer type. "-00" breaks the
// leading-zero rule at the second zero, column 3.
TEST(JsonReader, MinusZeroWithoutFractionOrExponentIsTheIntegerZero) {
    struct Case {
        std::string_view json;
        std::string u32, i64, u64;  // a number read, else the error text
    } cases[] = {
        {"-0", "0", "0", "0"},
        {" -0 ", "0", "0", "0"},
        {"0", "0", "0", "0"},
        {"-0.0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 4",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 4",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 4"},
        {"-0e0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 4",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 4",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 4"},
        {"-00", "invalid number at line 1 column 3", "invalid number at line 1 column 3",
         "invalid number at line 1 column 3"},
    };
    // Prints the number or the error text, so each column of the table compares as one string.
    auto shown = [](const auto& r) { return r ? std::to_string(*r) : r.error(); };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(json::from_text<std::uint32_t>(c.json)), c.u32) << c.json;
        EXPECT_EQ(shown(json::from_text<std::int64_t>(c.json)), c.i64) << c.json;
        EXPECT_EQ(shown(json::from_text<std::uint64_t>(c.json)), c.u64) << c.json;
    }
    // Inside a record, and as a free value, where it is the same integer as 0.
    auto r = json::from_text<Sample>(R"({"count":-0,"name":"a","pairs":{}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count, 0u);
    // As a free value, -0 is stored as an unsigned integer. -0.0 stays a float and keeps its sign
    // bit.
    auto v = json::parse_value(std::string_view("[-0,-0.0]"));
    ASSERT_TRUE(v) << v.error();
    const auto& items = *v->if_array();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_NE(items[0].if_unsigned(), nullptr);
    EXPECT_EQ(*items[0].if_unsigned(), 0u);
    ASSERT_NE(items[1].if_float(), nullptr);
    EXPECT_TRUE(std::signbit(*items[1].if_float()));
}

TEST(JsonReader, NestingStopsAt128Levels) {
    // The prefix up to "skip": is 40 characters long, followed by levels−1 brackets. With the
    // record's own object, the depth comes to exactly `levels`. For nested(128), the 127th '['
    // sits at column 40+127 = 167, which is the reported position.
    auto nested = [](int levels) {
        return "{\"count\":1,\"name\":\"a\",\"pairs\":{},\"skip\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
               std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
    };
    // The record's own object is the first level.
    EXPECT_TRUE(json::from_text<Sample>(nested(127)));
    EXPECT_EQ(json::from_text<Sample>(nested(128)).error(), "recursion limit exceeded at line 1 column 167");
    EXPECT_FALSE(json::from_text<Sample>(nested(100000)));  // no stack exhaustion on deep input
}

// The array form requires all 7 elements, defaults or not, and an eighth is trailing characters.
// Only the object form may leave out curve and username. blob has no default, so it is still
// required. An empty error means the case reads.
TEST(JsonReader, MissingDefaultFieldsInArrayForm) {
    // A quoted UUID of 38 characters. For example, "[1,\"m\"," is 7 characters, so in the first
    // case the closing bracket lands at column 46.
    const std::string id = "\"00000000-0000-0000-0000-000000000001\"";
    struct Case {
        std::string input;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {"[1,\"m\"," + id + "]", "invalid length 5, expected struct Queued with 7 elements at line 1 column 46"},
        {"[1,\"m\"," + id + ",\"c\"]", "invalid length 5, expected struct Queued with 7 elements at line 1 column 50"},
        {"[1,\"m\"," + id + ",\"c\",\"u\"]", "invalid length 5, expected struct Queued with 7 elements at line 1 column 54"},
        {"[1,\"m\"," + id + ",\"c\",\"u\",\"b\"]", "invalid length 6, expected struct Queued with 7 elements at line 1 column 58"},
        {"[1,\"m\"," + id + ",\"c\",\"u\",\"b\",2]", ""},
        {"[1,\"m\"," + id + ",\"c\",\"u\",\"b\",2,3]", "trailing characters at line 1 column 61"},
        {"{\"queue_id\":1,\"message_id\":\"m\",\"sender\":" + id + ",\"blob\":\"b\",\"queued_at\":2}", ""},
        {"{\"queue_id\":1,\"message_id\":\"m\",\"sender\":" + id + ",\"queued_at\":2}",
         "missing field `blob` at line 1 column 93"},
        {"{\"queue_id\":1,\"message_id\":\"m\",\"sender\":7,\"blob\":\"b\",\"queued_at\":2}",
         "invalid type: integer `7`, expected a formatted UUID string at line 1 column 41"},
        {"{\"queue_id\":1,\"message_id\":\"m\",\"sender\":\"1234\",\"blob\":\"b\",\"queued_at\":2}",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line 1 column 46"},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<Queued>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.input << ": " << r.error();
            EXPECT_EQ(r->blob, "b");
            EXPECT_EQ(r->queued_at, 2);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        }
    }
}

TEST(JsonReader, UuidReasons) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"0123", "invalid length: expected length 32 for simple format, found 4"},
        {"0123456789abcdef0123456789abcdeX", "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                                             "[0-9a-fA-F-], found `X` at 32"},
        {"00000000-0000-0000-0000", "invalid group count: expected 5, found 4"},
        {"00000000-000-00000-0000-000000000000", "invalid group length in group 1: expected 4, found 3"},
        {"{00000000-0000-0000-0000-00000000000\xC3\xA9}", "invalid character: expected an optional prefix of "
                                                           "`urn:uuid:` followed by [0-9a-fA-F-], found `\xC3\xA9` at 37"},
    };
    // uuid_parse_reason returns only that reason text, with no position and no prefix.
    for (const Case& c : cases) EXPECT_EQ(json::uuid_parse_reason(c.text), c.reason) << c.text;

    // Upper-case hex is accepted on reading, and writing gives lower-case.
    auto upper = json::from_text<Uuid>("\"ABCDEF00-1111-2222-3333-444455556666\"");
    ASSERT_TRUE(upper);
    EXPECT_EQ(json::to_compact(*upper), "\"abcdef00-1111-2222-3333-444455556666\"");
}

}  // namespace
}  // namespace nimbra
