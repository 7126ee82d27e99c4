// Bounded queues: a full queue refuses or waits a limited time, a reader makes room, and a
// receiver that goes away frees a waiting sender.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/channel.hpp"

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, RefusesWhenFullAndTakesAgainOnceReadFrom) {
  auto [tx, rx] = makeBoundedChannel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.trySend(a), SendResult::sent);
  EXPECT_EQ(tx.trySend(b), SendResult::sent);
  EXPECT_EQ(tx.trySend(c), SendResult::full);
  EXPECT_EQ(c, 3) << "a refused item stays with the sender";
  // Unlike trySend, send takes its item by value, so the refused 4 is lost and never shows up in
  // the reads below.
  EXPECT_FALSE(tx.send(4));
  EXPECT_EQ(rx.tryRecv(), 1);
  // Taking 1 left one item against a capacity of 2, so c now fits behind b.
  EXPECT_EQ(tx.trySend(c), SendResult::sent);
  EXPECT_EQ(rx.tryRecv(), 2);
  EXPECT_EQ(rx.tryRecv(), 3);
  EXPECT_EQ(rx.tryRecv(), std::nullopt);
}

TEST(BoundedChannel, SendForGivesUpAfterItsLimitOrGoesOnWhenRoomComes) {
  auto [tx, rx] = makeBoundedChannel<int>(1);
  int first = 1;
  ASSERT_EQ(tx.trySend(first), SendResult::sent);
  int second = 2;
  // A timed-out send does not move the item, so `second` can be offered again below.
  EXPECT_EQ(tx.sendFor(second, 10ms), SendResult::full);

  // Taking the first item signals `space`, which wakes the sender after about 20 ms, far inside
  // its 10 s limit.
  std::jthread reader([&rx] {
    std::this_thread::sleep_for(20ms);
    (void)rx.tryRecv();
  });
  EXPECT_EQ(tx.sendFor(second, 10s), SendResult::sent);
  // Joined before the next read, so that only one thread at a time uses the receiver.
  reader.join();
  EXPECT_EQ(rx.recvFor(1s), 2);
}

TEST(BoundedChannel, AWaitingSenderLearnsThatTheReceiverWentAway) {
  auto channel = makeBoundedChannel<int>(1);
  auto tx = std::move(channel.first);
  int first = 1;
  ASSERT_EQ(tx.trySend(first), SendResult::sent);
  std::jthread closer([rx = std::move(channel.second)]() mutable {
    std::this_thread::sleep_for(20ms);
    rx.close();
  });
  int second = 2;
  // close() also empties the queue, so the wait finds room as well; sendFor checks for the lost
  // receiver first and answers closed.
  EXPECT_EQ(tx.sendFor(second, 10s), SendResult::closed);
}

TEST(Channel, UnboundedQueuesNeverRefuseWhileTheReceiverLives) {
  auto [tx, rx] = makeChannel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  // With no sender left, the read after the last item returns none at once instead of waiting out
  // its second.
  tx.reset();
  // The loop tests whether an item came, not its value, so the first item, 0, counts too.
  int count = 0;
  while (rx.recvFor(1s)) ++count;
  EXPECT_EQ(count, 1000);
}

TEST(Channel, UnboundedKeepsEverythingInOrderAndEndsWhenTheSendersAreGone) {
  auto [tx, rx] = makeChannel<int>();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
  tx.reset();
  // The sender is gone, but 1000 items are still queued, and the end needs both conditions.
  EXPECT_FALSE(rx.ended());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recvFor(0ms), i);
  EXPECT_FALSE(rx.lastFollowedDrop());
  EXPECT_EQ(rx.recvFor(1s), std::nullopt);
  EXPECT_TRUE(rx.ended());
  EXPECT_EQ(rx.overflow(), 0u);
}

TEST(LatestChannel, DropsTheOldestCountsItAndMarksTheItemAfterTheDrop) {
  auto [tx, rx] = makeLatestChannel<int>(3);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send(i));  // 1 and 2 make room
  EXPECT_EQ(rx.overflow(), 2u);
  EXPECT_EQ(rx.recvFor(0ms), 3);
  // The mark is cleared as 3 is taken, so 4 reports no drop.
  EXPECT_TRUE(rx.lastFollowedDrop());
  EXPECT_EQ(rx.recvFor(0ms), 4);
  EXPECT_FALSE(rx.lastFollowedDrop());
  // A drop while the receiver is behind marks the new front, not an item already taken.
  tx.send(6);
  // The queue now holds 5, 6 and 7, its full capacity of 3.
  tx.send(7);
  tx.send(8);  // drops 5
  EXPECT_EQ(rx.recvFor(0ms), 6);
  EXPECT_TRUE(rx.lastFollowedDrop());
  EXPECT_EQ(rx.recvFor(0ms), 7);
  EXPECT_FALSE(rx.lastFollowedDrop());
  EXPECT_EQ(rx.overflow(), 3u);
}

TEST(LatestChannel, AWaitEndsWithTheLastSender) {
  auto [tx, rx] = makeLatestChannel<int>(4);
  // Moving the sender leaves the count at one, so the reset inside the thread brings it to zero
  // and wakes the receiver.
  std::thread late([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  EXPECT_EQ(rx.recvFor(10s), std::nullopt);  // ends when the sender goes, not after 10 s
  EXPECT_TRUE(rx.ended());
  late.join();
}

}  // namespace
}  // namespace orvel::base
