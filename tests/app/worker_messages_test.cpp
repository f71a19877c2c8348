/*
 * Checks that the command and event variants keep their alternatives in a fixed order and count,
 * and that events sent on a channel from another thread arrive equal to what was sent. The first
 * test pins each alternative's index; the second copies a list of events across threads and
 * compares them whole.
 */
#include "app/worker_messages.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

TEST(WorkerMessages, VariantsInDeclarationOrder) {
    EXPECT_EQ(WorkerCommand(cmd::Resume{}).index(), 0u);
    EXPECT_EQ(WorkerCommand(cmd::Register{}).index(), 1u);
    EXPECT_EQ(WorkerCommand(cmd::Login{}).index(), 2u);
    EXPECT_EQ(WorkerCommand(cmd::SendText{}).index(), 3u);
    EXPECT_EQ(WorkerCommand(cmd::SendFile{}).index(), 4u);
    EXPECT_EQ(WorkerCommand(cmd::OpenAttachment{}).index(), 5u);
    EXPECT_EQ(WorkerCommand(cmd::FetchImage{}).index(), 6u);
    EXPECT_EQ(WorkerCommand(cmd::Poll{}).index(), 7u);
    EXPECT_EQ(WorkerCommand(cmd::ListUsers{}).index(), 8u);
    // The size check fails if an alternative is added without being listed above, since each index
    // check alone would still pass.
    EXPECT_EQ(std::variant_size_v<WorkerCommand>, 9u);
    EXPECT_EQ(WorkerEvent(ev::StatusText{}).index(), 0u);
    EXPECT_EQ(WorkerEvent(ev::LoggedIn{}).index(), 1u);
    EXPECT_EQ(WorkerEvent(ev::ErrorText{}).index(), 2u);
    EXPECT_EQ(WorkerEvent(ev::Sent{}).index(), 3u);
    EXPECT_EQ(WorkerEvent(ev::FileSent{}).index(), 4u);
    EXPECT_EQ(WorkerEvent(ev::SendFailed{}).index(), 5u);
    EXPECT_EQ(WorkerEvent(ev::Incoming{}).index(), 6u);
    EXPECT_EQ(WorkerEvent(ev::Users{}).index(), 7u);
    EXPECT_EQ(WorkerEvent(ev::ImageData{}).index(), 8u);
    EXPECT_EQ(std::variant_size_v<WorkerEvent>, 9u);
}

// Events cross from a worker thread to the GUI's end whole and unchanged: an empty device id is
// a valid LoggedIn, an Incoming without attachment carries none, one with an attachment carries
// the whole file-message value.
TEST(WorkerMessages, EventsCrossThreadsUnchanged) {
    const nlohmann::json file = {{"blob_id", "b"}, {"key", "a2V5"}, {"mime", "image/png"}, {"name", "x.png"},
                                 {"nonce", "bm9uY2U="}, {"size", 12}, {"t", "file"}, {"extra", {1, 2, nullptr}}};
    const std::vector<WorkerEvent> events{
        ev::LoggedIn{.username = "ola", .device_id = ""},
        ev::Incoming{.from = "bob", .tifinagh = "ⴰ", .ciphertext = "0A", .text = "t", .attachment = std::nullopt, .sync = false},
        ev::Incoming{.from = "bob", .tifinagh = "ⴰ", .ciphertext = "0A", .text = "", .attachment = file, .sync = true},
        ev::ImageData{.blob_id = "b", .bytes = {0, 255, 7}},
    };
    auto [tx, rx] = make_channel<WorkerEvent>();
    // The sender is moved into the thread, and the events are captured by copy so the test's own
    // list stays intact for the comparison below.
    std::thread worker([tx = std::move(tx), events] {
        // Each element is copied into `e`, so moving it into send leaves the captured list
        // unchanged.
        for (auto e : events) tx.send(std::move(e));
    });
    std::vector<WorkerEvent> got;
    while (auto e = rx.recv()) got.push_back(std::move(*e));
    worker.join();
    EXPECT_EQ(got, events);
    // got[1] and got[2] are the two Incoming events, in the order they were sent.
    EXPECT_FALSE(std::get<ev::Incoming>(got[1]).attachment.has_value());
    EXPECT_EQ(std::get<ev::Incoming>(got[2]).attachment, file);
}

}  // namespace
}  // namespace nimbra
