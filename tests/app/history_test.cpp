/*
 * Tests the JSON text form of a stored history. write_stored_history emits one exact compact form:
 * fixed key order, peers and attachment keys in byte order, and undeclared keys dropped.
 * parse_stored_history accepts that form, an array form and some harmless variations. It rejects
 * wrong types, missing or repeated keys, unread counts outside 32-bit unsigned range, trailing
 * data and nesting beyond 127 levels. The text helpers build one message and a one-peer history,
 * so each case changes a single piece.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history.hpp"
#include "platform/support/bytes.hpp"

namespace nimbra {
namespace {

// parse_stored_history reads bytes, so the text is handed over as bytes.
tl::expected<StoredHistory, std::string> parse(std::string_view text) {
    return parse_stored_history(nimbra::testing::as_bytes(text));
}

// delivered follows mine and sync is its opposite, so an own message and a received one write
// different booleans.
StoredMsg msg(std::string text, bool mine = true) {
    StoredMsg m;
    m.mine = mine;
    m.text = std::move(text);
    m.tifinagh = "ⵣⴰ";
    m.ciphertext = "0A FF";
    m.time = "09:05";
    m.delivered = mine;
    m.sync = !mine;
    return m;
}

// A message object whose fields are all given, with `extra` placed before the closing brace.
std::string msg_object(std::string_view extra = "") {
    // The seven declared keys appear in the writer's order; `extra` follows delivered directly, so
    // it must begin with its own comma.
    return std::string(
               R"({"mine":true,"text":"hi","tifinagh":"ⵣ","ciphertext":"0A","time":"10:00","sync":false,"delivered":true)") +
           std::string(extra) + "}";
}

// Wraps the given message text in a single peer's conversation list, with unread defaulting to an
// empty object.
std::string history_with(std::string_view message, std::string_view unread = "{}") {
    return std::string(R"({"conversations":{"bob":[)") + std::string(message) + R"(]},"unread":)" +
           std::string(unread) + "}";
}

TEST(WriteStoredHistory, EmptyHistoryIsTwoEmptyObjects) {
    // An empty history still writes both keys, each as an empty object.
    EXPECT_EQ(write_stored_history(StoredHistory{}), R"({"conversations":{},"unread":{}})");
}

TEST(WriteStoredHistory, ExactCompactFormWithAttachmentKeysInByteOrder) {
    StoredHistory h;
    StoredMsg plain = msg("cześć \"ty\"\\\n\x01", true);
    StoredMsg with_file = msg("📎 a.png", false);
    with_file.attachment =
        nlohmann::json::parse(R"({"size":5,"name":"a.png","mime":"image/png","blob_id":"b1"})");
    h.conversations["bob"] = {plain, with_file};
    h.unread["bob"] = 4294967295u;
    EXPECT_EQ(
        write_stored_history(h),
        R"({"conversations":{"bob":[)"
        R"({"mine":true,"text":"cześć \"ty\"\\\n\u0001","tifinagh":"ⵣⴰ","ciphertext":"0A FF","time":"09:05","sync":false,"delivered":true},)"
        R"({"mine":false,"text":"📎 a.png","tifinagh":"ⵣⴰ","ciphertext":"0A FF","time":"09:05","sync":true,"delivered":false,)"
        R"("attachment":{"blob_id":"b1","mime":"image/png","name":"a.png","size":5}}]},)"
        R"("unread":{"bob":4294967295}})");
}

// Byte order puts "Zed" (0x5A) before "ab" (0x61) before "zeta" (0x7A), and these before the names
// starting with multi-byte UTF-8: "Ąb" (0xC4) before "łukasz" (0xC5).
TEST(WriteStoredHistory, PeersInByteOrderAndNotEscaped) {
    StoredHistory h;
    for (const char* peer : {"zeta", "Ąb", "ab", "Zed", "łukasz"}) h.conversations[peer] = {};
    EXPECT_EQ(write_stored_history(h),
              R"({"conversations":{"Zed":[],"ab":[],"zeta":[],"Ąb":[],"łukasz":[]},"unread":{}})");
}

// Five peers of 20 messages each; every fifth message carries a nested attachment with a null
// inside, and each text has a tab and quotes to escape.
TEST(WriteStoredHistory, RoundTripsThroughTheReader) {
    StoredHistory h;
    for (int peer = 0; peer < 5; ++peer) {
        auto& list = h.conversations["peer " + std::to_string(peer) + " ż"];
        for (int i = 0; i < 20; ++i) {
            StoredMsg m = msg("message " + std::to_string(i) + "\t\"x\"", i % 2 == 0);
            if (i % 5 == 0)
                m.attachment =
                    nlohmann::json{{"name", "f"}, {"size", i}, {"nested", {1, nullptr, "x"}}};
            list.push_back(m);
        }
        h.unread["peer " + std::to_string(peer) + " ż"] = static_cast<std::uint32_t>(peer * 1000);
    }
    const std::string text = write_stored_history(h);
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == h);  // "unread" is a hash map: its text order may differ between writes
}

// Unknown keys at the top level and inside a message parse without error but are not kept. A
// message with no attachment writes no attachment key at all.
TEST(WriteStoredHistory, UndeclaredKeysAreGoneAfterTheNextWrite) {
    auto h = parse(R"({"version":2,"conversations":{"bob":[)" + msg_object(R"(,"color":"red")") +
                   R"(]},"unread":{},"extra":[1,{"deep":true}]})");
    ASSERT_TRUE(h) << h.error();
    const std::string text = write_stored_history(*h);
    EXPECT_EQ(text.find("version"), std::string::npos);
    EXPECT_EQ(text.find("color"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("attachment"), std::string::npos);
}

// Each case is checked for the peer's message count, whether its last message has an attachment,
// and its unread count, taken as 0 when the entry is absent.
TEST(ParseStoredHistory, AcceptedForms) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t messages;  // in "bob"
        bool has_attachment;   // of bob's last message
        std::uint32_t unread_bob;
    };
    // Array form of a message: mine, text, tifinagh, ciphertext, time, sync, delivered, the same
    // order in which the writer emits the keys.
    const std::string seven = R"([false,"t","ⵣ","0A","10:00",true,false])";
    // An attachment of null counts as absent, but any other value, even a number, counts as
    // present. A repeated peer or unread key keeps the later value without error, unlike repeated
    // keys inside a message or at the top level, which are rejected below.
    const Case cases[] = {
        {"object form", history_with(msg_object(), R"({"bob":3})"), 1, false, 3},
        {"two-element array form", "[{\"bob\":[" + msg_object() + "]},{\"bob\":3}]", 1, false, 3},
        {"keys in any order",
         R"({"unread":{"bob":3},"conversations":{"bob":[{"time":"1","delivered":false,"sync":false,"ciphertext":"","tifinagh":"","text":"","mine":false}]}})",
         1, false, 3},
        {"attachment null", history_with(msg_object(R"(,"attachment":null)")), 1, false, 0},
        {"attachment object", history_with(msg_object(R"(,"attachment":{"name":"a"})")), 1, true,
         0},
        {"attachment of any kind", history_with(msg_object(R"(,"attachment":5)")), 1, true, 0},
        {"seven-element message", history_with(seven), 1, false, 0},
        {"eight-element message, null",
         history_with(R"([false,"t","ⵣ","0A","10:00",true,false,null])"), 1, false, 0},
        {"eight-element message, object",
         history_with(R"([false,"t","ⵣ","0A","10:00",true,false,{"a":1}])"), 1, true, 0},
        {"undeclared keys skipped", history_with(msg_object(R"(,"x":[{"y":[1,2]}])")), 1, false, 0},
        {"largest unread count", history_with(msg_object(), R"({"bob":4294967295})"), 1, false,
         4294967295u},
        {"repeated peer keeps the later list",
         R"({"conversations":{"bob":[)" + msg_object() + "," + msg_object() + R"(],"bob":[)" +
             seven + R"(]},"unread":{}})",
         1, false, 0},
        {"repeated unread keeps the later count",
         history_with(msg_object(), R"({"bob":1,"bob":7})"), 1, false, 7},
        {"white space around", " \t\r\n" + history_with(msg_object()) + " \n\t\r ", 1, false, 0},
    };
    for (const auto& c : cases) {
        auto h = parse(c.text);
        ASSERT_TRUE(h) << c.name << ": " << h.error();
        ASSERT_EQ(h->conversations.count("bob"), 1u) << c.name;
        const auto& bob = h->conversations.at("bob");
        ASSERT_EQ(bob.size(), c.messages) << c.name;
        EXPECT_EQ(bob.back().attachment.has_value(), c.has_attachment) << c.name;
        const auto it = h->unread.find("bob");
        EXPECT_EQ(it == h->unread.end() ? 0u : it->second, c.unread_bob) << c.name;
    }
}

// The array form of a whole history is [conversations, unread]; an eighth element of a message
// array is its attachment.
TEST(ParseStoredHistory, ArrayFormsLoadLikeObjectForms) {
    auto from_object =
        parse(history_with(msg_object(R"(,"attachment":{"k":[1]})"), R"({"bob":2})"));
    auto from_array =
        parse(R"([{"bob":[[true,"hi","ⵣ","0A","10:00",false,true,{"k":[1]}]]},{"bob":2}])");
    ASSERT_TRUE(from_object && from_array);
    EXPECT_EQ(*from_object, *from_array);
}

// Arrays must have exactly seven or eight message elements and exactly two history elements. Keys
// match case-sensitively, and unread accepts only a plain non-negative integer up to 4294967295.
// Only JSON white space may follow the value; form feed and NUL count as trailing bytes.
TEST(ParseStoredHistory, RejectedForms) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"nine-element message", history_with(R"([false,"t","ⵣ","0A","10:00",true,false,null,1])")},
        {"six-element message", history_with(R"([false,"t","ⵣ","0A","10:00",true])")},
        {"one-element history", R"([{}])"},
        {"three-element history", R"([{},{},{}])"},
        {"missing unread", R"({"conversations":{}})"},
        {"missing conversations", R"({"unread":{}})"},
        {"repeated conversations", R"({"conversations":{},"conversations":{},"unread":{}})"},
        {"repeated key in a message", history_with(msg_object(R"(,"mine":true)"))},
        {"repeated attachment",
         history_with(msg_object(R"(,"attachment":null,"attachment":null)"))},
        {"key case differs",
         history_with(
             R"({"Mine":true,"text":"","tifinagh":"","ciphertext":"","time":"","sync":false,"delivered":false})")},
        {"missing delivered",
         history_with(
             R"({"mine":true,"text":"","tifinagh":"","ciphertext":"","time":"","sync":false})")},
        {"unread too large", history_with(msg_object(), R"({"bob":4294967296})")},
        {"unread negative", history_with(msg_object(), R"({"bob":-1})")},
        {"unread with fraction", history_with(msg_object(), R"({"bob":1.0})")},
        {"unread with exponent", history_with(msg_object(), R"({"bob":1e0})")},
        {"unread as text", history_with(msg_object(), R"({"bob":"1"})")},
        {"unread null", history_with(msg_object(), R"({"bob":null})")},
        {"unread an array", history_with(msg_object(), R"([])")},
        {"conversations an array", R"({"conversations":[],"unread":{}})"},
        {"messages not an array", R"({"conversations":{"bob":{}},"unread":{}})"},
        {"mine a number", history_with(R"([1,"t","ⵣ","0A","10:00",true,false])")},
        {"text a number", history_with(R"([true,5,"ⵣ","0A","10:00",true,false])")},
        {"sync a text", history_with(R"([true,"t","ⵣ","0A","10:00","false",false])")},
        {"trailing byte", history_with(msg_object()) + "x"},
        {"trailing value", history_with(msg_object()) + "{}"},
        {"trailing NUL", history_with(msg_object()) + std::string(1, '\0')},
        {"form feed is not JSON white space", history_with(msg_object()) + "\f"},
        {"empty", ""},
        {"white space only", " \n"},
        {"cut short", history_with(msg_object()).substr(0, 40)},
    };
    for (const auto& c : cases) {
        auto h = parse(c.text);
        EXPECT_FALSE(h) << c.name;
    }
}

TEST(ParseStoredHistory, NestingDeeperThan127LevelsIsRejected) {
    // Four levels before the attachment: the history, "conversations", the list, the message.
    auto with_depth = [](int total) {
        // With a total of 127 levels the attachment holds 123 nested arrays; one more level makes
        // 128, which must fail.
        const int inner = total - 4;
        return history_with(
            msg_object(",\"attachment\":" + std::string(inner, '[') + std::string(inner, ']')));
    };
    EXPECT_TRUE(parse(with_depth(127)));
    EXPECT_FALSE(parse(with_depth(128)));
}

}  // namespace
}  // namespace nimbra
