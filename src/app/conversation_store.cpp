// The conversation store: appending messages, saving the history, the image requests.
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "app/chat_message.hpp"
#include "app/history.hpp"
#include "app/messenger_app.hpp"

namespace nimbra {

namespace {

// The local wall-clock time as "HH:MM".
std::string local_time_label() {
    // A failing conversion falls back to "00:00" instead of stopping.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    if (::localtime_s(&parts, &now) != 0) return "00:00";
#else
    if (::localtime_r(&now, &parts) == nullptr) return "00:00";
#endif
    char label[8];
    // Reducing each value modulo 100 keeps both fields at two digits, so "HH:MM" plus the
    // terminator fits the 8-byte buffer.
    std::snprintf(label, sizeof label, "%02d:%02d", parts.tm_hour % 100, parts.tm_min % 100);
    return label;
}

// An outgoing message keeps its text and, when it has a seal preview, the preview's strings. An
// incoming message keeps its decrypted text, else its pending text, else an empty text.
StoredMsg to_stored_msg(const ChatMessage& message) {
    StoredMsg stored;
    stored.time = message.time;
    stored.attachment = message.attachment;
    if (const auto* own = std::get_if<OutgoingBody>(&message.body)) {
        stored.mine = true;
        stored.text = own->text;
        if (own->preview) {
            stored.tifinagh = own->preview->tifinagh;
            stored.ciphertext = own->preview->ciphertext;
        }
        // Every stage other than Delivered is saved as not delivered and comes back as Sent.
        stored.delivered = own->stage == OutgoingStage::Delivered;
    } else {
        const auto& in = std::get<IncomingBody>(message.body);
        stored.mine = false;
        if (in.text) {
            stored.text = *in.text;
        } else if (in.pending_text) {
            stored.text = *in.pending_text;
        }
        stored.tifinagh = in.tifinagh;
        stored.ciphertext = in.ciphertext;
        stored.sync = in.sync;
    }
    return stored;
}

ChatMessage to_display_msg(StoredMsg stored) {
    // Restored messages get the no-animation level, so they do not replay the reveal stages.
    constexpr auto kRestoredLevel = static_cast<std::uint8_t>(AnimationMode::None);
    ChatMessage message;
    message.time = std::move(stored.time);
    message.attachment = std::move(stored.attachment);
    message.show_ciphertext = false;
    if (stored.mine) {
        // An own record always comes back with a preview; its id and size are not stored.
        message.body = OutgoingBody{
            .text = std::move(stored.text),
            .preview = SealPreview{.ciphertext = std::move(stored.ciphertext),
                                   .tifinagh = std::move(stored.tifinagh),
                                   .message_id = {},
                                   .size = 0},
            .stage_timer = 0.0f,
            .confirmed = true,
            .animation_mode = kRestoredLevel,
            .stage = stored.delivered ? OutgoingStage::Delivered : OutgoingStage::Sent,
        };
    } else {
        // Assigning the stored string always engages `text`, so a restored incoming message shows
        // its text (possibly empty) and never the locked placeholder.
        message.body = IncomingBody{
            .tifinagh = std::move(stored.tifinagh),
            .ciphertext = std::move(stored.ciphertext),
            .text = std::move(stored.text),
            .pending_text = std::nullopt,
            .stage_timer = 0.0f,
            .animation_mode = kRestoredLevel,
            .stage = IncomingStage::Plain,
            .sync = stored.sync,
        };
    }
    return message;
}

}  // namespace

std::vector<StoredMsg> to_stored_msgs(const std::vector<ChatMessage>& messages) {
    std::vector<StoredMsg> stored;
    stored.reserve(messages.size());
    for (const auto& m : messages) stored.push_back(to_stored_msg(m));
    return stored;
}

// message_seq grows by one for each message. Two conversations of 3 and then 2 messages, starting
// from 0, leave the sequence at 3 and then 5.
std::vector<ChatMessage> stored_to_display_msgs(std::vector<StoredMsg> stored, std::uint64_t& message_seq) {
    std::vector<ChatMessage> messages;
    messages.reserve(stored.size());
    for (auto& s : stored) {
        message_seq += 1;
        messages.push_back(to_display_msg(std::move(s)));
    }
    return messages;
}

// The result is a copy of the whole attachment, and only for incoming messages whose "mime" string
// starts with "image/".
std::optional<nlohmann::json> image_attachment_of(const ChatMessage& message) {
    if (!std::holds_alternative<IncomingBody>(message.body)) return std::nullopt;
    if (!message.attachment || !message.attachment->is_object()) return std::nullopt;
    const auto it = message.attachment->find("mime");
    if (it == message.attachment->end() || !it->is_string()) return std::nullopt;
    if (!it->get_ref<const std::string&>().starts_with("image/")) return std::nullopt;
    return *message.attachment;
}

void restore_history(MessengerApp& app, StoredHistory history) {
    for (auto& [name, stored] : history.conversations) {
        std::vector<std::shared_ptr<const StoredMsg>> saved;
        saved.reserve(stored.size());
        // The shared records are copied before `stored` is moved into the conversion below;
        // swapping these steps would copy moved-from records.
        for (const StoredMsg& m : stored) saved.push_back(std::make_shared<const StoredMsg>(m));
        auto messages = stored_to_display_msgs(std::move(stored), app.message_seq);
        // Recency takes the sequence number at the conversation's last restored message, so a
        // conversation restored later ranks above one restored earlier.
        app.recency.insert_or_assign(name, app.message_seq);
        // A conversation that already has the same name is replaced, not merged.
        app.chats.insert_or_assign(name, std::move(messages));
        app.stored_chats.insert_or_assign(name, std::move(saved));
    }
    // The images of the restored messages are fetched when their bubbles are first drawn, not
    // all of them at each sign-in.
    app.unread_counts = std::move(history.unread);
}

void MessengerApp::append_message(std::string_view peer, ChatMessageBody body,
                                  std::optional<nlohmann::json> attachment, MessageSource source) {
    // The sequence number is raised before recency is set, so the newest message always has the
    // largest value.
    message_seq += 1;
    std::string name(peer);
    recency.insert_or_assign(name, message_seq);
    auto& list = chats[name];
    list.push_back(ChatMessage{
        .time = local_time_label(),
        .body = std::move(body),
        .attachment = std::move(attachment),
        .show_ciphertext = false,
    });
    // Demo messages are shown but never stored or saved.
    if (source == MessageSource::Demo) return;
    stored_chats[std::move(name)].push_back(std::make_shared<const StoredMsg>(to_stored_msg(list.back())));
    // While a HistorySaveBatch is open, the save is only marked due.
    if (history_save_hold > 0) {
        history_save_due = true;
    } else {
        save_history();
    }
}

HistorySaveBatch::~HistorySaveBatch() {
    // Only the outermost batch (hold falling to 0) saves, and only when an append marked a save as
    // due.
    if (--app_.history_save_hold > 0 || !app_.history_save_due) return;
    app_.history_save_due = false;
    app_.save_history();
}

HistorySnapshot MessengerApp::history_snapshot() const {
    HistorySnapshot history;
    history.unread.insert(unread_counts.begin(), unread_counts.end());
    for (const auto& [name, messages] : chats) {
        const auto stored = stored_chats.find(name);
        // A conversation counts as saved only if it has at least one stored record.
        const bool holds_saved = stored != stored_chats.end() && !stored->second.empty();
        // The demo conversation holds what the demo made, and what a user of that name sent
        // through the server; only the latter is saved.
        if (name == kDemoChat && !holds_saved) continue;
        // Any other conversation gets an entry, empty when nothing of it is stored.
        auto& saved = history.conversations[name];
        // The snapshot shares the immutable StoredMsg records through their shared pointers
        // instead of copying them.
        if (holds_saved) saved = stored->second;
    }
    return history;
}

void MessengerApp::save_history() const {
    // Without a username there is no file to save to.
    if (form_username.empty()) return;
    history_saver->submit(form_username, history_snapshot());
}

void MessengerApp::request_attachment_once(const nlohmann::json& attachment) {
    if (!attachment.is_object()) return;
    const auto it = attachment.find("blob_id");
    if (it == attachment.end() || !it->is_string()) return;
    const auto& blob_id = it->get_ref<const std::string&>();
    // A blob already cached or already requested is not fetched again.
    if (images.contains(blob_id) || requested_blobs.contains(blob_id)) return;
    // The blob is marked requested even without a worker link, so later calls skip it until the
    // ImageData handling erases the mark.
    requested_blobs.insert(blob_id);
    if (worker_link) worker_link->commands.send(cmd::FetchImage{attachment});
}

}  // namespace nimbra
