// MessengerApp: the one object the GUI thread owns. It holds everything the window shows and
// keeps between frames (login form, conversations, unread counts, images, settings, timers),
// the GUI's ends of the worker channels, and the two local Olm accounts of the demo mode.
// No GUI toolkit here: the window shell owns one and calls into it every frame.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "app/chat_message.hpp"
#include "app/history.hpp"
#include "app/history_saver.hpp"
#include "app/image_store.hpp"
#include "app/worker_messages.hpp"
#include "crypto/identity.hpp"
#include "crypto/olm_account.hpp"
#include "crypto/uuid.hpp"

namespace nimbra {

inline constexpr std::string_view kDemoChat = "LOOPBACK (demo)";

enum class NetworkMode : std::uint8_t { Network = 0, Demo = 1 };   // "SIEĆ", "DEMO"
enum class CipherMode : std::uint8_t { Standard = 0, Nimbra = 1 };  // "STANDARD", "NIMBRA ⚠"

// Where a message came from: the network (the worker's answers, received messages, and what a
// history restored of them) or the demo mode, whose messages are never saved. To the server the
// demo conversation's name is a user name like any other.
enum class MessageSource : std::uint8_t { Network = 0, Demo = 1 };

// One pending demo delivery.
struct LoopbackDelivery {
    std::vector<std::uint8_t> envelope;
    std::uint64_t message_index = 0;  // position of the sent message in the demo conversation
    float due = 0.0f;                 // clock value of the delivery
    bool delivered = false;
    bool confirm_done = false;
};


// The messages whose stage can still change, so that a frame steps those alone and costs the
// same however long the history grows. A frame looks at each message once, when it first finds
// it past `seen` of its conversation; a message leaves once its step leaves it still (stages
// only move forward).
struct MovingMessages {
    struct Entry {
        std::string chat;
        std::size_t index = 0;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> seen;  // conversation -> messages looked at
};

// The two demo devices, made once at start.
struct DemoIdentities {
    OlmAccount sender;
    Uuid sender_device_id;
    OlmAccount receiver;
    Uuid receiver_device_id;
};

struct MessengerApp {
    // Every other field starts at the initial value its declaration gives.
    explicit MessengerApp(DemoIdentities demo)
        : demo_sender(std::move(demo.sender)),
          demo_receiver(std::move(demo.receiver)),
          demo_sender_device_id(demo.sender_device_id),
          demo_receiver_device_id(demo.receiver_device_id) {}

    OlmAccount demo_sender;
    OlmAccount demo_receiver;
    SessionMap demo_sender_sessions;
    SessionMap demo_receiver_sessions;
    Uuid demo_sender_device_id;
    Uuid demo_receiver_device_id;
    bool demo_session_ready = false;

    std::optional<WorkerLink> worker_link;

    std::string compose_text;
    std::string search_text;
    std::string form_server = "http://127.0.0.1:8080";
    std::string form_username;
    std::string form_password;
    std::string form_invite;
    std::string form_device_name = "WINDOWS-PC";
    std::string status_text = "niepołączony";
    std::vector<std::string> users_list;
    std::vector<LoopbackDelivery> loopback_deliveries;
    std::string last_sent_text;
    std::optional<std::string> open_chat;
    std::unordered_map<std::string, std::uint32_t> unread_counts;
    std::unordered_map<std::string, std::uint64_t> recency;
    ImageStore images;
    std::unordered_set<std::string> requested_blobs;  // asked for and not released since
    std::map<std::string, std::vector<ChatMessage>> chats;
    MovingMessages moving;
    std::uint64_t message_seq = 0;
    float poll_timer = 0.0f;
    float users_timer = 0.0f;
    float clock = 0.0f;
    NetworkMode network_mode = NetworkMode::Network;
    bool logged_in = false;
    bool resume_pending = false;
    AnimationMode animation_mode = AnimationMode::Full;
    CipherMode cipher_mode = CipherMode::Standard;

    // ---- conversation store (conversation_store.cpp) ----------------------------------------
    // Appends one message to `peer`'s conversation stamped with the local time, and saves the
    // history unless the message came from the demo.
    void append_message(std::string_view peer, ChatMessageBody body, std::optional<nlohmann::json> attachment,
                        MessageSource source = MessageSource::Network);
    // Hands the conversations (without the demo's messages) and unread counts to the saver,
    // under form_username; nothing when it is empty. Does not wait for the write.
    void save_history() const;
    // The history as save_history hands it over.
    [[nodiscard]] HistorySnapshot history_snapshot() const;
    // The stored form of every message that did not come from the demo, kept as each is
    // appended or restored (a saved message's stored form never changes), so that a save copies
    // pointers and the texts are written off the GUI thread.
    std::map<std::string, std::vector<std::shared_ptr<const StoredMsg>>> stored_chats;
    // Writes the histories handed over, one at a time, newest first; the exit waits for it.
    std::unique_ptr<HistorySaver> history_saver = std::make_unique<HistorySaver>();
    // Asks the worker once per blob id for an image attachment's bytes; again only once the
    // image store has released them.
    void request_attachment_once(const nlohmann::json& attachment);
    // While above 0, append_message only marks the history as due (HistorySaveBatch below), so
    // that many messages of one frame cost one save instead of one each.
    int history_save_hold = 0;
    bool history_save_due = false;

    // ---- network worker (net_worker.cpp) -----------------------------------------------------
    // The worker link, starting the worker first when there is none.
    WorkerLink& ensure_client();
    // The worker link for a sign-in or registration from the login card: as ensure_client, but
    // when the running worker talks to another server than the card names, that worker is ended
    // in order (it finishes the commands it was given, and their events still arrive) and a new
    // one is started with the card's address. The new one begins once the old has ended, so that
    // the two never hold the state file at once. Each worker keeps its address for its life.
    WorkerLink& worker_for_sign_in();
    // The server address the running worker was started with; none for a link set from outside.
    std::optional<std::string> worker_server;
    // Workers ended for another address whose last events have not all been taken, oldest first.
    std::deque<WorkerLink> retiring_workers;

    // ---- frame update (frame_update.cpp) -----------------------------------------------------
    // One entry per SendText or SendFile queued and not yet answered, oldest first: the text of
    // a SendText, none for a SendFile. The worker answers sends in order, so each Sent takes
    // its bubble text from the front here even when several sends are in flight.
    std::deque<std::optional<std::string>> unanswered_sends;

  private:
    // Starts a worker with the card's address and the current user's state file; it begins once
    // `after` is ready (none: at once).
    void start_worker(std::shared_future<void> after);
};

// Builds the application object with its initial values; `last_user` (from load_last_user)
// fills the user name and makes a resume due on the first frame. The demo identities are made
// in the order sender account, sender device id, receiver account, receiver device id. Fails
// only when the system's random source fails (the CoreError).
[[nodiscard]] tl::expected<MessengerApp, CoreError> make_messenger_app(std::optional<std::string> last_user);

// ---- conversation store (conversation_store.cpp) ----------------------------------------------
// Scope in which the history saves of append_message are gathered into one, made when the
// outermost batch ends (and only when a message was appended outside the demo conversation);
// the file then holds everything appended in the scope, in order. The save takes the user name
// in force at its end, so end a batch before anything changes form_username (a LoggedIn).
class HistorySaveBatch {
  public:
    explicit HistorySaveBatch(MessengerApp& app) : app_(app) { ++app_.history_save_hold; }
    ~HistorySaveBatch();
    HistorySaveBatch(const HistorySaveBatch&) = delete;
    HistorySaveBatch& operator=(const HistorySaveBatch&) = delete;

  private:
    MessengerApp& app_;
};

// The stored form of each message, same length and order; the messages are left unchanged.
[[nodiscard]] std::vector<StoredMsg> to_stored_msgs(const std::vector<ChatMessage>& messages);
// The messages of stored records, same order, in their end stages at the level "brak"; raises
// `message_seq` by one per record.
[[nodiscard]] std::vector<ChatMessage> stored_to_display_msgs(std::vector<StoredMsg> stored,
                                                              std::uint64_t& message_seq);
// Applies a history read at sign-in: each stored conversation replaces the one of its name
// (others, such as the demo one, stay) and the unread counts are replaced whole; the images are
// fetched when their bubbles are drawn.
void restore_history(MessengerApp& app, StoredHistory history);
// A copy of the message's attachment when the message is incoming and the attachment is an
// object whose "mime" text begins with "image/"; otherwise none.
[[nodiscard]] std::optional<nlohmann::json> image_attachment_of(const ChatMessage& message);

}  // namespace nimbra
