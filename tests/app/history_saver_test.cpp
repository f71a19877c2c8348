// The history saved off the GUI thread: the frame hands the history over and goes on, one save
// runs at a time with the newest history, the exit waits for the last one, and a failure reaches
// the status line. A save sink that blocks until the test releases it shows what waits for what.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/frame_update.hpp"
#include "app/history.hpp"
#include "app/history_saver.hpp"
#include "app/local_files.hpp"
#include "app/support/scripted_worker.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::fresh_app;
using nimbra::testing::ScopedEnv;
using nimbra::testing::ScriptedWorker;
using nimbra::testing::TempDir;

// A sink that holds every save until released, then writes the real file; it records the
// messages per conversation that each save was handed.
class GatedSink {
  public:
    HistorySaver::Sink sink() {
        return [this](const std::string& user, const HistorySnapshot& history) {
            std::unique_lock lock(mutex_);
            ++started_;
            changed_.notify_all();
            // Bounded: a frame that waited for the save would otherwise hang the test.
            if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; })) timed_out_ = true;
            std::vector<std::size_t> sizes;
            for (const auto& [name, messages] : history.conversations) sizes.push_back(messages.size());
            handed_.push_back(sizes);
            lock.unlock();
            return write_history_file(user, history);
        };
    }

    // Waits until `n` saves have started, at most 60 s.
    bool wait_started(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    bool timed_out() {
        std::lock_guard lock(mutex_);
        return timed_out_;
    }
    std::vector<std::vector<std::size_t>> handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
    bool timed_out_ = false;
    std::vector<std::vector<std::size_t>> handed_;
};

ev::Incoming text_from(std::string from, std::string text) {
    ev::Incoming e;
    e.from = std::move(from);
    e.tifinagh = "ⴰ";
    e.ciphertext = "0A";
    e.text = std::move(text);
    return e;
}

class Saving : public ::testing::Test {
  protected:
    TempDir root_;
    ScopedEnv appdata_{"APPDATA", root_.path().c_str()};
    MessengerApp app_ = fresh_app();
    ScriptedWorker worker_{app_};

    void signed_in_as(const std::string& user) {
        worker_.post(ev::LoggedIn{.username = user, .device_id = "d"});
        (void)advance_frame(app_, 0.016f);
    }
};

TEST_F(Saving, AFrameThatAddsAMessageHandsTheHistoryOverAndGoesOn) {
    // 64 texts of 256 KiB: a history whose save would be felt, held in memory before the saver
    // is gated.
    signed_in_as("jan");
    for (int i = 0; i < 64; ++i) worker_.post(text_from("bob", std::string(256 * 1024, 'a' + i % 26)));
    (void)advance_frame(app_, 0.016f);
    app_.history_saver->wait_idle();
    GatedSink gate;
    app_.history_saver = std::make_unique<HistorySaver>(gate.sink());

    worker_.post(text_from("bob", "nowa"));
    (void)advance_frame(app_, 0.016f);
    ASSERT_TRUE(gate.wait_started(1));
    // The frame returned while its save is held.
    worker_.post(text_from("ala", "druga"));
    (void)advance_frame(app_, 0.016f);
    worker_.post(text_from("ala", "trzecia"));
    (void)advance_frame(app_, 0.016f);
    EXPECT_EQ(gate.started(), 1) << "one save at a time";

    gate.release();
    app_.logged_in = true;
    on_exit(app_);
    EXPECT_FALSE(gate.timed_out());
    // The save that was running, then one of the newest history (the exit's own), nothing between.
    const std::vector<std::vector<std::size_t>> expected{{65}, {2, 65}};
    EXPECT_EQ(gate.handed(), expected);
    const auto saved = load_history("jan");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->conversations.at("ala").back().text, "trzecia");
    EXPECT_EQ(saved->conversations.at("bob").back().text, "nowa");
}

TEST_F(Saving, TheSavedFormIsTheOneEveryMessageWrittenWholeGives) {
    signed_in_as("jan");
    StoredHistory restored;
    StoredMsg old;
    old.text = "z pliku";
    old.time = "07:00";
    restored.conversations["bob"] = {old};
    restore_history(app_, restored);
    worker_.post(text_from("bob", "po"));
    worker_.post(ev::Sent{.to = "ala", .preview = SealPreview{.ciphertext = "0A", .tifinagh = "ⴰ", .message_id = {}, .size = 1}});
    app_.last_sent_text = "wysłana";
    (void)advance_frame(app_, 0.016f);

    StoredHistory whole;
    whole.unread.insert(app_.unread_counts.begin(), app_.unread_counts.end());
    for (const auto& [name, messages] : app_.chats) whole.conversations.emplace(name, to_stored_msgs(messages));
    EXPECT_EQ(write_stored_history(app_.history_snapshot()), write_stored_history(whole));
}

TEST_F(Saving, AFailedSaveShowsTheSystemsTextInTheStatusLine) {
    signed_in_as("jan");
    // A folder where the file would go: the replacing rename fails.
    std::filesystem::create_directories(history_file_path("jan"));
    worker_.post(text_from("bob", "hej"));
    (void)advance_frame(app_, 0.016f);
    app_.history_saver->wait_idle();
    (void)advance_frame(app_, 0.016f);
#ifdef _WIN32
    EXPECT_TRUE(app_.status_text.starts_with("błąd: ")) << app_.status_text;
#else
    EXPECT_EQ(app_.status_text, "błąd: Is a directory");
#endif

    // Shown once; a later save that succeeds leaves the status line alone.
    app_.status_text = "x";
    std::filesystem::remove(history_file_path("jan"));
    worker_.post(text_from("bob", "znowu"));
    (void)advance_frame(app_, 0.016f);
    app_.history_saver->wait_idle();
    (void)advance_frame(app_, 0.016f);
    EXPECT_EQ(app_.status_text, "x");
    EXPECT_TRUE(load_history("jan"));
}

TEST(HistorySaverAlone, TheLatestFailureIsTakenOnceAndASuccessClearsIt) {
    std::vector<bool> outcomes{false, true, false};
    std::size_t next = 0;
    HistorySaver saver([&](const std::string&, const HistorySnapshot&) -> tl::expected<void, std::string> {
        if (outcomes[next++]) return {};
        return tl::unexpected(std::string("No space left on device"));
    });
    saver.submit("a", {});
    saver.wait_idle();
    saver.submit("a", {});
    saver.wait_idle();
    EXPECT_EQ(saver.take_failure(), std::nullopt) << "a newer history was written after all";
    saver.submit("a", {});
    saver.wait_idle();
    EXPECT_EQ(saver.take_failure(), "No space left on device");
    EXPECT_EQ(saver.take_failure(), std::nullopt);
}

}  // namespace
}  // namespace nimbra
