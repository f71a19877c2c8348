// The network worker thread and the GUI's two calls into it (ensure_client, send_command).
//
// Sections: the GUI side, helpers of the commands, the worker, the thread body.
#include "app/net_worker.hpp"

#include <exception>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/local_files.hpp"
#include "app/messenger_app.hpp"
#include "crypto/secret_bytes.hpp"
#include "platform/downloads.hpp"
#include "platform/file_lock.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/user_secrets.hpp"

namespace nimbra {

// ---- the GUI side ----------------------------------------------------------------------------

void MessengerApp::start_worker(std::shared_future<void> after) {
    std::string path = path_to_utf8(state_file_path(form_username));
    const auto profile_number = static_cast<std::uint8_t>(static_cast<std::uint8_t>(cipher_mode) + 1);
    worker_link = spawn_net_worker(form_server, profile_number, std::move(path), std::move(after));
    worker_server = form_server;
}

WorkerLink& MessengerApp::ensure_client() {
    if (!worker_link) start_worker({});
    return *worker_link;
}

WorkerLink& MessengerApp::worker_for_sign_in() {
    if (worker_link && worker_server && *worker_server != form_server) {
        std::shared_future<void> old_ended = worker_link->ended;
        // Without its command channel the old worker ends after the commands it already has.
        worker_link->commands = Sender<WorkerCommand>{};
        retiring_workers.push_back(std::move(*worker_link));
        worker_link.reset();
        start_worker(std::move(old_ended));
    }
    return ensure_client();
}

WorkerLink spawn_net_worker(std::string server_address, std::uint8_t profile_number,
                            std::string state_file_path, std::shared_future<void> after) {
    auto [command_tx, command_rx] = make_channel<WorkerCommand>();
    auto [event_tx, event_rx] = make_channel<WorkerEvent>();
    std::promise<void> ended;
    std::shared_future<void> ended_future = ended.get_future().share();
    try {
        std::thread(
            [](std::string server, std::uint8_t profile, std::string path, Receiver<WorkerCommand> commands,
               Sender<WorkerEvent> events, std::promise<void> done, std::shared_future<void> start) {
                if (start.valid()) start.wait();
                net_worker_loop(std::move(server), profile, std::move(path), std::move(commands),
                                std::move(events));
                // Ready only once the thread's own thread-local objects are gone too.
                done.set_value_at_thread_exit();
            },
            std::move(server_address), profile_number, std::move(state_file_path), std::move(command_rx),
            std::move(event_tx), std::move(ended), std::move(after))
            .detach();
    } catch (const std::system_error&) {
        // The worker's ends died with the thread that never started: both channels are closed,
        // so every command is released and the window simply stays offline. The promise went
        // with them, which leaves `ended` ready.
    }
    return WorkerLink{std::move(command_tx), std::move(event_rx), std::move(ended_future)};
}

void send_command(const WorkerLink& link, WorkerCommand command) {
    (void)link.commands.send(std::move(command));
}

bool stop_net_worker(WorkerLink& link, std::chrono::milliseconds bound) {
    link.commands = Sender<WorkerCommand>{};
    return !link.ended.valid() || link.ended.wait_for(bound) == std::future_status::ready;
}

// ---- helpers of the commands -----------------------------------------------------------------

namespace {

constexpr std::string_view fallback_file_name = "plik";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Profile number 2 and 3 are the in-house cipher's two key sizes; anything else is the standard one.
std::uint8_t profile_index_of(std::uint8_t profile_number) {
    if (profile_number == 2) return 1;
    if (profile_number == 3) return 2;
    return 0;
}

std::string device_id_text(const PersistedState& state) {
    return state.device_id ? state.device_id->to_string() : std::string();
}

// The attachment's "size" when it is a non-negative integer, else 0.
std::uint64_t attachment_size(const nlohmann::json& attachment) {
    if (!attachment.is_object()) return 0;
    const auto it = attachment.find("size");
    if (it == attachment.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

std::string attachment_name(const nlohmann::json& attachment) {
    if (attachment.is_object()) {
        const auto it = attachment.find("name");
        if (it != attachment.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback_file_name);
}

}  // namespace

std::string worker_mime_type(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    const std::string ext = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr Entry table[] = {
        {"png", "image/png"},  {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
        {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"mp4", "video/mp4"},       {"pdf", "application/pdf"},
        {"txt", "text/plain"},
    };
    for (const auto& e : table)
        if (ext == e.ext) return std::string(e.mime);
    return "application/octet-stream";
}

std::string download_file_name(const nlohmann::json& attachment) {
    const std::string name = attachment_name(attachment);
    // A NUL cannot be part of a file name on any system; treated as a separator it cannot cut
    // the name short after its type was judged.
    static constexpr char separators[] = {'/', '\\', ':', '\0'};
    const auto cut = std::string_view(name).find_last_of(std::string_view(separators, sizeof separators));
    std::string last = fit_file_name(cut == std::string::npos ? name : name.substr(cut + 1));
    if (last.find_first_not_of('.') == std::string::npos) return std::string(fallback_file_name);
    return last;
}

std::string fit_file_name(std::string name) {
    if (name.size() <= max_file_name_bytes) return name;
    // The type is judged by the extension (what opens, what the desktop runs it with): it stays,
    // unless it is too long to be one.
    constexpr std::size_t max_extension_bytes = 32;
    const auto dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= max_extension_bytes) extension = name.substr(dot);
    std::size_t keep = std::min(name.size() - extension.size(), max_file_name_bytes - extension.size());
    // Never inside a character: back off over UTF-8 continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
    return name + extension;
}

ev::Incoming incoming_event(const ReceivedMessage& message) {
    ev::Incoming in;
    in.from = message.sender_username.empty() ? message.sender_device_id.to_string() : message.sender_username;
    in.tifinagh = message.tifinagh;
    in.ciphertext = message.ciphertext;
    if (message.attachment) {
        in.text = "📎 " + attachment_name(*message.attachment) + " (" +
                  std::to_string(attachment_size(*message.attachment)) + " B)";
        in.attachment = *message.attachment;
    } else if (message.content.is_object()) {
        const auto body = message.content.find("body");
        if (body != message.content.end() && body->is_string()) in.text = body->get<std::string>();
    }
    in.sync = message.kind == static_cast<std::uint8_t>(EnvelopeKind::OwnCopy);
    return in;
}

void forward_client_event(const Sender<ClientEvent>& queue, ClientEvent event) {
    (void)queue.send(std::move(event));
}

std::filesystem::path state_lock_path(const std::filesystem::path& state_file_path) {
    auto lock = state_file_path;
    lock += ".lock";
    return lock;
}

tl::expected<void, std::string> save_client_state(ApiClient& client, const std::filesystem::path& state_file_path,
                                                  PickleKey pickle_key) {
    return write_state_file(state_file_path, client.export_state(pickle_key));
}

// ---- the worker ------------------------------------------------------------------------------

namespace {

class NetWorker {
  public:
    NetWorker(std::string server_address, std::uint8_t profile_number, std::filesystem::path state_file_path,
              Sender<WorkerEvent> events)
        : server_(std::move(server_address)),
          profile_index_(profile_index_of(profile_number)),
          path_(std::move(state_file_path)),
          events_(std::move(events)) {}

    // Takes the state file and installs the event sink; false when not even a fresh client can
    // be made (the system has no random source).
    bool start() {
        (void)take_state_file();
        if (!client_) {
            auto fresh = new_client(server_, profile_index_);
            if (!fresh) return false;
            install_client(std::move(*fresh));
        }
        return true;
    }

    // Restores the client from the state file, or keeps a fresh one when there is no state to
    // restore. A state file that is there but does not open is not taken: the commands then
    // answer with why (`refusal`), nothing is written over it, and each command tries again, so
    // a keyring that answers again later opens it. True once taken.
    bool take_state_file() {
        if (state_taken_) return true;
        // One program per state file: two that seal from the same Olm sessions make the peers'
        // sessions diverge, and the messages of one of them stop opening. Claimed before the
        // file is read, and held for the worker's life.
        if (!lock_) {
            auto lock = FileLock::acquire(state_lock_path(path_));
            if (!lock) {
                refusal_ = lock.error().held ? "to konto jest już otwarte w innym działającym programie (" +
                                                   path_to_utf8(path_.filename()) + ")"
                                             : "nie mogę zablokować pliku stanu konta: " + lock.error().text;
                return false;
            }
            lock_.emplace(std::move(*lock));
        }
        pickle_key_ = installation_pickle_key();
        std::optional<ApiClient> restored;
        try {
            auto state = read_state_file(path_);
            if (!state && is_kept(state.error())) {
                refusal_ = kept_file_text(state.error(), "zapisany stan konta", path_);
                return false;
            }
            if (state) {
                // Whatever opens or not, the file holds this user's state: it is not overwritten
                // with another user's.
                file_owner_ = state->username;
                if (state->account_pickle && pickle_key_) {
                    auto r = restore_client(server_, profile_index_, std::move(*state), key());
                    if (r) restored.emplace(std::move(*r));
                }
            }
        } catch (const std::bad_alloc&) {
            // A state file too large to hold counts as unreadable: a fresh client.
            restored.reset();
        }
        // Without the pickle key nothing that a later start could open is saved: a sign-in then
        // would enrol a device that no state file remembers.
        if (!pickle_key_) {
            refusal_ = "brak klucza zapisu konta: pęk kluczy nie odpowiada";
            return false;
        }
        if (restored) install_client(std::move(*restored));
        state_taken_ = true;
        refusal_.clear();
        return true;
    }

    // The failure of the last save since the previous call, if any: reported after the
    // command's own answer, so the status line shows it last.
    std::optional<std::string> take_save_failure() { return std::exchange(save_failure_, std::nullopt); }

    // Why the commands are refused while the state file is not taken.
    [[nodiscard]] const std::string& refusal() const { return refusal_; }

    void operator()(const cmd::Resume&) {
        auto user = client_->check_session();
        if (!user) return emit(ev::StatusText{"wznowienie: " + user.error()});
        emit(ev::LoggedIn{std::move(*user), device_id_text(client_->state())});
    }

    void operator()(const cmd::Register& c) {
        emit(ev::StatusText{"registering " + c.username + "…"});
        if (auto r = client_->register_account(c.invite, c.username, c.password); !r)
            return emit(ev::ErrorText{"register: " + r.error()});
        if (auto r = client_->login_and_enroll(c.username, c.password, c.device_name); !r)
            return emit(ev::ErrorText{"enroll: " + r.error()});
        save();
        emit(ev::LoggedIn{c.username, device_id_text(client_->state())});
    }

    void operator()(const cmd::Login& c) {
        emit(ev::StatusText{"enrolling " + c.username + "…"});
        if (auto r = client_->login_and_enroll(c.username, c.password, c.device_name); !r)
            return emit(ev::ErrorText{"enroll: " + r.error()});
        save();
        emit(ev::LoggedIn{c.username, device_id_text(client_->state())});
    }

    void operator()(const cmd::SendText& c) {
        discard_client_events();
        if (auto r = client_->send_text(c.to, c.text); !r) return emit(ev::SendFailed{r.error()});
        auto preview = take_last_preview();
        save();
        if (preview) return emit(ev::Sent{c.to, std::move(*preview)});
        emit(ev::StatusText{"sent"});
    }

    void operator()(const cmd::SendFile& c) {
        discard_client_events();
        const std::filesystem::path path = path_from_utf8(c.path);
        if (auto r = client_->send_file(c.to, path); !r) return emit(ev::SendFailed{r.error()});
        save();
        auto preview = take_last_preview();
        std::string name = path_to_utf8(path.filename());
        std::error_code ec;
        const auto length = std::filesystem::file_size(path, ec);
        const std::uint64_t size = ec ? 0 : static_cast<std::uint64_t>(length);
        if (!preview) return emit(ev::StatusText{"wysłano " + name});
        std::string mime = worker_mime_type(name);
        emit(ev::FileSent{c.to, std::move(name), std::move(mime), c.path, std::move(*preview), size});
    }

    void operator()(const cmd::OpenAttachment& c) {
        auto bytes = client_->download_attachment(c.attachment);
        if (!bytes) return emit(ev::ErrorText{"pobieranie: " + bytes.error()});
        const std::string name = download_file_name(c.attachment);
        const auto stored = store_download(name, *bytes);
        wipe_vector(*bytes);  // the decrypted content lives on only in the stored file
        if (!stored) return;
        // The desktop starts programs, scripts and launchers it is asked to open: those stay
        // stored, and the user is told where.
        if (!opens_without_executing(name))
            return emit(ev::StatusText{"zapisano " + path_to_utf8(*stored) + " — ten typ pliku nie jest otwierany"});
        open_with_desktop(*stored);
        emit(ev::StatusText{"otwarto " + name});
    }

    void operator()(const cmd::FetchImage& c) {
        auto bytes = client_->download_attachment(c.attachment);
        std::string blob_id;
        if (c.attachment.is_object()) {
            const auto it = c.attachment.find("blob_id");
            if (it != c.attachment.end() && it->is_string()) blob_id = it->get<std::string>();
        }
        // A fetch that failed answers with no bytes, so that the bubble stops waiting for them
        // and shows the file row instead.
        if (!bytes && blob_id.empty()) return;
        emit(ev::ImageData{std::move(blob_id), bytes ? std::move(*bytes) : std::vector<std::uint8_t>{}});
    }

    void operator()(const cmd::Poll&) {
        discard_client_events();
        auto received = client_->fetch_inbox();
        if (!received) return emit(ev::ErrorText{"poll: " + received.error()});
        if (received->empty()) return;
        save();
        for (const auto& message : *received) emit(incoming_event(message));
    }

    void operator()(const cmd::ListUsers&) {
        auto users = client_->list_other_users();
        if (!users) return emit(ev::ErrorText{"users: " + users.error()});
        emit(ev::Users{std::move(*users)});
    }

    // Sends an event that the command loop made (a command's failure).
    void report(WorkerEvent event) { emit(std::move(event)); }

  private:
    void emit(WorkerEvent event) { (void)events_.send(std::move(event)); }

    void install_client(ApiClient client) {
        client_.emplace(std::move(client));
        auto [tx, rx] = make_channel<ClientEvent>();
        client_events_ = std::move(rx);
        auto sink = std::make_shared<Sender<ClientEvent>>(std::move(tx));
        client_->set_event_sink([sink](ClientEvent e) { forward_client_event(*sink, std::move(e)); });
    }

    [[nodiscard]] PickleKey key() const { return pickle_key_->span().first<user_secret_size>(); }

    void discard_client_events() {
        while (std::holds_alternative<ClientEvent>(client_events_.try_recv())) {
        }
    }

    // The preview of the last CiphertextReady queued, every other event released.
    std::optional<SealPreview> take_last_preview() {
        std::optional<SealPreview> preview;
        for (;;) {
            auto next = client_events_.try_recv();
            auto* event = std::get_if<ClientEvent>(&next);
            if (event == nullptr) return preview;
            if (const auto* ready = event->get_if<ClientEvent::CiphertextReady>()) preview = ready->preview;
        }
    }

    // The state file is named after one user ("state-" + part + ".json") and fixed for the
    // worker's life. A sign-in under another name still works for this run, but its state is not
    // written over the file: that would lose the first user's device and account for good.
    [[nodiscard]] bool file_belongs_to(const std::string& username) const {
        if (path_to_utf8(path_.filename()) != "state-" + file_name_part(username) + ".json") return false;
        return !file_owner_ || *file_owner_ == username;
    }

    void save() {
        // Without the pickle key nothing can be exported that a later start could open.
        if (!pickle_key_) return;
        const std::string username = client_->state().username;
        if (!file_belongs_to(username)) return;
        auto saved = save_client_state(*client_, path_, key());
        if (!saved) {
            // What the command advanced (sessions, counters) lives only in memory now: a start
            // from the older file would seal again at indexes the peers have already seen.
            save_failure_ = "nie zapisano stanu konta: " + saved.error();
            return;
        }
        if (!file_owner_) file_owner_ = username;
    }

    std::string server_;
    std::uint8_t profile_index_;
    std::filesystem::path path_;
    Sender<WorkerEvent> events_;
    std::optional<SecretBytes> pickle_key_;
    bool state_taken_ = false;
    std::string refusal_;
    std::optional<std::string> save_failure_;
    std::optional<std::string> file_owner_;  // the user whose state the file holds, when known
    std::optional<ApiClient> client_;
    Receiver<ClientEvent> client_events_;
    // Declared last, so released first: once the event channel has closed (how the caller sees
    // the worker end), the file is free for the next worker to claim.
    std::optional<FileLock> lock_;
};

}  // namespace

// ---- the thread body -------------------------------------------------------------------------

namespace {

// What a command that ended in an exception reports as its error text.
std::string exception_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return "Cannot allocate memory";
    } catch (const std::exception& e) {
        const std::string_view what = e.what();
        return what.empty() ? "unknown error" : std::string(what);
    } catch (...) {
        return "unknown error";
    }
}

// The event that reports `command`'s failure with error text `e`, as its own failed step would;
// none for a command whose failure shows nothing.
std::optional<WorkerEvent> failure_event(const WorkerCommand& command, std::string e) {
    return std::visit(
        [&e](const auto& c) -> std::optional<WorkerEvent> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, cmd::Resume>) return ev::StatusText{"wznowienie: " + e};
            if constexpr (std::is_same_v<C, cmd::Register>) return ev::ErrorText{"register: " + e};
            if constexpr (std::is_same_v<C, cmd::Login>) return ev::ErrorText{"enroll: " + e};
            if constexpr (std::is_same_v<C, cmd::SendText> || std::is_same_v<C, cmd::SendFile>)
                return ev::SendFailed{std::move(e)};
            if constexpr (std::is_same_v<C, cmd::OpenAttachment>) return ev::ErrorText{"pobieranie: " + e};
            if constexpr (std::is_same_v<C, cmd::Poll>) return ev::ErrorText{"poll: " + e};
            if constexpr (std::is_same_v<C, cmd::ListUsers>) return ev::ErrorText{"users: " + e};
            return std::nullopt;  // FetchImage
        },
        command);
}

}  // namespace

void net_worker_loop(std::string server_address, std::uint8_t profile_number, std::string state_file_path,
                     Receiver<WorkerCommand> commands, Sender<WorkerEvent> events) {
    NetWorker worker(std::move(server_address), profile_number, path_from_utf8(state_file_path),
                     std::move(events));
    // Without any client there is nothing to serve: ending closes both channels, so the window
    // keeps working offline and its commands are released.
    if (!worker.start()) return;
    while (auto command = commands.recv()) {
        if (!worker.take_state_file()) {
            // Not a single call runs for a user whose state this worker could not take.
            if (!std::holds_alternative<cmd::FetchImage>(*command))
                worker.report(ev::ErrorText{worker.refusal()});
            continue;
        }
        // No failure ends the worker: a command that throws (memory ran out, say) ends in its
        // own failure text, and the next command runs as usual.
        try {
            std::visit(worker, *command);
            if (auto failure = worker.take_save_failure()) worker.report(ev::ErrorText{std::move(*failure)});
        } catch (...) {
            try {
                if (auto event = failure_event(*command, exception_text(std::current_exception())))
                    worker.report(std::move(*event));
            } catch (...) {
                // Not even the report fits in memory: the command ends without one.
            }
        }
    }
}

}  // namespace nimbra
