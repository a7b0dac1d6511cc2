/*
 * Checks that a single wait over five sources ends with one frame tagged by the source that ended
 * it, and that a message which loses to another is kept for a later call. The fixture holds the
 * sources: a notify, two deadlines on a manual clock, a result channel and a socket channel. A
 * test feeds or closes a source, then calls `next`, which starts a fresh wait from the current
 * deadlines.
 */
#include "broker-core/src/runtime/feed_wait.h"

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace broker_core::runtime {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

// Empty tags give the sources without a payload an alternative of their own. The variant follows
// the order in which `wait` passes the sources, so a result is index 3 and a socket text index 4.
struct SessionMoved {};
struct Heartbeat {};
struct Reconcile {};
using Item = std::optional<std::string>;  // the socket's next text; none once it closed
using Frame = std::variant<SessionMoved, Heartbeat, Reconcile, std::optional<int>, Item>;

class FeedWaitTest : public ::testing::Test {
 protected:
  FeedWaitTest() {
    auto [results_tx, results_rx] = rt::mpsc::channel<int>(8);
    results_tx_.emplace(std::move(results_tx));
    results_ = std::move(results_rx);
    auto [socket_tx, socket_rx] = rt::mpsc::channel<std::string>(8);
    socket_tx_.emplace(std::move(socket_tx));
    socket_ = std::move(socket_rx);
    // Both deadlines lie ahead of a clock that tests advance by hand, so neither timer ends a wait
    // by surprise.
    heartbeat_at_ = clock_->now() + 10s;
    reconcile_at_ = clock_->now() + 15s;
  }

  rt::Task<Frame> wait() {
    return wait_.next(session_, seen_, *clock_, {heartbeat_at_, reconcile_at_}, results_,
                      [this] { return socket_.recv(); });
  }
  // The next frame, when it comes within a second.
  std::optional<Frame> next() {
    auto got = rt_.block_on(rt::timeout(1s, wait()));
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  rt::Runtime rt_{2};
  std::shared_ptr<rt::ManualMonotonicClock> clock_ = std::make_shared<rt::ManualMonotonicClock>();
  rt::Notify session_;
  // The epoch a wait compares with. After a notify it must be taken again, or the next wait would
  // see the same move.
  std::uint64_t seen_ = session_.epoch();
  rt::TimePoint heartbeat_at_{};
  rt::TimePoint reconcile_at_{};
  // Optional so that a test can destroy the sender, which closes the channel.
  std::optional<rt::mpsc::Sender<int>> results_tx_;
  rt::mpsc::Receiver<int> results_;
  std::optional<rt::mpsc::Sender<std::string>> socket_tx_;
  rt::mpsc::Receiver<std::string> socket_;
  FeedWait<Frame> wait_;
};

TEST_F(FeedWaitTest, EachSourceEndsTheWaitWithItsOwnAlternative) {
  ASSERT_TRUE(results_tx_->try_send(7));
  auto frame = next();
  ASSERT_TRUE(frame && frame->index() == 3);
  EXPECT_EQ(std::get<3>(*frame), std::optional<int>(7));

  ASSERT_TRUE(socket_tx_->try_send("order"));
  frame = next();
  ASSERT_TRUE(frame && frame->index() == 4);
  EXPECT_EQ(std::get<4>(*frame), Item("order"));

  // The earlier deadline of the two timers ends the wait, with its own tag.
  reconcile_at_ = clock_->now() + 5s;
  auto waiting = rt::spawn(rt_.executor(), wait());
  // Both timers must be asleep on the clock before it moves.
  ASSERT_TRUE(clock_->wait_for_sleepers(2, 1000ms));
  // 4 s falls short of the reconcile at 5 s; one more second reaches it, with the heartbeat still
  // 5 s off.
  clock_->advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  clock_->advance(1s);
  auto joined = rt_.block_on(rt::timeout(1s, waiting.join()));
  ASSERT_TRUE(joined && *joined);
  EXPECT_TRUE(std::holds_alternative<Reconcile>(**joined));
  reconcile_at_ = clock_->now() + 15s;  // as a feed sets its next tick

  session_.notify_all();
  frame = next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::holds_alternative<SessionMoved>(*frame));

  // A closed result channel is the result slot's none.
  seen_ = session_.epoch();
  results_tx_.reset();
  frame = next();
  ASSERT_TRUE(frame && frame->index() == 3);
  EXPECT_FALSE(std::get<3>(*frame).has_value());
}

TEST_F(FeedWaitTest, AResultAndAnItemReadyTogetherAreBothYieldedInTurn) {
  // The branches start in a random rotation; over many rounds either may win, and the loser's
  // item is yielded by the next call, never dropped.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(results_tx_->try_send(round));
    // Both channels are filled before the first call, so both branches are ready at once.
    ASSERT_TRUE(socket_tx_->try_send("text " + std::to_string(round)));
    bool result = false;
    bool item = false;
    for (int call = 0; call < 2; ++call) {
      const auto frame = next();
      ASSERT_TRUE(frame) << "lost";
      if (frame->index() == 3) {
        EXPECT_EQ(std::get<3>(*frame), std::optional<int>(round));
        result = true;
      } else {
        ASSERT_EQ(frame->index(), 4u);
        EXPECT_EQ(std::get<4>(*frame), Item("text " + std::to_string(round)));
        item = true;
      }
    }
    // Two calls must give one frame from each channel, in either order, which leaves both empty
    // for the next round.
    EXPECT_TRUE(result && item);
  }
}

}  // namespace
}  // namespace broker_core::runtime
