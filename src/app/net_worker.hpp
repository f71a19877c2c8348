// The network worker: one background thread per process that owns the ApiClient, runs every
// server call, writes the state file and the downloaded attachments, and talks to the GUI thread
// only through the two channels of WorkerLink.
//
// Sections: starting and commanding the worker, the worker thread, helpers of the commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/channel.hpp"
#include "app/worker_messages.hpp"
#include "client/api_client.hpp"
#include "client/client_event.hpp"
#include "client/messages.hpp"

namespace nimbra {

struct MessengerApp;

// ---- starting and commanding the worker ------------------------------------------------------

// spawn_net_worker: makes the command and event channels, starts the worker thread with the
// three values and the worker's ends, detaches it at once and returns the GUI's ends. The worker
// begins (reads its state file) once `after` is ready, at once without one; commands queue
// meanwhile. When the system refuses a thread, the link is returned all the same with both
// channels already closed: commands are then released silently and no event ever comes.
[[nodiscard]] WorkerLink spawn_net_worker(std::string server_address, std::uint8_t profile_number,
                                          std::string state_file_path, std::shared_future<void> after = {});

// send_command: queues `command` without waiting; released silently when the worker is gone.
void send_command(const WorkerLink& link, WorkerCommand command);

// How long the program waits at exit for a worker that is still inside a command.
inline constexpr std::chrono::milliseconds worker_exit_bound{2'000};

// stop_net_worker: closes the command channel and waits up to `bound` for the worker thread to
// end (the command it is inside and the ones already queued behind it run on until then; its
// events stay in the event channel). True when the thread has ended or never started; false
// when it is still busy.
[[nodiscard]] bool stop_net_worker(WorkerLink& link, std::chrono::milliseconds bound);

// ---- the worker thread -----------------------------------------------------------------------

// net_worker_loop: the body of the worker thread. Restores the client from the state file (sealed
// or plain) under the installation's pickle key, or makes a fresh one; then runs each command to
// completion in arrival order until the command channel closes.
void net_worker_loop(std::string server_address, std::uint8_t profile_number, std::string state_file_path,
                     Receiver<WorkerCommand> commands, Sender<WorkerEvent> events);

// forward_client_event: the client's event sink; queues `event` on the worker's private queue,
// releasing it when the queue's receiving end is gone.
void forward_client_event(const Sender<ClientEvent>& queue, ClientEvent event);

// state_lock_path: the lock file beside the state file ("state-<name>.json.lock") that the
// worker claims before it reads the state file, for its whole life: while one worker of any
// program holds it, every other worker for that file refuses its commands and touches no file.
[[nodiscard]] std::filesystem::path state_lock_path(const std::filesystem::path& state_file_path);

// save_client_state: exports the client's state under `pickle_key` and replaces the state file
// with it, sealed, in its pretty form, durably; a failure writes nothing and gives its text (the
// worker reports it as an ErrorText after the command's own answer).
[[nodiscard]] tl::expected<void, std::string> save_client_state(ApiClient& client,
                                                                const std::filesystem::path& state_file_path,
                                                                PickleKey pickle_key);

// ---- helpers of the commands -----------------------------------------------------------------

// worker_mime_type: the MIME type the worker reports for a sent file's name: by the text after
// the last "." (the whole name without one), ASCII letters lowered; "application/octet-stream"
// for anything it does not know.
[[nodiscard]] std::string worker_mime_type(std::string_view file_name);

// download_file_name: the attachment's "name" (or "plik" when it is no text) reduced to a plain
// final name: only what follows the last "/", "\", ":" (or NUL) remains, shortened by
// fit_file_name, and "plik" when that is empty or only dots.
[[nodiscard]] std::string download_file_name(const nlohmann::json& attachment);

// The longest file name the file systems take (bytes on Linux, UTF-16 units on Windows, which a
// UTF-8 text of that many bytes never exceeds).
inline constexpr std::size_t max_file_name_bytes = 255;

// fit_file_name: `name` when it fits max_file_name_bytes; else shortened to fit, cut at a
// character boundary, keeping its extension (from the last ".", when that is at most 32 bytes).
[[nodiscard]] std::string fit_file_name(std::string name);

// incoming_event: the Incoming event of one received message.
[[nodiscard]] ev::Incoming incoming_event(const ReceivedMessage& message);

}  // namespace nimbra
