// The writer: escaping, the two layouts, number texts, and write-then-read round trips.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace nimbra {
namespace {

TEST(JsonWriter, Escaping) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
        {"/\x7F", "\"/\x7F\""},
        {"\xC3\xA9\xE2\xB4\xB0\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\xB4\xB0\xF0\x9F\x98\x80\""},
        // Bytes that are no UTF-8 cannot be JSON text; each becomes U+FFFD.
        {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json::quoted(c.text), c.written);
}

// Empty containers stay on one line, and keys are followed by ": ". The indent string is repeated
// once per depth, and no newline follows the last brace.
TEST(JsonWriter, PrettyLayout) {
    const json::Value v = json::parse_value(R"({"a":[],"b":{},"c":[1,[2,{}],{"d":null}],"e":{"f":"g"}})").value();
    EXPECT_EQ(json::to_pretty(v, "  "),
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    1,\n"
              "    [\n"
              "      2,\n"
              "      {}\n"
              "    ],\n"
              "    {\n"
              "      \"d\": null\n"
              "    }\n"
              "  ],\n"
              "  \"e\": {\n"
              "    \"f\": \"g\"\n"
              "  }\n"
              "}");
    // The indent string is used as given, so a tab works as well as spaces.
    EXPECT_EQ(json::to_pretty(v, "\t").substr(0, 12), "{\n\t\"a\": [],\n");
    EXPECT_EQ(json::to_pretty(json::Value(json::Value::Array{}), "  "), "[]");
    EXPECT_EQ(json::to_compact(v), R"({"a":[],"b":{},"c":[1,[2,{}],{"d":null}],"e":{"f":"g"}})");
}

// Whole doubles keep ".0" so they never read back as integers. Plain decimals run up to 1e15 and
// down to 0.00001, and values beyond that use an exponent. Each text must read back to the
// identical double, and infinity is written as null.
TEST(JsonWriter, NumberTexts) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},      {-0.0, "-0.0"},    {1.0, "1.0"},       {1.5, "1.5"},         {-2.25, "-2.25"},
        {100.0, "100.0"},  {1e15, "1000000000000000.0"},           {1e16, "1e16"},       {1.5e17, "1.5e17"},
        {0.001, "0.001"},  {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},  {1.25e-7, "1.25e-7"}, {123456.789, "123456.789"},
        {1.7976931348623157e308, "1.7976931348623157e308"},        {5e-324, "5e-324"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::format_double(c.value), c.text);
        auto back = json::from_text<double>(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.value) << c.text;
    }
    EXPECT_EQ(json::to_compact(json::Value(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(json::to_compact(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(json::to_compact(std::int64_t{INT64_MIN}), "-9223372036854775808");
}

// A random tree of every kind of value, strings with escapes and non-ASCII text included.
json::Value random_value(std::mt19937_64& rng, int depth) {
    // Past depth 4, only kinds 0 to 5 are drawn, which are all scalars, so every tree ends.
    const int kind = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
    auto text = [&] {
        // The pieces include a quote, a backslash, a newline, a zero byte and 0x1f, so keys and
        // strings go through every escape path.
        static const std::string pieces[] = {"a", "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xF0\x9F\x98\x80", " ", "/"};
        std::string s;
        for (std::uint64_t i = rng() % 6; i > 0; --i) s += pieces[rng() % 10];
        return s;
    };
    switch (kind) {
    case 0: return json::Value();
    case 1: return json::Value(rng() % 2 == 0);
    case 2: return json::Value(static_cast<std::uint64_t>(rng()));
    // Setting the top bit makes every signed value negative. Non-negative integers come only from
    // kind 2, which matches the reader storing "-0" as unsigned.
    case 3: return json::Value(static_cast<std::int64_t>(rng() | (std::uint64_t{1} << 63)));
    case 4: return json::Value(std::ldexp(static_cast<double>(rng() % 1000000) + 0.5, static_cast<int>(rng() % 200) - 100));
    case 5: return json::Value(text());
    case 6: {
        json::Value::Array a;
        for (std::uint64_t i = rng() % 5; i > 0; --i) a.push_back(random_value(rng, depth + 1));
        return json::Value(std::move(a));
    }
    default: {
        json::Value::Object o;
        for (std::uint64_t i = rng() % 5; i > 0; --i) o.push_back({text(), random_value(rng, depth + 1)});
        return json::Value(std::move(o));
    }
    }
}

TEST(JsonWriter, RandomTreesRoundTripInBothForms) {
    // Each run draws a new seed, and SCOPED_TRACE prints it so a failing tree can be built again.
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 300; ++i) {
        const json::Value v = random_value(rng, 0);
        const std::string compact = json::to_compact(v);
        auto back = json::parse_value(compact);
        ASSERT_TRUE(back) << compact << ": " << back.error();
        EXPECT_EQ(*back, v) << compact;
        auto pretty = json::parse_value(json::to_pretty(v, "   "));
        ASSERT_TRUE(pretty) << pretty.error();
        EXPECT_EQ(*pretty, v) << compact;
        // Control characters inside strings are escaped, so compact text never holds a raw newline
        // or tab.
        EXPECT_EQ(compact.find_first_of("\n\t"), std::string::npos);
    }
}

}  // namespace
}  // namespace nimbra
