// A worker played by the test: the application gets the GUI's ends of both channels, the test
// keeps the worker's ends, reads the commands the application queued and posts events to it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/messenger_app.hpp"

namespace nimbra::testing {

class ScriptedWorker {
  public:
    // Links `app` to this worker (ensure_client then starts no real one).
    explicit ScriptedWorker(MessengerApp& app) {
        auto [cmd_tx, cmd_rx] = make_channel<WorkerCommand>();
        auto [ev_tx, ev_rx] = make_channel<WorkerEvent>();
        app.worker_link =
            WorkerLink{.commands = std::move(cmd_tx), .events = std::move(ev_rx), .ended = {}};
        commands_ = std::move(cmd_rx);
        events_ = std::move(ev_tx);
    }

    // Every command queued so far, oldest first.
    std::vector<WorkerCommand> commands() const {
        std::vector<WorkerCommand> got;
        for (;;) {
            auto c = commands_.try_recv();
            if (auto* v = std::get_if<WorkerCommand>(&c)) {
                got.push_back(std::move(*v));
            } else {
                return got;
            }
        }
    }

    void post(WorkerEvent e) const { ASSERT_TRUE(events_.send(std::move(e))); }

  private:
    Receiver<WorkerCommand> commands_;
    Sender<WorkerEvent> events_;
};

// A fresh application object with its real demo accounts, as the window makes it.
inline MessengerApp fresh_app(std::optional<std::string> last_user = std::nullopt) {
    auto made = make_messenger_app(std::move(last_user));
    if (!made) {
        ADD_FAILURE() << "no application object";
        std::abort();
    }
    return std::move(*made);
}

}  // namespace nimbra::testing
