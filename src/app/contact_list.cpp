/*
 * Turns the app state into the conversation list's rows. contact_names merges the server's user
 * list with the chat keys, filter_by_query keeps the names whose ICU lower-case form contains the
 * query, and sort_contacts_by_recency orders them by the recency sequence numbers;
 * visible_contacts runs these three in that order. contact_row_summary reads one conversation's
 * last message and unread entry and shortens the text through preview_text. The avatar helpers
 * hash the stored name bytes and upper-case its first non-space character.
 */
#include "app/contact_list.hpp"

#include <algorithm>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace nimbra {
namespace {

// Lets the unique_ptr close the ICU case map on every return path of map_case, early failures
// included.
struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};
using CaseMap = std::unique_ptr<UCaseMap, CaseMapCloser>;

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// `text` through one of ICU's full UTF-8 case mappings in the root locale; nullopt when ICU
// refuses it (ill-formed input or no memory).
std::optional<std::string> map_case(std::string_view text, Utf8CaseFn fn) {
    // Empty input never opens a case map and yields an empty string, not nullopt.
    if (text.empty()) return std::string();
    UErrorCode err = U_ZERO_ERROR;
    // "" is the root locale: no language-specific rules such as the Turkish dotless i.
    CaseMap map(ucasemap_open("", 0, &err));
    if (U_FAILURE(err)) return std::nullopt;
    const auto len = static_cast<int32_t>(text.size());
    err = U_ZERO_ERROR;
    // Preflight: with a null buffer and capacity 0, ICU returns the needed byte length and reports
    // U_BUFFER_OVERFLOW_ERROR, the only failure tolerated here; "abc" upper-cased gives need = 3.
    const int32_t need = fn(map.get(), nullptr, 0, text.data(), len, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
    // The string holds exactly `need` bytes with no room for a terminator; ICU then reports only a
    // not-terminated warning, which U_FAILURE does not count.
    std::string out(static_cast<std::size_t>(need), '\0');
    // ICU functions do nothing when entered with a failure code, so the overflow code from the
    // preflight must be cleared first.
    err = U_ZERO_ERROR;
    fn(map.get(), out.data(), need, text.data(), len, &err);
    if (U_FAILURE(err)) return std::nullopt;
    return out;
}

// The pointer aims into app.chats and is nullptr when no conversation has that name.
const std::vector<ChatMessage>* messages_of(const MessengerApp& app, const std::string& name) {
    const auto it = app.chats.find(name);
    return it == app.chats.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> contact_names(const MessengerApp& app) {
    // Demo mode ignores users_list and chats entirely.
    if (app.network_mode == NetworkMode::Demo) return {std::string(kDemoChat)};
    std::vector<std::string> names = app.users_list;
    // Only the first `users` entries are searched. With users_list ["bob","ann"] and chat keys
    // "ann","cid", the result is ["bob","ann","cid"].
    const std::size_t users = names.size();
    for (const auto& [key, messages] : app.chats) {
        const auto first = names.begin();
        const auto last = first + static_cast<std::ptrdiff_t>(users);
        // Keys are unique and ordered, so only the server's names can repeat one.
        if (std::find(first, last, key) == last) names.push_back(key);
    }
    return names;
}

std::string unicode_lower(std::string_view text) {
    auto lower = map_case(text, ucasemap_utf8ToLower);
    // On an ICU failure the original bytes come back unchanged.
    return lower ? std::move(*lower) : std::string(text);
}

bool name_matches_query(std::string_view name, std::string_view lower_query) {
    if (lower_query.empty()) return true;
    // The name is lower-cased again on each call, and the search is a plain byte search over
    // UTF-8: "Ána" with the query "án" becomes "ána" and matches.
    return unicode_lower(name).find(lower_query) != std::string::npos;
}

void filter_by_query(std::vector<std::string>& names, std::string_view lower_query) {
    if (lower_query.empty()) return;
    // erase_if keeps the survivors in their order.
    std::erase_if(names, [&](const std::string& n) { return !name_matches_query(n, lower_query); });
}

bool cmp_contacts_by_recency(const std::string& a, const std::string& b,
                             const std::unordered_map<std::string, std::uint64_t>& recency) {
    const auto value = [&](const std::string& n) -> std::uint64_t {
        const auto it = recency.find(n);
        return it == recency.end() ? 0 : it->second;
    };
    // A strict > makes equal values compare false both ways, so ties are left to stable_sort.
    return value(a) > value(b);
}

void sort_contacts_by_recency(std::vector<std::string>& names,
                              const std::unordered_map<std::string, std::uint64_t>& recency) {
    if (names.size() < 2) return;
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return cmp_contacts_by_recency(a, b, recency);
    });
}

std::vector<std::string> visible_contacts(const MessengerApp& app) {
    auto names = contact_names(app);
    // The query is lower-cased once per call; each name is lower-cased inside the filter.
    filter_by_query(names, unicode_lower(app.search_text));
    sort_contacts_by_recency(names, app.recency);
    return names;
}

std::string preview_text(bool own, std::string_view preview) {
    std::string full;
    if (own && !preview.empty()) full = kOwnPreviewPrefix;
    // Only the characters that can be shown, and one more to tell a longer text: the last
    // message may be as long as its sender liked, and the row is made in every frame.
    const auto* p = reinterpret_cast<const std::uint8_t*>(preview.data());
    // The length is clamped so the ICU macros can index it with int32_t.
    const auto p_len = static_cast<std::int32_t>(std::min<std::size_t>(preview.size(), INT32_MAX));
    std::int32_t taken = 0;
    // Advances at most kPreviewMaxChars + 1 characters (35), so a 100-character message copies
    // only its first 35. One character beyond the limit is enough for the second pass to see that
    // cutting is needed.
    for (std::size_t chars = 0; taken < p_len && chars <= kPreviewMaxChars; ++chars) U8_FWD_1(p, taken, p_len);
    // `taken` always ends on a character boundary, so no sequence is split.
    full.append(preview.substr(0, static_cast<std::size_t>(taken)));

    const auto* s = reinterpret_cast<const std::uint8_t*>(full.data());
    const auto n = static_cast<std::int32_t>(full.size());
    std::int32_t i = 0;
    std::size_t chars = 0;
    // The count includes the 3-character prefix. An own text of 40 characters makes `full` 38
    // characters; the loop stops at 34, which cuts it to 31 text characters plus "…". An own text
    // of 31 characters fills exactly 34 and is returned whole.
    while (i < n && chars < kPreviewMaxChars) {
        U8_FWD_1(s, i, n);
        ++chars;
    }
    if (i >= n) return full;  // at most 34 characters
    full.resize(static_cast<std::size_t>(i));
    full += "…";
    return full;
}

ContactRowSummary contact_row_summary(const MessengerApp& app, const std::string& name) {
    ContactRowSummary row;
    // The unread count is filled in even when the conversation has no messages.
    if (const auto it = app.unread_counts.find(name); it != app.unread_counts.end()) row.unread = it->second;
    const auto* messages = messages_of(app, name);
    // With no messages, the preview and time stay empty and `own` stays false.
    if (messages == nullptr || messages->empty()) return row;
    const ChatMessage& last = messages->back();
    row.time = last.time;
    std::string_view preview;
    if (const auto* own = std::get_if<OutgoingBody>(&last.body)) {
        row.own = true;
        preview = own->text;
    } else {
        const auto& in = std::get<IncomingBody>(last.body);
        // An incoming message without decrypted text shows the locked placeholder.
        preview = in.text ? std::string_view(*in.text) : kLockedPreview;
    }
    row.preview = preview_text(row.own, preview);
    return row;
}

std::uint32_t fnv1_32(std::string_view bytes) {
    // These are the standard 32-bit FNV offset basis and prime.
    std::uint32_t hash = 0x811C9DC5u;
    for (const char c : bytes) {
        hash *= 0x01000193u;
        hash ^= static_cast<std::uint8_t>(c);
    }
    return hash;
}

// The low three bits pick one of the eight palette entries.
std::size_t avatar_palette_index(std::string_view name) { return fnv1_32(name) & 7u; }

std::string avatar_letter(std::string_view name) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto n = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT leaves `i` after the code point and sets `c` negative for an ill-formed
        // sequence.
        U8_NEXT(s, i, n, c);
        if (c < 0) break;  // an ill-formed byte is no letter
        if (u_isUWhiteSpace(c)) continue;
        const std::string_view first = name.substr(static_cast<std::size_t>(start),
                                                   static_cast<std::size_t>(i - start));
        // Upper-casing can lengthen the result, for example "ß" becomes "SS".
        auto upper = map_case(first, ucasemap_utf8ToUpper);
        return upper ? std::move(*upper) : std::string(first);
    }
    // This covers an empty name, a name of only white space, and ill-formed bytes before any
    // letter.
    return "?";
}

}  // namespace nimbra
