// The frame logic: everything `update` does before it lays out the panels, and `on_exit`.
//
// Sections: sends and their answers, events, the frame.
#include "app/frame_update.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "app/demo.hpp"
#include "app/history.hpp"
#include "app/local_files.hpp"
#include "app/net_worker.hpp"

namespace nimbra {
namespace {

constexpr std::size_t kShownDeviceIdChars = 8;

void send_if_linked(const MessengerApp& app, WorkerCommand command) {
    if (app.worker_link) send_command(*app.worker_link, std::move(command));
}

// ---- sends and their answers -------------------------------------------------------------------

// The text of the oldest unanswered send when it was a text; `last_sent_text` when the record
// has nothing to give (an answer nobody queued here).
std::string take_sent_text(MessengerApp& app) {
    if (!app.unanswered_sends.empty()) {
        std::optional<std::string> front = std::move(app.unanswered_sends.front());
        app.unanswered_sends.pop_front();
        if (front) return std::move(*front);
    }
    return app.last_sent_text;
}

void drop_oldest_send(MessengerApp& app) {
    if (!app.unanswered_sends.empty()) app.unanswered_sends.pop_front();
}

// ---- events ------------------------------------------------------------------------------------

void apply_logged_in(MessengerApp& app, ev::LoggedIn& e) {
    app.logged_in = true;
    app.status_text = "połączono jako " + e.username + " · " + e.device_id.substr(0, kShownDeviceIdChars) + "…";
    app.form_username = std::move(e.username);
    save_last_user(app.form_username);
    auto history = load_history(app.form_username);
    if (history) {
        restore_history(app, std::move(*history));
    } else if (is_kept(history.error())) {
        app.status_text =
            "błąd: " + kept_file_text(history.error(), "historia", history_file_path(app.form_username));
    }
    send_if_linked(app, cmd::ListUsers{});
}

void apply_incoming(MessengerApp& app, ev::Incoming& e) {
    if (app.open_chat != e.from) ++app.unread_counts[e.from];
    ChatMessage message{
        .time = {},
        .body = incoming_from_event(e, app.animation_mode),
        .attachment = std::move(e.attachment),
        .show_ciphertext = false,
    };
    if (auto image = image_attachment_of(message)) app.request_attachment_once(*image);
    app.append_message(e.from, std::move(message.body), std::move(message.attachment));
}

struct EventApplier {
    MessengerApp& app;

    void operator()(ev::StatusText& e) const { app.status_text = std::move(e.text); }
    void operator()(ev::LoggedIn& e) const { apply_logged_in(app, e); }
    void operator()(ev::ErrorText& e) const { app.status_text = "błąd: " + e.text; }
    void operator()(ev::Sent& e) const {
        app.append_message(e.to, outgoing_from_sent(e, take_sent_text(app), app.animation_mode), std::nullopt);
        app.status_text = "wiadomość wysłana";
    }
    void operator()(ev::FileSent& e) const {
        drop_oldest_send(app);
        app.append_message(e.to, outgoing_from_file_sent(e, app.animation_mode), file_sent_attachment(e));
        app.status_text = "wysłano plik " + e.name;
    }
    void operator()(ev::SendFailed& e) const {
        drop_oldest_send(app);
        app.status_text = "nie wysłano: " + e.text;
    }
    void operator()(ev::Incoming& e) const { apply_incoming(app, e); }
    void operator()(ev::Users& e) const { app.users_list = std::move(e.users); }
    void operator()(ev::ImageData& e) const {
        if (e.blob_id.empty()) return;
        for (const std::string& released : app.images.put(e.blob_id, std::move(e.bytes))) {
            app.requested_blobs.erase(released);
        }
    }
};

// Takes every event waiting on `events` into `taken`; whether the channel is closed.
bool drain_channel(const Receiver<WorkerEvent>& events, std::vector<WorkerEvent>& taken) {
    for (;;) {
        auto got = events.try_recv();
        if (auto* event = std::get_if<WorkerEvent>(&got)) {
            taken.push_back(std::move(*event));
        } else {
            return std::get<RecvStatus>(got) == RecvStatus::Closed;
        }
    }
}

// Every event waiting now, in the order the workers sent them; those sent while they are
// applied wait. A worker ended for another address sends all of its events before the next one
// begins, so the next is read only once the older has closed its channel.
std::vector<WorkerEvent> drain_events(MessengerApp& app) {
    std::vector<WorkerEvent> taken;
    while (!app.retiring_workers.empty()) {
        if (!drain_channel(app.retiring_workers.front().events, taken)) return taken;
        app.retiring_workers.pop_front();
    }
    if (app.worker_link) (void)drain_channel(app.worker_link->events, taken);
    return taken;
}

// Applies every event waiting now. Many messages in one frame cost one history save. A sign-in
// changes the user the history belongs to, so the batch ends before it and starts again after it.
void apply_waiting_events(MessengerApp& app) {
    std::optional<HistorySaveBatch> batch(std::in_place, app);
    for (WorkerEvent& event : drain_events(app)) {
        const bool sign_in = std::holds_alternative<ev::LoggedIn>(event);
        if (sign_in) batch.reset();
        apply_event(app, std::move(event));
        if (sign_in) batch.emplace(app);
    }
}

// ---- the frame -----------------------------------------------------------------------------------

void run_periodic_commands(MessengerApp& app, float dt) {
    if (!app.logged_in || app.network_mode != NetworkMode::Network) return;  // timers keep their values
    app.poll_timer += dt;
    if (app.poll_timer >= kPollInterval) {
        app.poll_timer = 0.0f;
        send_if_linked(app, cmd::Poll{});
    }
    app.users_timer += dt;
    if (app.users_timer >= kUsersInterval) {
        app.users_timer = 0.0f;
        send_if_linked(app, cmd::ListUsers{});
    }
}

// The messages appended since the last frame join the moving ones when a step can change them;
// a conversation whose list got shorter was replaced and is looked at again from its start.
void find_new_moving_messages(MessengerApp& app) {
    for (const auto& [name, messages] : app.chats) {
        std::size_t& seen = app.moving.seen[name];
        if (seen > messages.size()) seen = 0;
        for (; seen < messages.size(); ++seen) {
            if (message_needs_step(messages[seen])) app.moving.entries.push_back({name, seen});
        }
    }
}

void step_moving_messages(MessengerApp& app, float dt) {
    find_new_moving_messages(app);
    std::erase_if(app.moving.entries, [&](const MovingMessages::Entry& e) {
        const auto chat = app.chats.find(e.chat);
        if (chat == app.chats.end() || e.index >= chat->second.size()) return true;
        return !message_needs_step(chat->second[e.index]) || !step_message(chat->second[e.index], dt);
    });
}

// A message appended since this frame's step that a step can still change.
bool has_new_moving_message(const MessengerApp& app) {
    for (const auto& [name, messages] : app.chats) {
        const auto seen = app.moving.seen.find(name);
        std::size_t i = seen == app.moving.seen.end() || seen->second > messages.size() ? 0 : seen->second;
        for (; i < messages.size(); ++i) {
            if (message_needs_step(messages[i])) return true;
        }
    }
    return false;
}

}  // namespace

void queue_text_send(MessengerApp& app, std::string to, std::string text) {
    WorkerLink& link = app.ensure_client();
    app.unanswered_sends.emplace_back(text);
    send_command(link, cmd::SendText{.to = std::move(to), .text = std::move(text)});
}

void queue_file_send(MessengerApp& app, std::string to, std::string path) {
    WorkerLink& link = app.ensure_client();
    app.unanswered_sends.emplace_back(std::nullopt);
    send_command(link, cmd::SendFile{.to = std::move(to), .path = std::move(path)});
}

bool compose_sendable(std::string_view compose_text, bool has_hint) {
    return !has_hint && !trim_unicode_space(compose_text).empty();
}

void send_compose(MessengerApp& app, const std::string& chat) {
    std::string text = std::exchange(app.compose_text, std::string());
    app.last_sent_text = text;
    if (app.network_mode == NetworkMode::Demo) {
        demo_send(app, std::move(text));
    } else {
        queue_text_send(app, chat, std::move(text));
    }
}

float capped_time_step(float frame_time) {
    if (std::isnan(frame_time)) return kFrameStepCap;
    if (frame_time < 0.0f) return 0.0f;
    return std::min(frame_time, kFrameStepCap);
}

void apply_event(MessengerApp& app, WorkerEvent event) { std::visit(EventApplier{app}, event); }

bool needs_repaint(const MessengerApp& app) {
    if (!app.loopback_deliveries.empty()) return true;
    // Messages appended after this frame's step (demo deliveries) are looked at in the next one.
    if (!app.moving.entries.empty() || has_new_moving_message(app)) return true;
    return app.worker_link.has_value();
}

FrameLogic advance_frame(MessengerApp& app, float frame_time) {
    if (app.resume_pending) {
        app.resume_pending = false;
        app.status_text = "wznawiam sesję " + app.form_username + "…";
        send_command(app.ensure_client(), cmd::Resume{});
    }

    apply_waiting_events(app);
    if (auto failure = app.history_saver->take_failure()) app.status_text = "błąd: " + *failure;

    const float dt = capped_time_step(frame_time);
    app.clock += dt;

    step_moving_messages(app, dt);

    if (app.network_mode == NetworkMode::Demo) run_demo_deliveries(app);

    run_periodic_commands(app, dt);

    return FrameLogic{.repaint_soon = needs_repaint(app)};
}

void on_exit(MessengerApp& app, std::chrono::milliseconds worker_bound) {
    // A poll the worker is inside, or one queued in the last frame, takes messages that the
    // server then lets go of and the state file marks seen: the worker gets its time to finish,
    // and what it sent goes into the history before that is written. The command channel closes
    // first, so nothing new starts meanwhile (commands sent while the events are applied, such
    // as an image fetch, are dropped).
    const bool worker_ended = !app.worker_link || stop_net_worker(*app.worker_link, worker_bound);
    apply_waiting_events(app);
    if (app.logged_in) app.save_history();
    app.history_saver->wait_idle();
    if (worker_ended) return;
    // The worker is still inside a request or a save: the static objects it may be using (the
    // sealing key's cache, the TLS library's global state) must not be destroyed under it.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace nimbra
