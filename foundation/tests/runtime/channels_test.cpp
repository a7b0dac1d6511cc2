#include "foundation/src/runtime/channels.h"

#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace foundation::runtime {
namespace {

using namespace std::chrono_literals;

class ChannelsTest : public ::testing::Test {
 protected:
  Runtime rt{4};
};

TEST_F(ChannelsTest, BroadcastLagReportsExactMissedCountThenOldestKept) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto late = tx.subscribe();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i).has_value());

  // Ten sent into a capacity of four: six lost, then 6, 7, 8, 9 in order.
  auto r = rx.try_recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, broadcast::RecvError::Kind::Lagged);
  EXPECT_EQ(r.error().missed, 6u);
  for (int want = 6; want < 10; ++want) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, want);
  }
  EXPECT_EQ(rx.try_recv().error().kind, broadcast::RecvError::Kind::Empty);

  // A second receiver keeps its own position.
  EXPECT_EQ(late.try_recv().error().missed, 6u);
  EXPECT_EQ(*late.try_recv(), 6);

  // Exactly at capacity there is no lag.
  auto fresh = tx.subscribe();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(100 + i).has_value());
  EXPECT_EQ(*fresh.try_recv(), 100);
}

TEST_F(ChannelsTest, BroadcastLetsGoOfAnEventOnceEveryReceiverHasTakenIt) {
  auto [tx, first] = broadcast::channel<std::shared_ptr<int>>(8);
  auto second = tx.subscribe();
  const auto sent = [&tx](int v) {
    auto p = std::make_shared<int>(v);
    std::weak_ptr<int> w = p;
    EXPECT_TRUE(tx.send(std::move(p)).has_value());
    return w;
  };
  // Taken by one of two receivers: still held for the other.
  auto one = sent(1);
  EXPECT_EQ(**first.try_recv(), 1);
  EXPECT_FALSE(one.expired());
  EXPECT_EQ(**second.try_recv(), 1);
  EXPECT_TRUE(one.expired());

  // A receiver that goes, or a copy that goes, no longer holds what it did not take; the copy
  // takes what its original had yet to take.
  auto two = sent(2);
  {
    auto copy = second;
    EXPECT_EQ(**copy.try_recv(), 2);
  }
  EXPECT_EQ(**first.try_recv(), 2);
  EXPECT_FALSE(two.expired());
  { auto gone = std::move(second); }
  EXPECT_TRUE(two.expired());

  // A lagging receiver: what was written over is gone, what is left goes once it is taken.
  std::vector<std::weak_ptr<int>> kept;
  for (int i = 0; i < 10; ++i) kept.push_back(sent(10 + i));
  EXPECT_TRUE(kept[1].expired());
  EXPECT_FALSE(kept[2].expired());
  EXPECT_EQ(first.try_recv().error().missed, 2u);
  for (int i = 2; i < 10; ++i) EXPECT_EQ(**first.try_recv(), 10 + i);
  for (const auto& w : kept) EXPECT_TRUE(w.expired());
}

TEST_F(ChannelsTest, BroadcastSendWithoutReceiversFailsAndCloseEndsReceivers) {
  std::optional<broadcast::Receiver<std::string>> keep;
  {
    auto [tx, rx] = broadcast::channel<std::string>(8);
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.send("nobody").has_value());
    keep.emplace(tx.subscribe());
    EXPECT_EQ(*tx.send("one"), 1u);
  }
  EXPECT_EQ(*keep->try_recv(), "one");
  EXPECT_EQ(keep->try_recv().error().kind, broadcast::RecvError::Kind::Closed);
}

TEST_F(ChannelsTest, BroadcastRecvWakesAcrossTasks) {
  auto [tx, rx] = broadcast::channel<int>(16);
  auto got = rt.block_on([&]() -> Task<std::vector<int>> {
    auto h = spawn(rt.executor(), [rx = std::move(rx)]() mutable -> Task<std::vector<int>> {
      std::vector<int> out;
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        out.push_back(*v);
      }
      co_return out;
    });
    co_await sleep(2ms);  // the receiver is waiting by now
    for (int i = 0; i < 5; ++i) (void)tx.send(i);
    { auto gone = std::move(tx); }  // the last sender goes: the receiver ends after draining
    co_return (co_await h.join()).value();
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// recv_unless: an item first, then its stop; the waker ends a wait already begun, and a plain recv
// woken by it keeps waiting.
TEST_F(ChannelsTest, BroadcastRecvUnlessEndsEmptyOnceItsStopHoldsAndItIsWoken) {
  auto [tx, rx] = broadcast::channel<int>(16);
  auto plain = tx.subscribe();
  const auto wake = rx.waker();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto got = rt.block_on([&]() -> Task<std::vector<int>> {
    auto h = spawn(rt.executor(), [rx = std::move(rx), stop]() mutable -> Task<std::vector<int>> {
      std::vector<int> out;
      for (;;) {
        auto v = co_await rx.recv_unless([&stop] { return stop->load(); });
        if (!v) {
          EXPECT_EQ(v.error().kind, broadcast::RecvError::Kind::Empty);
          break;
        }
        out.push_back(*v);
      }
      co_return out;
    });
    auto p = spawn(rt.executor(),
                   [&plain]() -> Task<int> { co_return (co_await plain.recv()).value(); });
    (void)tx.send(1);
    (void)tx.send(2);
    // Whether the receiver waits already or not: the stop is asked before every wait.
    stop->store(true);
    wake();
    auto out = (co_await h.join()).value();
    // The plain receiver took 1; a wake with nothing more pending does not end it.
    (void)tx.send(3);
    out.push_back((co_await p.join()).value());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 1}));

  // Pending items still come before the stop; then Empty at once without a wait.
  auto [tx2, rx2] = broadcast::channel<int>(4);
  (void)tx2.send(7);
  auto first = rt.block_on(rx2.recv_unless([] { return true; }));
  EXPECT_EQ(*first, 7);
  auto then = rt.block_on(rx2.recv_unless([] { return true; }));
  EXPECT_EQ(then.error().kind, broadcast::RecvError::Kind::Empty);
  // A closed channel reads Closed, not Empty; a waker outliving its channel does nothing.
  auto late_wake = rx2.waker();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rt.block_on(rx2.recv_unless([] { return true; })).error().kind,
            broadcast::RecvError::Kind::Closed);
  { auto gone = std::move(rx2); }
  late_wake();
}

// Every waiting receive can be cancelled by racing it; nothing is consumed by the loser.
TEST_F(ChannelsTest, EveryWaitingPrimitiveIsCancellable) {
  auto [btx, brx] = broadcast::channel<int>(4);
  auto [wtx, wrx] = watch::channel<int>(0);
  auto [mtx, mrx] = mpsc::channel<int>(1);
  auto [otx, orx] = oneshot::channel<int>();
  ASSERT_TRUE(mtx.try_send(1).has_value());  // full: a send now waits

  rt.block_on([&]() -> Task<void> {
    EXPECT_EQ((co_await race(brx.recv(), sleep(5ms))).index(), 1u);
    EXPECT_EQ((co_await race(wrx.changed(), sleep(5ms))).index(), 1u);
    EXPECT_EQ((co_await race(mtx.send(2), sleep(5ms))).index(), 1u);
    EXPECT_EQ((co_await race(orx.recv(), sleep(5ms))).index(), 1u);
    CancellationToken t;
    EXPECT_EQ((co_await race(t.cancelled(), sleep(5ms))).index(), 1u);
  }());

  // The cancelled send left nothing behind; the channels still work.
  EXPECT_EQ(*mrx.try_recv(), 1);
  EXPECT_FALSE(mrx.try_recv().has_value());
  (void)btx.send(5);
  EXPECT_EQ(*brx.try_recv(), 5);
  wtx.send(3);
  EXPECT_TRUE(wrx.has_changed());
  EXPECT_TRUE(otx.send(4));
  auto v = rt.block_on(orx.recv());
  EXPECT_EQ(*v, 4);
}

TEST_F(ChannelsTest, WatchTracksVersionsAndClosure) {
  auto [tx, rx] = watch::channel<std::string>("a");
  EXPECT_FALSE(rx.has_changed());
  tx.send("b");
  tx.send("c");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "c");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  EXPECT_FALSE(rx.has_changed());
  auto other = tx.subscribe();
  EXPECT_FALSE(other.has_changed());

  auto r = rt.block_on([&, tx = std::move(tx)]() mutable -> Task<std::expected<void, Closed>> {
    spawn(rt.executor(), [tx = std::move(tx)]() mutable -> Task<void> {
      co_await sleep(2ms);
      tx.send("d");
    });
    auto first = co_await rx.changed();
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(rx.borrow(), "d");
    co_return co_await rx.changed();  // the sender is gone now
  }());
  EXPECT_FALSE(r.has_value());
}

TEST_F(ChannelsTest, MpscTrySendCloseThenDrain) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  EXPECT_EQ(tx.try_send(3).error(), mpsc::TrySendError::Full);
  rx.close();
  EXPECT_EQ(tx.try_send(4).error(), mpsc::TrySendError::Closed);
  auto drained = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(drained, (std::vector<int>{1, 2}));
}

TEST_F(ChannelsTest, MpscSendWaitsForRoomAndEndsWhenSendersGone) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto got = rt.block_on([&, tx = std::move(tx)]() mutable -> Task<std::vector<int>> {
    spawn(rt.executor(), [tx = std::move(tx)]() mutable -> Task<void> {
      for (int i = 0; i < 20; ++i) (void)co_await tx.send(i);
    });
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(ChannelsTest, MpscTimedSendWaitsForRoomUntilItsDeadline) {
  auto [tx, rx] = mpsc::channel<int>(1);
  using R = std::expected<void, mpsc::TrySendError>;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // Room: taken even with the deadline passed.
  EXPECT_TRUE(rt.block_on(tx.send_until(1, now() - 1s)).has_value());
  // Full until the deadline: dropped, the queue as it was.
  R full = rt.block_on(tx.send_until(2, now() + 30ms));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), mpsc::TrySendError::Full);
  // Room made during the wait: taken, long before the deadline.
  auto later = spawn(rt.executor(), [&rx]() -> Task<std::optional<int>> {
    co_await sleep(20ms);
    co_return co_await rx.recv();
  });
  EXPECT_TRUE(rt.block_on(tx.send_until(3, now() + 1h)).has_value());
  auto first = rt.block_on(later.join());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<int>(1));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
  // Closed while waiting.
  EXPECT_TRUE(tx.try_send(4).has_value());
  auto closer = spawn(rt.executor(), [&rx]() -> Task<void> {
    co_await sleep(20ms);
    rx.close();
  });
  R closed = rt.block_on(tx.send_until(5, now() + 1h));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), mpsc::TrySendError::Closed);
  (void)rt.block_on(closer.join());
}

TEST_F(ChannelsTest, OneshotSenderDroppedIsClosed) {
  auto [tx, rx] = oneshot::channel<int>();
  { auto gone = std::move(tx); }
  auto r = rt.block_on(rx.recv());
  EXPECT_FALSE(r.has_value());
}

// A default-constructed handle is one side of a channel whose other side is gone: every use
// answers "closed" or "no receiver" at once, waits included, and assigning a real handle over it
// works as usual.
TEST_F(ChannelsTest, DefaultConstructedHandlesAreAnEmptyClosedChannel) {
  {
    broadcast::Sender<int> tx;
    EXPECT_FALSE(tx.send(1).has_value());
    EXPECT_EQ(tx.receiver_count(), 0u);
    broadcast::Receiver<int> rx;
    EXPECT_EQ(rx.try_recv().error().kind, broadcast::RecvError::Kind::Closed);
    auto waited = rt.block_on(rx.recv());
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().kind, broadcast::RecvError::Kind::Closed);
    EXPECT_EQ(rx.resubscribe().try_recv().error().kind, broadcast::RecvError::Kind::Closed);
    auto [real_tx, real_rx] = broadcast::channel<int>(2);
    rx = std::move(real_rx);
    ASSERT_TRUE(real_tx.send(5).has_value());
    EXPECT_EQ(*rx.try_recv(), 5);
  }
  {
    watch::Sender<std::string> tx;
    tx.send("kept");
    EXPECT_EQ(tx.borrow(), "kept");
    EXPECT_EQ(tx.receiver_count(), 0u);
    watch::Receiver<std::string> rx;
    EXPECT_EQ(rx.borrow(), "");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(rt.block_on(rx.changed()).has_value());
  }
  {
    mpsc::Sender<int> tx;
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(1).error(), mpsc::TrySendError::Closed);
    EXPECT_FALSE(rt.block_on(tx.send(1)).has_value());
    mpsc::Receiver<int> rx;
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
    rx.close();
  }
}

// Timed receives of every channel kind: an item that is ready (even past the deadline), an item
// that arrives during the wait, nothing until the deadline, and the channel's own end.
TEST_F(ChannelsTest, TimedReceivesYieldTheItemElapsedOrTheChannelsEnd) {
  enum class Got { Item, Elapsed, Closed };
  struct Probe {
    const char* kind;
    // Sends `v` into a fresh channel's sender side; closes it when `v` is negative.
    std::function<Task<Got>(int send_before, int send_during, TimePoint deadline, Runtime& rt)> run;
  };
  const auto classify_broadcast = [](const std::expected<int, broadcast::RecvError>& r) {
    if (r) return Got::Item;
    return r.error().kind == broadcast::RecvError::Kind::Elapsed ? Got::Elapsed : Got::Closed;
  };
  const auto classify = [](const std::expected<int, TimedRecvError>& r) {
    if (r) return Got::Item;
    return r.error() == TimedRecvError::Elapsed ? Got::Elapsed : Got::Closed;
  };
  // Each probe: before < 0 closes the channel first; during > 0 sends after 20 ms.
  std::vector<Probe> probes;
  probes.push_back(
      {"broadcast", [&](int before, int during, TimePoint deadline, Runtime& rt) -> Task<Got> {
         auto [tx, rx] = broadcast::channel<int>(4);
         std::optional<broadcast::Sender<int>> keep(std::move(tx));
         if (before > 0) (void)keep->send(before);
         if (before < 0) keep.reset();
         JoinHandle<void> later;
         if (during > 0) {
           later = spawn(rt.executor(), [s = *keep, during]() -> Task<void> {
             co_await sleep(20ms);
             (void)s.send(during);
           });
         }
         auto r = co_await rx.recv_until(deadline);
         if (r) EXPECT_EQ(*r, before > 0 ? before : during);
         (void)co_await later.join();
         co_return classify_broadcast(r);
       }});
  probes.push_back(
      {"mpsc", [&](int before, int during, TimePoint deadline, Runtime& rt) -> Task<Got> {
         auto [tx, rx] = mpsc::channel<int>(4);
         std::optional<mpsc::Sender<int>> keep(std::move(tx));
         if (before > 0) (void)keep->try_send(before);
         if (before < 0) keep.reset();
         JoinHandle<void> later;
         if (during > 0) {
           later = spawn(rt.executor(), [s = *keep, during]() -> Task<void> {
             co_await sleep(20ms);
             (void)s.try_send(during);
           });
         }
         auto r = co_await rx.recv_until(deadline);
         if (r) EXPECT_EQ(*r, before > 0 ? before : during);
         (void)co_await later.join();
         co_return classify(r);
       }});
  probes.push_back(
      {"oneshot", [&](int before, int during, TimePoint deadline, Runtime& rt) -> Task<Got> {
         auto [tx, rx] = oneshot::channel<int>();
         auto keep = std::make_shared<std::optional<oneshot::Sender<int>>>(std::move(tx));
         if (before > 0) (void)(*keep)->send(before);
         if (before < 0) keep->reset();
         JoinHandle<void> later;
         if (during > 0) {
           later = spawn(rt.executor(), [keep, during]() -> Task<void> {
             co_await sleep(20ms);
             (void)(*keep)->send(during);
           });
         }
         auto r = co_await rx.recv_until(deadline);
         if (r) EXPECT_EQ(*r, before > 0 ? before : during);
         (void)co_await later.join();
         co_return classify(r);
       }});
  struct Case {
    int before, during;
    Duration limit;
    Got want;
  };
  const Case cases[] = {
      {7, 0, -1s, Got::Item},      // ready: yielded although the deadline has passed
      {0, 9, 5s, Got::Item},       // arrives during the wait
      {0, 0, 30ms, Got::Elapsed},  // nothing came
      {-1, 0, 5s, Got::Closed},    // the other side is gone
  };
  for (auto& p : probes) {
    for (const auto& c : cases) {
      const auto start = std::chrono::steady_clock::now();
      const Got got = rt.block_on(p.run(c.before, c.during, start + c.limit, rt));
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(got, c.want) << p.kind << " before=" << c.before << " during=" << c.during;
      if (c.want == Got::Elapsed) {
        EXPECT_GE(took, c.limit) << p.kind;
        EXPECT_LT(took, c.limit + 1s) << p.kind;
      } else {
        EXPECT_LT(took, 2s) << p.kind;
      }
    }
  }
}

// A timed receive that elapses takes nothing: what is sent afterwards is the next item, and a
// receive cancelled while it waits (its task aborted) leaves the queue as it was.
TEST_F(ChannelsTest, ElapsedOrCancelledTimedReceiveTakesNothing) {
  auto [tx, rx] = mpsc::channel<int>(8);
  rt.block_on([&]() -> Task<void> {
    auto r = co_await rx.recv_for(5ms);
    EXPECT_EQ(r, std::unexpected(TimedRecvError::Elapsed));
  }());
  auto waiting = spawn(rt.executor(), [&rx]() -> Task<int> {
    auto r = co_await rx.recv_for(10s);
    co_return r ? *r : -1;
  });
  std::this_thread::sleep_for(10ms);
  waiting.abort();
  EXPECT_TRUE(rt.block_on(waiting.join()).error().cancelled());
  ASSERT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
}

}  // namespace
}  // namespace foundation::runtime
