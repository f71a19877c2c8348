/*
 * Tests the contact-list helpers: which names the list shows, how a typed query filters them, how
 * recency orders them, what a row shows as preview, time and unread count, and which avatar letter
 * and colour a name gets. Each test builds a new application object through fresh_app and sets
 * only the fields the helper under test reads. Most tests are tables of cases, and each case's
 * label is streamed into the failure message. visible_contacts is checked as the combination of
 * name list, recency order and query filter.
 */
#include "app/contact_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

using Names = std::vector<std::string>;

// Aborts instead of asserting, because a helper that returns a value cannot use ASSERT, and every
// test below needs a working application object.
MessengerApp fresh_app() {
    // With no last user, the form stays empty and no resume is pending, as the store tests check.
    auto app = make_messenger_app(std::nullopt);
    if (!app) std::abort();
    return std::move(*app);
}

// The default time gives row summaries a known stamp to compare against when a case does not care
// about it.
ChatMessage own_message(std::string text, std::string time = "10:00") {
    OutgoingBody body;
    body.text = std::move(text);
    return ChatMessage{.time = std::move(time), .body = body, .attachment = std::nullopt};
}

// The text is optional because an incoming message whose text is not yet shown has none, and its
// row then shows a locked placeholder (see the "animating" case).
ChatMessage incoming_message(std::optional<std::string> text, std::string time = "11:00") {
    IncomingBody body;
    body.text = std::move(text);
    return ChatMessage{.time = std::move(time), .body = body, .attachment = std::nullopt};
}

// ---- name list -----------------------------------------------------------------------------

TEST(ContactNames, UsersInServerOrderThenRemainingKeysInByteOrder) {
    struct Case {
        const char* what;
        Names users;
        Names chat_keys;
        Names expected;
    };
    // Users keep the server's order, and each chat key that is not already a user is appended in
    // byte order, so "Alice" ('A' is 0x41) comes before "ala" ('a' is 0x61). A user listed twice
    // stays twice, and "Bob" and "bob" are different names.
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"users only, server order kept", {"zoe", "adam"}, {}, {"zoe", "adam"}},
        {"keys only, byte order", {}, {"bob", "Alice", "ala"}, {"Alice", "ala", "bob"}},
        {"key equal to a user listed once", {"zoe", "bob"}, {"bob", "carl"}, {"zoe", "bob", "carl"}},
        {"user listed twice stays twice", {"bob", "bob"}, {"bob"}, {"bob", "bob"}},
        {"equality is byte for byte", {"Bob"}, {"bob"}, {"Bob", "bob"}},
    };
    for (const auto& c : cases) {
        auto app = fresh_app();
        app.users_list = c.users;
        // operator[] creates an empty conversation under the key; a key with no messages still
        // counts.
        for (const auto& k : c.chat_keys) app.chats[k];
        EXPECT_EQ(contact_names(app), c.expected) << c.what;
    }
}

TEST(ContactNames, DemoShowsOnlyTheLoopbackConversationEvenWhenSignedIn) {
    auto app = fresh_app();
    app.users_list = {"alice", "bob"};
    app.chats["carol"].push_back(own_message("hi"));
    app.logged_in = true;
    // In demo mode the list is the loopback name alone, whatever the users, chats and sign-in
    // state are. Setting the mode back to network restores the normal list, with the key "carol"
    // after the users.
    app.network_mode = NetworkMode::Demo;
    EXPECT_EQ(contact_names(app), Names{"LOOPBACK (demo)"});
    app.network_mode = NetworkMode::Network;
    EXPECT_EQ(contact_names(app), (Names{"alice", "bob", "carol"}));
}

// ---- filter --------------------------------------------------------------------------------

TEST(UnicodeLower, FullMapping) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Lowering uses full Unicode case mapping rather than per-byte ASCII, so one character can
    // grow into two and the output can have more bytes than the input. Surrounding blanks are
    // kept.
    const Case cases[] = {
        {"ABC", "abc"},
        {"ŁÓDŹ", "łódź"},
        {"İ", "i̇"},       // one character becomes two: i and a combining dot above
        {"ΟΔΟΣ", "οδος"},  // final sigma
        {"", ""},
        {" A ", " a "},  // no trimming
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(FilterByQuery, KeepsMatchingNamesInOrder) {
    const Names names = {"Alice Smith", "bob", "ALBERT", "Łukasz", "carl"};
    struct Case {
        const char* query;  // as typed in the search box
        Names expected;
    };
    // The names are lowered for the comparison, which is why "ALBERT" matches "al". An empty query
    // keeps every name. Blanks in the query count as ordinary characters.
    const Case cases[] = {
        {"", names},
        {"al", {"Alice Smith", "ALBERT"}},
        {"AL", {"Alice Smith", "ALBERT"}},  // upper-case query keeps the same names
        {" ", {"Alice Smith"}},             // one blank: only names containing a blank
        {"ŁU", {"Łukasz"}},
        {"xyz", {}},
        {"al ", {}},  // not trimmed
    };
    for (const auto& c : cases) {
        Names got = names;
        // The caller lowers the query before passing it, and the vector is filtered in place with
        // the surviving names in their original order.
        filter_by_query(got, unicode_lower(c.query));
        EXPECT_EQ(got, c.expected) << '"' << c.query << '"';
    }
}

// ---- order ---------------------------------------------------------------------------------

TEST(SortContactsByRecency, NewestFirstAndTiesKeepListOrder) {
    struct Case {
        const char* what;
        Names names;
        std::unordered_map<std::string, std::uint64_t> recency;
        Names expected;
    };
    // This is a stable sort on descending recency, and a name absent from the map counts as 0. In
    // the "equal values" case only "x" has a value (5), so it moves to the front and z, y, w keep
    // their order behind it.
    const Case cases[] = {
        {"larger value first", {"a", "b", "c"}, {{"a", 1}, {"b", 3}, {"c", 2}}, {"b", "c", "a"}},
        {"missing entry counts as 0", {"a", "b"}, {{"b", 1}}, {"b", "a"}},
        {"equal values keep order", {"z", "y", "x", "w"}, {{"x", 5}}, {"x", "z", "y", "w"}},
        {"duplicates stay together in order", {"bob", "al", "bob"}, {{"bob", 2}}, {"bob", "bob", "al"}},
        {"single name", {"a"}, {{"a", 9}}, {"a"}},
    };
    for (const auto& c : cases) {
        Names got = c.names;
        sort_contacts_by_recency(got, c.recency);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(VisibleContacts, NewMessageMovesItsConversationToTheTop) {
    auto app = fresh_app();
    app.users_list = {"ala", "bob", "cyryl"};
    app.recency = {{"ala", 2}, {"bob", 1}};
    EXPECT_EQ(visible_contacts(app), (Names{"ala", "bob", "cyryl"}));
    app.recency["cyryl"] = 3;
    EXPECT_EQ(visible_contacts(app), (Names{"cyryl", "ala", "bob"}));
    // search_text is stored as typed; visible_contacts lowers it itself, so "B" finds "bob" and
    // drops "ala" and "cyryl".
    app.search_text = "B";
    EXPECT_EQ(visible_contacts(app), Names{"bob"});
}

// ---- preview -------------------------------------------------------------------------------

TEST(PreviewText, PrefixAndShortening) {
    // These lengths sit around the 34-character limit for a preview.
    const std::string s33(33, 'x');
    const std::string s34(34, 'x');
    const std::string s35(35, 'x');
    struct Case {
        const char* what;
        bool own;
        std::string preview;
        std::string expected;
    };
    // An own, non-empty preview gets a three-character "✓✓ " prefix, and the prefix counts toward
    // the 34. For example, 32 x plus the prefix is 35 characters, so it is cut to the prefix, 31 x
    // and "…". Counting is by characters: 10 x plus 24 Polish letters is exactly 34 characters and
    // is shown whole, and "ż" plus 34 x keeps "ż" intact.
    const Case cases[] = {
        {"own short text", true, "hej", "✓✓ hej"},
        {"own empty text has no prefix", true, "", ""},
        {"incoming has no prefix", false, "hej", "hej"},
        {"exactly 34 shown whole", false, s34, s34},
        {"35 cut to 34 and an ellipsis", false, s35, s34 + "…"},
        {"prefix counts towards 34", true, std::string(31, 'x'), "✓✓ " + std::string(31, 'x')},
        {"prefix counts, one over", true, std::string(32, 'x'), "✓✓ " + std::string(31, 'x') + "…"},
        {"characters, not bytes", false, std::string(10, 'x') + "ąęółżźćńśĄęółżźćńśĄęółżź",
         std::string(10, 'x') + "ąęółżźćńśĄęółżźćńśĄęółżź"},
        {"multibyte cut on a character boundary", false, "ż" + s34, "ż" + s33 + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_text(c.own, c.preview), c.expected) << c.what;
}

TEST(ContactRowSummary, FromTheLastMessageAndUnreadCount) {
    auto app = fresh_app();
    // Only the last message of a conversation matters here, so the earlier incoming message in
    // "own" is ignored.
    app.chats["own"] = {incoming_message("stare"), own_message("cześć", "12:34")};
    app.chats["own-empty"] = {own_message("")};
    app.chats["shown"] = {incoming_message("witaj", "08:15")};
    app.chats["animating"] = {incoming_message(std::nullopt)};
    app.chats["empty"];
    app.unread_counts["shown"] = 3;

    struct Case {
        const char* name;
        std::string preview, time;
        bool own;
        std::uint32_t unread;
    };
    // An unread count comes from unread_counts and is 0 when absent. An empty conversation and an
    // unknown name both give an all-empty row.
    const Case cases[] = {
        {"own", "✓✓ cześć", "12:34", true, 0},
        {"own-empty", "", "10:00", true, 0},
        {"shown", "witaj", "08:15", false, 3},
        {"animating", "🔒 nowa wiadomość", "11:00", false, 0},
        {"empty", "", "", false, 0},
        {"unknown", "", "", false, 0},
    };
    for (const auto& c : cases) {
        const auto row = contact_row_summary(app, c.name);
        EXPECT_EQ(row.preview, c.preview) << c.name;
        EXPECT_EQ(row.time, c.time) << c.name;
        EXPECT_EQ(row.own, c.own) << c.name;
        EXPECT_EQ(row.unread, c.unread) << c.name;
    }
}

// ---- avatar --------------------------------------------------------------------------------

TEST(Avatar, ColourAndLetter) {
    struct Case {
        const char* name;
        // SIZE_MAX serves only as a marker meaning "skip the colour check".
        std::size_t index;  // SIZE_MAX: only the letter is checked
        const char* letter;
    };
    // The letter is the first non-blank character upper-cased with full mapping, so "ß" becomes
    // "SS" and "ŉ" becomes two characters. Leading Unicode white space is skipped, and an empty or
    // all-blank name gives "?".
    const Case cases[] = {
        {"a", 6, "A"},
        {"", 5, "?"},
        {"   ", SIZE_MAX, "?"},
        {"\t\u00A0\u3000", SIZE_MAX, "?"},  // Unicode white space, not only ASCII
        {"ßabc", SIZE_MAX, "SS"},
        {"  zenon ", SIZE_MAX, "Z"},
        {"ŁUKASZ", SIZE_MAX, "Ł"},
        {"ŉ", SIZE_MAX, "ʼN"},  // one character, two upper-case ones
        {"LOOPBACK (demo)", SIZE_MAX, "L"},
    };
    for (const auto& c : cases) {
        if (c.index != SIZE_MAX) {
            EXPECT_EQ(avatar_palette_index(c.name), c.index) << c.name;
        }
        EXPECT_EQ(avatar_letter(c.name), c.letter) << c.name;
    }
    // avatar_palette_index keeps the low three bits of fnv1_32 of the name. Here 0x050C5D7E & 7 is
    // 6, matching the "a" case, and 0x811C9DC5 & 7 is 5, matching the empty-name case.
    EXPECT_EQ(fnv1_32("a"), 0x050C5D7Eu);
    EXPECT_EQ(fnv1_32(""), 0x811C9DC5u);
    EXPECT_EQ(kAvatarPalette[avatar_palette_index("a")], 0xE6A8BEu);
    // Blanks are hashed too: the colour of " a" is that of its own bytes.
    EXPECT_EQ(avatar_palette_index(" a"), fnv1_32(" a") & 7u);
    EXPECT_NE(fnv1_32(" a"), fnv1_32("a"));
}

}  // namespace
}  // namespace nimbra
