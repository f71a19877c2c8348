/*
 * Tests the single-queue channel from make_channel, whose Sender and Receiver ends share one
 * queue. try_recv returns either a value or a RecvStatus that tells Empty apart from Closed. recv
 * blocks and returns nullopt once the queue is closed and drained, and send reports false after
 * the receiver is gone. An end is closed by destroying it or by move-assigning over it, and
 * default-constructed ends start closed. Two threaded tests check ordering across threads and that
 * a blocked recv wakes up.
 */
#include "app/channel.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

// The variant is taken by value so the held value can be moved out rather than copied.
template <typename T>
std::optional<T> value_of(std::variant<T, RecvStatus> got) {
    if (auto* v = std::get_if<T>(&got)) return std::move(*v);
    return std::nullopt;
}

// This returns the status when try_recv gave one, and nullopt when a value arrived.
template <typename T>
std::optional<RecvStatus> status_of(const std::variant<T, RecvStatus>& got) {
    if (const auto* s = std::get_if<RecvStatus>(&got)) return *s;
    return std::nullopt;
}

TEST(Channel, TryRecvTellsEmptyFromClosedAndDeliversWhatWasQueuedFirst) {
    auto [tx, rx] = make_channel<std::string>();
    // The queue is open and empty here, which reports as Empty rather than Closed.
    EXPECT_EQ(status_of(rx.try_recv()), RecvStatus::Empty);
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx.send("b"));
    { auto gone = std::move(tx); }  // the only sender goes away with two values queued
    // Values queued before the only sender went away are still delivered in order; Closed appears
    // only once they are drained.
    EXPECT_EQ(value_of(rx.try_recv()), "a");
    EXPECT_EQ(value_of(rx.try_recv()), "b");
    EXPECT_EQ(status_of(rx.try_recv()), RecvStatus::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendAfterReceiverIsGoneDropsTheValueWithoutBlocking) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    auto late = std::make_shared<int>(2);
    // Before the receiver goes away, the queue holds the second reference to queued.
    EXPECT_TRUE(tx.send(queued));
    { auto gone = std::move(rx); }
    // The value still queued when the receiver went away is released with it.
    EXPECT_EQ(queued.use_count(), 1);
    // send reports false and drops its argument, leaving late with only the test's own reference.
    EXPECT_FALSE(tx.send(late));
    EXPECT_EQ(late.use_count(), 1);  // not kept anywhere
}

TEST(Channel, DefaultEndsAreClosed) {
    Sender<int> tx;
    Receiver<int> rx;
    EXPECT_FALSE(tx.send(1));
    EXPECT_EQ(status_of(rx.try_recv()), RecvStatus::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

// Moving tx2 into tx1 destroys tx1's old sender, which was rx1's only one, so rx1 reads Closed at
// once.
TEST(Channel, MoveAssigningASenderClosesTheOneItReplaces) {
    auto [tx1, rx1] = make_channel<int>();
    auto [tx2, rx2] = make_channel<int>();
    tx1 = std::move(tx2);
    EXPECT_EQ(status_of(rx1.try_recv()), RecvStatus::Closed);
    EXPECT_TRUE(tx1.send(7));
    EXPECT_EQ(value_of(rx2.try_recv()), 7);
}

TEST(Channel, BlockingRecvWakesWhenTheSenderGoesAway) {
    auto [tx, rx] = make_channel<int>();
    // got starts at 1, so a final nullopt proves recv really returned after the close.
    std::optional<int> got = 1;
    std::thread worker([&rx = rx, &got] { got = rx.recv(); });
    { auto gone = std::move(tx); }
    worker.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, ValuesFromAnotherThreadArriveInOrder) {
    constexpr int kCount = 20000;
    auto [commands_tx, commands_rx] = make_channel<int>();
    auto [events_tx, events_rx] = make_channel<int>();
    // A worker blocks on its commands and echoes each one back, as the network worker does.
    std::thread worker([rx = std::move(commands_rx), tx = std::move(events_tx)] {
        while (auto v = rx.recv()) tx.send(*v);
    });
    // ASSERT is used because a failed send would leave the reader loop below waiting for values
    // that never come.
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(commands_tx.send(i));
    { auto done = std::move(commands_tx); }
    std::vector<int> echoed;
    // Empty means the worker is behind, so the loop yields. Closed comes only after the worker
    // drained the commands and dropped events_tx, so every echo arrives first.
    for (;;) {
        auto got = events_rx.try_recv();
        if (status_of(got) == RecvStatus::Closed) break;
        if (auto v = value_of(std::move(got))) {
            echoed.push_back(*v);
        } else {
            std::this_thread::yield();
        }
    }
    worker.join();
    ASSERT_EQ(echoed.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(echoed[i], i);
}

TEST(Channel, SendsRacingTheReceiversEndNeitherBlockNorCrash) {
    auto [tx, rx] = make_channel<std::vector<int>>();
    std::thread sender([tx = std::move(tx)] {
        int accepted = 0;
        // No count is required, because sends racing the receiver's end may be accepted or
        // refused; the test only needs them to finish.
        for (int i = 0; i < 50000; ++i) accepted += tx.send(std::vector<int>(4, i)) ? 1 : 0;
        EXPECT_LE(accepted, 50000);
    });
    // These few polls interleave with the sender before the receiver is dropped mid-stream.
    for (int i = 0; i < 100; ++i) (void)rx.try_recv();
    { auto gone = std::move(rx); }
    sender.join();
}

}  // namespace
}  // namespace nimbra
