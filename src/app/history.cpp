#include "app/history.hpp"


#include "app/local_files.hpp"
#include "json/free_value.hpp"
#include "json/record.hpp"
#include "platform/files.hpp"
#include "platform/sealing.hpp"

namespace nimbra::json {

template <>
struct Record<StoredMsg> {
    static constexpr std::string_view name = "StoredMsg";
    static constexpr auto fields = std::tuple{
        field("mine", &StoredMsg::mine),
        field("text", &StoredMsg::text),
        field("tifinagh", &StoredMsg::tifinagh),
        field("ciphertext", &StoredMsg::ciphertext),
        field("time", &StoredMsg::time),
        field("sync", &StoredMsg::sync),
        field("delivered", &StoredMsg::delivered),
        // May be missing in both forms (the array form has seven or eight elements); never null.
        field("attachment", &StoredMsg::attachment, Missing::Default, Absent::Omit),
    };
};

// A history and a snapshot of one share their fields, and so their written form.
template <typename History>
struct HistoryRecord {
    static constexpr std::string_view name = "StoredHistory";
    static constexpr auto fields = std::tuple{
        field("conversations", &History::conversations),
        field("unread", &History::unread),
    };
};

template <>
struct Record<StoredHistory> : HistoryRecord<StoredHistory> {};

// A shared record is written as the record itself; snapshots are only ever written.
template <typename T>
struct Codec<std::shared_ptr<const T>> {
    static void write(Writer& w, const std::shared_ptr<const T>& v) { Codec<T>::write(w, *v); }
};

template <>
struct Record<HistorySnapshot> : HistoryRecord<HistorySnapshot> {};

}  // namespace nimbra::json

namespace nimbra {

std::string write_stored_history(const StoredHistory& history) {
    return json::to_compact(history);
}

std::string write_stored_history(const HistorySnapshot& history) {
    return json::to_compact(history);
}

tl::expected<StoredHistory, std::string> parse_stored_history(std::span<const std::uint8_t> bytes) {
    return json::from_text<StoredHistory>(bytes);
}

namespace {

tl::expected<void, std::string> write_history_text(std::string_view user_name, std::string text) {
    auto written = replace_user_file(history_file_path(user_name),
                                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The text holds every decrypted message: it does not outlive the sealing.
    secure_wipe(text.data(), text.size());
    return written;
}

}  // namespace

tl::expected<void, std::string> write_history_file(std::string_view user_name, const StoredHistory& history) {
    return write_history_text(user_name, write_stored_history(history));
}

tl::expected<void, std::string> write_history_file(std::string_view user_name, const HistorySnapshot& history) {
    return write_history_text(user_name, write_stored_history(history));
}

tl::expected<StoredHistory, StoredFileError> load_history(std::string_view user_name) {
    auto opened = open_user_file(history_file_path(user_name));
    if (!opened) return tl::unexpected(opened.error());
    if (!opened->sealed) return tl::unexpected(StoredFileError::Absent);
    auto history = parse_stored_history(opened->bytes.span());
    if (!history) return tl::unexpected(StoredFileError::Absent);
    return std::move(*history);
}

}  // namespace nimbra
