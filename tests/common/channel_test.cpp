/*
 * Tests the channel that make_channel creates: sends fail once the receiver is gone, the queue
 * drains in order before a disconnect is reported, timeouts work, and the order of each producer's
 * items holds across threads.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { Receiver<int> dropped = std::move(rx); }
  // With the only receiver destroyed, send returns false instead of queueing.
  EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ReceiveDrainsQueueThenReportsDisconnect) {
  auto [tx, rx] = make_channel<std::string>();
  auto tx2 = tx;
  tx.send("a");
  tx2.send("b");
  EXPECT_EQ(*rx.try_recv(), "a");
  EXPECT_EQ(*rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // tx2 still alive
  tx2.send("c");
  { auto gone = std::move(tx2); }
  // recv still yields the queued "c" after every sender is gone; Disconnected comes only once the
  // queue is empty.
  EXPECT_EQ(*rx.recv(), "c");
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, RecvTimeout) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)).error(), RecvError::Timeout);
  // The lambda holds its own sender copy, so the channel stays connected while the thread runs.
  std::thread t([tx = tx] { tx.send(7); });
  EXPECT_EQ(*rx.recv_timeout(std::chrono::seconds(10)), 7);
  t.join();
}

TEST(Channel, ManyProducersKeepPerProducerOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // The loop ends only when every sender copy is dropped: the main one above, then each thread's
  // as it exits.
  while (auto v = rx.recv()) {
    // next[p] is the index expected next from producer p; producers may interleave, but each one's
    // items arrive 0, 1, 2 and so on.
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

}  // namespace
}  // namespace tw
