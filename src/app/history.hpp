// The conversation history as it is kept across restarts: StoredHistory and StoredMsg, their
// written form (compact JSON), the reading rules, and the sealed history file.
//
// Written form: {"conversations":{peer:[msg,...],...},"unread":{peer:count,...}} with no white
// space; peers of "conversations" in byte order; each message's keys in the order "mine",
// "text", "tifinagh", "ciphertext", "time", "sync", "delivered", "attachment", the last left out
// when there is no attachment; non-ASCII characters as their UTF-8 bytes.
//
// Reading (parse_stored_history) accepts either record as an object (undeclared keys skipped, a
// repeated key or a missing required one rejected) or as an array of its fields in order (a
// StoredHistory of exactly two, a StoredMsg of seven or eight); a repeated peer name keeps the
// later entry; unread counts are integers from 0 to 4294967295; only JSON white space may
// surround the value; nesting deeper than 127 levels is rejected. Any rejection rejects it all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "app/local_files.hpp"

namespace nimbra {

struct StoredMsg {
    bool mine = false;       // sent by this user
    std::string text;        // the plaintext as the conversation shows it
    std::string tifinagh;    // Tifinagh text of the envelope preview
    std::string ciphertext;  // preview bytes as upper-case hex pairs joined by blanks
    std::string time;        // the time label, "HH:MM"
    bool sync = false;       // a copy of a message sent from another of the user's devices
    bool delivered = false;  // an own message that reached the delivered stage
    // The attachment description exactly as the application holds it. None means no attachment
    // (the key is then left out); hold none rather than a JSON null.
    std::optional<nlohmann::json> attachment;

    friend bool operator==(const StoredMsg&, const StoredMsg&) = default;
};

struct StoredHistory {
    // Peer name -> messages, oldest first; std::map keeps the names in byte order.
    std::map<std::string, std::vector<StoredMsg>> conversations;
    // Peer name -> unread count; its order in the text is unspecified.
    std::unordered_map<std::string, std::uint32_t> unread;

    friend bool operator==(const StoredHistory&, const StoredHistory&) = default;
};

// The history as a save takes it: each record shared with the application's own copy of it, so
// that handing a history over copies pointers, never texts. Written in the same form as a
// StoredHistory with the same records.
struct HistorySnapshot {
    std::map<std::string, std::vector<std::shared_ptr<const StoredMsg>>> conversations;
    std::unordered_map<std::string, std::uint32_t> unread;
};

// The written form above.
[[nodiscard]] std::string write_stored_history(const StoredHistory& history);
[[nodiscard]] std::string write_stored_history(const HistorySnapshot& history);

// Reads unsealed history bytes by the rules above; the error is the reader's text (shown
// nowhere, kept for tests and logs of developers).
[[nodiscard]] tl::expected<StoredHistory, std::string> parse_stored_history(
    std::span<const std::uint8_t> bytes);

// Writes the history in its written form, sealed for the current user, to
// history_file_path(user_name), replacing the file durably (replace_user_file): nothing is
// written when sealing or writing fails or the file there is kept (a sealed one that does not
// open). The error is the text for the status line.
tl::expected<void, std::string> write_history_file(std::string_view user_name, const StoredHistory& history);
tl::expected<void, std::string> write_history_file(std::string_view user_name, const HistorySnapshot& history);

// Reads, unseals and parses the user's history file. Absent when the file is missing, not
// sealed (there is no plain-text fallback) or breaks a reading rule; NoKey or DoesNotOpen when
// it is sealed and does not open now: it is then kept, never written over in this process.
[[nodiscard]] tl::expected<StoredHistory, StoredFileError> load_history(std::string_view user_name);

}  // namespace nimbra
