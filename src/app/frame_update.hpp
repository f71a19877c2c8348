// The frame logic of the window, without any drawing: the automatic resume, the worker's events
// applied in arrival order, the capped time step, the message stages, the demo deliveries, the
// periodic Poll and ListUsers, and whether the window must draw again soon. The window shell's
// update (src/ui/frame.cpp) runs advance_frame and then lays out the panels.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/messenger_app.hpp"
#include "app/net_worker.hpp"
#include "app/worker_messages.hpp"

namespace nimbra {

inline constexpr float kFrameStepCap = 0.1f;     // seconds; also the step of a NaN frame time
inline constexpr float kPollInterval = 2.0f;     // seconds between Poll commands
inline constexpr float kUsersInterval = 10.0f;   // seconds between ListUsers commands
inline constexpr float kRepaintDelay = 0.033f;   // seconds to the next frame while anything moves

// capped_time_step: the frame time limited to 0.1 s; NaN counts as 0.1 s and a negative time
// as 0, so `clock` never runs backwards.
[[nodiscard]] float capped_time_step(float frame_time);

// apply_event: what the window does with one event of the worker.
void apply_event(MessengerApp& app, WorkerEvent event);

// needs_repaint: a demo delivery is pending, a message is still moving, or the worker exists.
[[nodiscard]] bool needs_repaint(const MessengerApp& app);

struct FrameLogic {
    bool repaint_soon = false;  // draw the next frame after kRepaintDelay even without input
};

// advance_frame: every step of a frame before the layout, in order: resume, events (those taken
// at the start; later ones wait for the next frame), a failed history save in the status line,
// time step, stages, demo, periodic commands, repaint decision.
FrameLogic advance_frame(MessengerApp& app, float frame_time);

// queue_text_send / queue_file_send: start the worker when needed and queue SendText / SendFile,
// remembering the send so that its answer finds the text that went out with it.
void queue_text_send(MessengerApp& app, std::string to, std::string text);
void queue_file_send(MessengerApp& app, std::string to, std::string path);

// compose_sendable: the compose text holds more than white space and the row has no hint (the
// user is signed in or in demo mode).
[[nodiscard]] bool compose_sendable(std::string_view compose_text, bool has_hint);

// send_compose: takes the compose text as typed, leaving the box empty, keeps a copy in
// `last_sent_text`, and hands it to demo_send in demo mode (whatever `chat` is), otherwise
// queues SendText to `chat`. The status line is not changed.
void send_compose(MessengerApp& app, const std::string& chat);

// on_exit: the program's exit, once the window has closed. Closes the worker's command channel
// and waits up to `worker_bound` for it to finish the command it is inside and those already
// queued; applies every event it sent; then saves the history when a user is signed in, and waits
// until the last history handed to the saver is written. When the
// worker is still busy after the bound, flushes the standard streams and ends the process at
// once with status 0, so that no static destructor runs under a live worker; otherwise returns.
void on_exit(MessengerApp& app, std::chrono::milliseconds worker_bound = worker_exit_bound);

}  // namespace nimbra
