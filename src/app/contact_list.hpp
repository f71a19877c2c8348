// The conversation list without drawing: which names the side panel lists and in what order,
// the search filter, the one-line summary of each row (preview, time, unread count) and the
// avatar's colour and letter. The views in src/ui only draw what these return.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/chat_message.hpp"
#include "app/messenger_app.hpp"

namespace nimbra {

// ---- name list, filter, order ---------------------------------------------------------------

// The names the list shows before filtering: in demo mode only the demo conversation;
// otherwise `users_list` in its order (duplicates kept), then every key of `chats` in byte
// order that is not byte-equal to a name already listed.
[[nodiscard]] std::vector<std::string> contact_names(const MessengerApp& app);

// `text` under the full Unicode lower-case mapping (root locale, so "İ" and final sigma follow
// the default rules). Ill-formed UTF-8 is returned unchanged.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Whether the lower-case form of `name` contains `lower_query`; an empty query matches all.
[[nodiscard]] bool name_matches_query(std::string_view name, std::string_view lower_query);

// Keeps, in place and in order, the names that match `lower_query` (already lower-cased).
void filter_by_query(std::vector<std::string>& names, std::string_view lower_query);

// Whether `a` comes before `b`: a larger `recency` value first; a missing entry counts as 0.
[[nodiscard]] bool cmp_contacts_by_recency(const std::string& a, const std::string& b,
                                           const std::unordered_map<std::string, std::uint64_t>& recency);

// Stable sort by cmp_contacts_by_recency, so names with equal values keep their list order.
void sort_contacts_by_recency(std::vector<std::string>& names,
                              const std::unordered_map<std::string, std::uint64_t>& recency);

// contact_names, filtered by the lower-cased `search_text`, sorted by recency: the rows of
// the conversation list in this frame.
[[nodiscard]] std::vector<std::string> visible_contacts(const MessengerApp& app);

// ---- one row ---------------------------------------------------------------------------------

inline constexpr std::string_view kOwnPreviewPrefix = "✓✓ ";
inline constexpr std::string_view kLockedPreview = "🔒 nowa wiadomość";
inline constexpr std::size_t kPreviewMaxChars = 34;

// What a row shows of its conversation, derived every frame.
struct ContactRowSummary {
    std::string preview;  // already prefixed and shortened (preview_text)
    std::string time;     // "HH:MM" of the last message, or empty
    bool own = false;     // the last message is the user's own
    std::uint32_t unread = 0;
};

// The row text: "✓✓ " before a non-empty own preview, then the whole text when it has at most
// 34 Unicode scalar values, else its first 34 followed by "…". The prefix counts.
[[nodiscard]] std::string preview_text(bool own, std::string_view preview);

// The summary of `name`'s row from its last message in `chats` and its `unread_counts` entry.
[[nodiscard]] ContactRowSummary contact_row_summary(const MessengerApp& app, const std::string& name);

// ---- avatar ------------------------------------------------------------------------------------

// Avatar fills as 0xRRGGBB, by palette index.
inline constexpr std::array<std::uint32_t, 8> kAvatarPalette = {
    0xE9B79E, 0x9AD0C5, 0xAEBAE8, 0xE2C591, 0xC5ACD8, 0x9ECC9B, 0xE6A8BE, 0x94C5E2,
};

// 32-bit FNV-1 of the bytes (multiply, then XOR).
[[nodiscard]] std::uint32_t fnv1_32(std::string_view bytes);

// The palette index of a name: its FNV-1 hash AND 7, the name hashed exactly as stored.
[[nodiscard]] std::size_t avatar_palette_index(std::string_view name);

// The avatar letter: the first character after leading Unicode White_Space, under the full
// upper-case mapping (up to three characters); "?" when nothing but white space remains.
[[nodiscard]] std::string avatar_letter(std::string_view name);

}  // namespace nimbra
