// PersistedState's JSON form: the exact written texts, every reading rule, round trips.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "client/persisted_state.hpp"

namespace nimbra {
namespace {

// The exact pretty text of a default state with a two-space indent: eleven keys in fixed order on
// 13 lines. The four optional fields are written as null, and the maps and the id list as empty {}
// and [].
constexpr const char* kDefaultPretty =
    "{\n"
    "  \"server\": \"\",\n"
    "  \"username\": \"\",\n"
    "  \"user_id\": null,\n"
    "  \"device_id\": null,\n"
    "  \"device_token\": null,\n"
    "  \"account_pickle\": null,\n"
    "  \"session_pickles\": {},\n"
    "  \"counters\": {},\n"
    "  \"seen_message_ids\": [],\n"
    "  \"contacts\": {},\n"
    "  \"peer_curve_keys\": {}\n"
    "}";

// The seven required keys, with `extra` spliced in before the closing brace.
std::string required_with(const std::string& extra) {
    // Adds the comma only for non-empty extra, so required_with("") is the bare seven-key object.
    // The text is one line, so error columns count its characters.
    return R"({"server":"","username":"","session_pickles":{},"counters":{},"seen_message_ids":[],"contacts":{},"peer_curve_keys":{})" +
           std::string(extra.empty() ? "" : ",") + extra + "}";
}

// Returns the parse error text, or "(read)" when the input parses, so a case that wrongly reads
// fails with a visible marker.
std::string error_of(std::string_view text) {
    auto r = parse_persisted_state(text);
    return r ? std::string("(read)") : r.error();
}

// value() throws on bad text, so this is only given well-formed literals.
Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

TEST(PersistedState, DefaultStateWritesThe13LinesAndOneCompactLine) {
    const PersistedState s = default_persisted_state();
    // The pretty writer's output must match the constant byte for byte.
    EXPECT_EQ(write_persisted_state_pretty(s, "  "), kDefaultPretty);
    // The compact form keeps the same key order with no whitespace.
    EXPECT_EQ(write_persisted_state_compact(s),
              R"({"server":"","username":"","user_id":null,"device_id":null,"device_token":null,"account_pickle":null,)"
              R"("session_pickles":{},"counters":{},"seen_message_ids":[],"contacts":{},"peer_curve_keys":{}})");
    // Reading the pretty text back must give the default state.
    auto back = parse_persisted_state(std::string_view(kDefaultPretty));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
}

TEST(PersistedState, ContactLayoutInThePrettyForm) {
    PersistedState s;
    s.username = "ala";
    s.user_id = uuid("11111111-2222-3333-4444-555555555555");
    // The largest u64 is written as a plain integer with no loss.
    s.counters["d1"] = 18446744073709551615u;
    // A contact device is written as a three-element array (name, then the two keys), with quotes
    // in the name escaped. Each nesting level adds one indent.
    s.contacts["ola"] = ContactInfo{uuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), {{"d1", {"PC \"1\"", "ed", "cu"}}}, true};
    // A newline inside a seen id is written as a JSON escape.
    s.seen_message_ids.insert("m\n1");
    EXPECT_EQ(write_persisted_state_pretty(s, "  "),
              "{\n"
              "  \"server\": \"\",\n"
              "  \"username\": \"ala\",\n"
              "  \"user_id\": \"11111111-2222-3333-4444-555555555555\",\n"
              "  \"device_id\": null,\n"
              "  \"device_token\": null,\n"
              "  \"account_pickle\": null,\n"
              "  \"session_pickles\": {},\n"
              "  \"counters\": {\n"
              "    \"d1\": 18446744073709551615\n"
              "  },\n"
              "  \"seen_message_ids\": [\n"
              "    \"m\\n1\"\n"
              "  ],\n"
              "  \"contacts\": {\n"
              "    \"ola\": {\n"
              "      \"user_id\": \"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\",\n"
              "      \"devices\": {\n"
              "        \"d1\": [\n"
              "          \"PC \\\"1\\\"\",\n"
              "          \"ed\",\n"
              "          \"cu\"\n"
              "        ]\n"
              "      },\n"
              "      \"verified\": true\n"
              "    }\n"
              "  },\n"
              "  \"peer_curve_keys\": {}\n"
              "}");
}

TEST(PersistedState, OptionalFieldsMayBeMissingOrNull) {
    // Missing optional keys, explicit nulls and unknown keys all read as the default state. This
    // includes an unknown key whose nested value reuses field names.
    for (const std::string& text : {required_with(""), required_with(R"("user_id":null,"device_token":null)"),
                                    required_with(R"("unknown":{"user_id":"x","deep":[{}]})")}) {
        auto r = parse_persisted_state(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(*r, default_persisted_state()) << text;
    }
}

// The positional form is an array of exactly eleven values in written key order. In it a contact
// is [user_id, devices, verified] and a device is a [name, ed, cu] triple, and it must read equal
// to the object form.
TEST(PersistedState, ArrayFormReadsLikeTheObjectForm) {
    const std::string items =
        R"("s","u","11111111-2222-3333-4444-555555555555",null,"tok",null,{"d":"p"},{"d":3},["m"],)"
        R"({"ola":["aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",{"d":["n","e","c"]},false]},{"d":"k"})";
    auto array = parse_persisted_state("[" + items + "]");
    ASSERT_TRUE(array) << array.error();
    auto object = parse_persisted_state(
        std::string(R"({"server":"s","username":"u","user_id":"11111111-2222-3333-4444-555555555555","device_id":null,)") +
        R"("device_token":"tok","account_pickle":null,"session_pickles":{"d":"p"},"counters":{"d":3},)" +
        R"("seen_message_ids":["m"],"contacts":{"ola":{"user_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",)" +
        R"("devices":{"d":["n","e","c"]},"verified":false}},"peer_curve_keys":{"d":"k"}})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*array, *object);
    EXPECT_EQ(array->device_token, "tok");
    EXPECT_EQ(array->contacts.at("ola").devices.at("d"), (ContactDevice{"n", "e", "c"}));
}

// Each error ends with the 1-based line and column where reading stopped. For example, the
// ten-element array closes with its bracket at column 39, where the eleventh value was expected.
TEST(PersistedState, ReadingErrors) {
    struct Case {
        std::string input;
        std::string error;
    };
    // The twelve-element array reads eleven values and then finds no closing bracket, which gives
    // "trailing characters". In the third case the sixth value, account_pickle, is a map and is
    // refused at column 23. Duplicate top-level keys are refused here, unlike duplicate keys
    // inside maps in ValueRules.
    const Case cases[] = {
        {R"(["","",null,null,null,null,{},{},[],{}])",
         "invalid length 10, expected struct PersistedState with 11 elements at line 1 column 39"},
        {R"(["","",null,null,null,null,{},{},[],{},{},{}])", "trailing characters at line 1 column 43"},
        {R"(["","",null,null,null,{},{},[],{},{}])", "invalid type: map, expected a string at line 1 column 23"},
        {required_with(R"("username":"b")"), "duplicate field `username` at line 1 column 130"},
        {R"({"server":"","username":"","session_pickles":{},"seen_message_ids":[],"contacts":{},"peer_curve_keys":{}})",
         "missing field `counters` at line 1 column 105"},
        {required_with(R"("user_id":"nope")"),
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `n` at 1 at line 1 column 135"},
        {required_with(R"("user_id":12)"), "invalid type: integer `12`, expected a formatted UUID string at line 1 column 131"},
        {R"({"server":null})", "invalid type: null, expected a string at line 1 column 14"},
        {R"({"server":"","username":"","session_pickles":{},"counters":{"d":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 66"},
        {R"({"server":"","username":"","session_pickles":{},"counters":{"d":1.5}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 67"},
        {R"({"server":"","username":"","session_pickles":{},"counters":{"d":18446744073709551616}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 84"},
        {R"({"seen_message_ids":"m"})", "invalid type: string \"m\", expected a sequence at line 1 column 23"},
        {R"({"seen_message_ids":[1]})", "invalid type: integer `1`, expected a string at line 1 column 22"},
        {R"({"contacts":{"a":{"user_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","devices":{}}}})",
         "missing field `verified` at line 1 column 80"},
        {R"({"contacts":{"a":["aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",{}]}})",
         "invalid length 2, expected struct ContactInfo with 3 elements at line 1 column 60"},
        {R"({"contacts":{"a":"x"}})", "invalid type: string \"x\", expected struct ContactInfo at line 1 column 20"},
        {R"({"contacts":{"a":{"devices":{"d":["n","e"]}}}})", "invalid length 2, expected a tuple of size 3 at line 1 column 42"},
        {R"({"contacts":{"a":{"devices":{"d":["n","e","c","x"]}}}})", "trailing characters at line 1 column 47"},
        {R"({"contacts":{"a":{"devices":{"d":{"name":"n"}}}}})", "invalid type: map, expected a tuple of size 3 at line 1 column 34"},
        {"\"state\"", "invalid type: string \"state\", expected struct PersistedState at line 1 column 7"},
        {"17", "invalid type: integer `17`, expected struct PersistedState at line 1 column 2"},
        {std::string(kDefaultPretty) + "\n}", "trailing characters at line 14 column 1"},
        {required_with(R"("x":)" + std::string(127, '[') + std::string(127, ']')), "recursion limit exceeded at line 1 column 250"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

// Inside maps, a duplicate key keeps the later value. Duplicate seen ids collapse into one set
// entry. An upper-case UUID reads, but is written back lower-case.
TEST(PersistedState, ValueRules) {
    auto r = parse_persisted_state(
        std::string(R"({"server":"","username":"","session_pickles":{},"contacts":{},)") +
        R"("user_id":"ABCDEF00-1111-2222-3333-44445555AAAA","counters":{"d":18446744073709551615,"e":0,"d":7},)" +
        R"("seen_message_ids":["a","b","a"],"peer_curve_keys":{"d":"1","d":"2"}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->counters.at("d"), 7u);  // the later of two equal keys
    EXPECT_EQ(r->counters.at("e"), 0u);
    // Three ids are listed but only two are distinct.
    EXPECT_EQ(r->seen_message_ids.size(), 2u);
    EXPECT_EQ(r->peer_curve_keys.at("d"), "2");
    EXPECT_NE(write_persisted_state_compact(*r).find("\"user_id\":\"abcdef00-1111-2222-3333-44445555aaaa\""),
              std::string::npos);

    // Replaces the 13-character empty counters entry in the bare required text with one holding
    // the u64 maximum, which must read back exactly.
    auto max = parse_persisted_state(required_with("").replace(required_with("").find("\"counters\":{}"), 13,
                                                               R"("counters":{"d":18446744073709551615})"));
    ASSERT_TRUE(max) << max.error();
    EXPECT_EQ(max->counters.at("d"), 18446744073709551615u);
}

TEST(PersistedState, ReadsBytesAndRejectsNonUtf8) {
    const std::string text = write_persisted_state_compact(default_persisted_state());
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Reading from a byte span behaves like reading the text.
    EXPECT_TRUE(parse_persisted_state(std::span<const std::uint8_t>(bytes)));
    // A lone 0xFF byte inside a string is refused as invalid UTF-8 at column 12.
    EXPECT_EQ(error_of("{\"server\":\"\xFF\"}"), "invalid unicode code point at line 1 column 12");
}

// Builds a random state. Each string has 0–7 pieces, each optional field is set half the time,
// each map gets 0–3 insertions, and there are 0–2 contacts with 0–2 devices each. Counters take
// full 64-bit values.
PersistedState random_state(std::mt19937_64& rng) {
    auto text = [&] {
        // The pieces include characters JSON must escape (quote, backslash, newline, NUL, a
        // control byte), the slash, a space and non-ASCII byte runs. The divisor 11 below must
        // match this array's size.
        static const std::string pieces[] = {"a", "Z", "\"", "\\", "\n", std::string(1, '\0'), "\x01", "\xC5\x82", "\xE2\xB4\xB0", "/", " "};
        std::string s;
        // Counts down from rng() % 8, so a string may be empty.
        for (std::uint64_t i = rng() % 8; i > 0; --i) s += pieces[rng() % 11];
        return s;
    };
    auto id = [&] {
        Uuid u;
        // Every byte is random, so ids need not be valid version-4 UUIDs. The round trip must keep
        // any bytes.
        for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
        return u;
    };
    PersistedState s;
    s.server = text();
    s.username = text();
    if (rng() % 2) s.user_id = id();
    if (rng() % 2) s.device_id = id();
    if (rng() % 2) s.device_token = text();
    if (rng() % 2) s.account_pickle = text();
    // Random keys can repeat and overwrite, so a map may hold fewer entries than its loop count.
    // Equality compares what was kept.
    for (std::uint64_t i = rng() % 4; i > 0; --i) s.session_pickles[text()] = text();
    for (std::uint64_t i = rng() % 4; i > 0; --i) s.counters[text()] = rng();
    for (std::uint64_t i = rng() % 4; i > 0; --i) s.seen_message_ids.insert(text());
    for (std::uint64_t i = rng() % 3; i > 0; --i) {
        ContactInfo c{id(), {}, rng() % 2 == 0};
        for (std::uint64_t j = rng() % 3; j > 0; --j) c.devices[text()] = {text(), text(), text()};
        // A repeated contact name replaces the earlier contact whole.
        s.contacts[text()] = c;
    }
    for (std::uint64_t i = rng() % 4; i > 0; --i) s.peer_curve_keys[text()] = text();
    return s;
}

TEST(PersistedState, WriteThenReadGivesAnEqualState) {
    // A fresh seed each run. SCOPED_TRACE shows it on failure, so the failing states can be
    // rebuilt.
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 200; ++i) {
        const PersistedState s = random_state(rng);
        // Both writers are checked, with a tab indent for the pretty form.
        for (const std::string& text : {write_persisted_state_compact(s), write_persisted_state_pretty(s, "\t")}) {
            auto back = parse_persisted_state(text);
            ASSERT_TRUE(back) << text << ": " << back.error();
            EXPECT_EQ(*back, s) << text;
        }
    }
}

}  // namespace
}  // namespace nimbra
