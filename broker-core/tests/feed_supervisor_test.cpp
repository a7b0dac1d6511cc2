/*
 * Runs supervise_feed against fake ports and checks the exact order in which it calls them. Frames
 * and commands go in through queues, opens follow a script, and the ports write notes that the
 * tests compare. After a loss the supervisor pauses on a manual clock, then opens, installs and
 * announces the new socket. It runs on the runtime's threads, so a test waits for the expected
 * notes, and for the sleeper on the clock, before it moves time; advancing earlier could miss the
 * pause.
 */
#include "broker-core/src/runtime/feed_supervisor.h"

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/monotonic_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace broker_core::runtime {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

using Ports = FeedPorts<int, std::string, std::string, std::string>;

// A broker feed without a socket: opens follow a script, frames and commands come from queues
// the test fills, and every port notes what it did, in order.
struct FakeFeed {
  // Guards the notes, the script, the book and the socket count once the feed runs. The connected
  // flag is set by the fixture before the spawn and afterwards touched by the ports alone.
  std::mutex mu;
  std::vector<std::string> notes;
  // One entry per open: empty succeeds, a text fails with it, "hang" never ends; when the script
  // has run out, `then` is used.
  std::deque<std::string> opens;
  // Empty by default, so without a script each open succeeds.
  std::string then;
  // A set, so a replay lists subscriptions in text order and once each, whatever order or number
  // of commands brought them.
  std::set<std::string> book;
  bool connected = true;
  // Counts successful opens and serves as the socket's value: the first success is socket 1, and
  // failed attempts use up no number.
  int sockets = 0;
  // False from attempt_failed on this error: the feed ends (a rejected login).
  std::string fatal = "rejected";
  // Notified by the loss port: a sign-in that lands as the loss is announced.
  std::shared_ptr<rt::Notify> wake_on_lost;

  void note(std::string what) {
    std::lock_guard lk(mu);
    notes.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return notes;
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return notes.size();
  }
  // Waits (real time) until `n` notes were taken.
  bool wait_for_notes(std::size_t n, std::chrono::milliseconds limit = 5s) {
    // True means at least n notes, not exactly n. A test that must rule out an extra note compares
    // the count or the whole list as well.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

std::string ms(rt::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Ports fake_ports(std::shared_ptr<FakeFeed> f, rt::mpsc::Receiver<std::string> frames) {
  // Behind a shared pointer, so copies of the receive port read from one queue.
  auto shared_frames = std::make_shared<rt::mpsc::Receiver<std::string>>(std::move(frames));
  Ports p;
  p.open = [f]() -> rt::Task<std::expected<int, std::string>> {
    std::string outcome;
    {
      // The lock ends with this block: note() takes the same mutex, which is not recursive, and
      // the coroutine must not hold it while suspended.
      std::lock_guard lk(f->mu);
      if (f->opens.empty()) {
        outcome = f->then;
      } else {
        outcome = f->opens.front();
        f->opens.pop_front();
      }
    }
    // Noted before the outcome is acted on, so a test can tell that a hanging attempt is under
    // way.
    f->note("open");
    // An hour outlasts every wait in these tests, so a hanging attempt ends only by being
    // abandoned.
    if (outcome == "hang") co_await rt::sleep(1h);
    if (!outcome.empty()) co_return std::unexpected(outcome);
    std::lock_guard lk(f->mu);
    co_return ++f->sockets;
  };
  p.install = [f](int socket) -> rt::Task<bool> {
    std::string replayed;
    {
      std::lock_guard lk(f->mu);
      // Joins with commas and none in front: nse|1 and nse|2 become "nse|1,nse|2".
      for (const auto& s : f->book) replayed += (replayed.empty() ? "" : ",") + s;
    }
    f->note("install " + std::to_string(socket) + " replay [" + replayed + "]");
    co_return true;
  };
  p.receive = [shared_frames]() -> rt::Task<std::string> {
    auto frame = co_await shared_frames->recv();
    // A closed frame queue reads as a loss too, so the fixture has to keep its sender for as long
    // as the socket should seem alive.
    co_return frame.value_or("lost");
  };
  p.handle = [f](std::string frame) -> rt::Task<FeedStep> {
    if (frame == "lost") {
      // No note is taken here. The "lost" note comes from the lost port, so it proves that the
      // supervisor announced the loss.
      f->connected = false;
      co_return FeedStep::Lost;
    }
    f->note("frame " + frame);
    co_return FeedStep::Go;
  };
  p.apply = [f](std::optional<std::string> command) -> rt::Task<FeedStep> {
    // No value means that the command queue has closed, and the feed is told to end.
    if (!command) {
      f->note("queue closed");
      co_return FeedStep::End;
    }
    const std::string state = f->connected ? "connected" : "disconnected";
    f->note("apply " + *command + " (" + state + ")");
    if (command->starts_with("sub ")) {
      std::lock_guard lk(f->mu);
      // Drops the four characters of "sub ", so "sub nse|1" is kept as "nse|1" for the next
      // install to replay.
      f->book.insert(command->substr(4));
    }
    co_return FeedStep::Go;
  };
  p.connected = [f] {
    f->connected = true;
    f->note("connected");
  };
  p.lost = [f] {
    f->note("lost");
    // Notifies from inside the port, before the supervisor has begun its pause. The request must
    // be remembered, not just heard by a wait already in progress.
    if (f->wake_on_lost) f->wake_on_lost->notify_all();
  };
  p.attempt_failed = [f](const std::string& error, rt::Duration pause) {
    f->note("failed " + error + " retry " + ms(pause));
    // False tells the supervisor to end the feed instead of trying again.
    return error != f->fatal;
  };
  p.round_failed = [f](std::uint64_t round, rt::Duration pause) {
    f->note("round " + std::to_string(round) + " retry " + ms(pause));
  };
  return p;
}

class FeedSupervisorTest : public ::testing::Test {
 protected:
  ~FeedSupervisorTest() override {
    if (task_) {
      // The task is stopped and joined while the runtime and the other members still exist. The
      // time limit keeps a stuck supervisor from hanging the test run.
      task_->abort();
      (void)rt_.block_on(rt::timeout(5s, task_->join()));
    }
  }

  // Starts the supervisor, with a command queue unless `commands` is false.
  void start(FeedStart how, ReconnectPolicy policy = {}, bool commands = true) {
    // Set before the spawn, since the ports read it from the runtime's threads afterwards.
    feed_->connected = how == FeedStart::Connected;
    auto [ftx, frx] = rt::mpsc::channel<std::string>(16);
    frames_.emplace(std::move(ftx));
    // Stays empty when no commands are wanted. A closed queue would be different: it ends the
    // feed.
    std::optional<rt::mpsc::Receiver<std::string>> queue;
    if (commands) {
      auto [ctx, crx] = rt::mpsc::channel<std::string>(16);
      commands_.emplace(std::move(ctx));
      queue.emplace(std::move(crx));
    }
    FeedOptions options;
    options.policy = policy;
    options.clock = clock_;
    options.wake = wake_;
    options.stop = stop_;
    task_ = rt::spawn(rt_.executor(), supervise_feed(fake_ports(feed_, std::move(frx)),
                                                     std::move(options), how, std::move(queue)));
  }

  void frame(std::string text) { ASSERT_TRUE(frames_->try_send(std::move(text))); }
  void command(std::string text) { ASSERT_TRUE(commands_->try_send(std::move(text))); }
  // Waits until the supervisor sleeps in its pause.
  void wait_paused() { ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms)); }
  // Waits in real time for the task to finish; false means that it was still running at the limit.
  [[nodiscard]] bool ended(std::chrono::milliseconds limit = 2000ms) {
    auto joined = rt_.block_on(rt::timeout(limit, task_->join()));
    return joined.has_value();
  }

  // Declared first and so destroyed last, after the task handle and the queues that were used on
  // it.
  rt::Runtime rt_{4};
  std::shared_ptr<rt::ManualMonotonicClock> clock_ = std::make_shared<rt::ManualMonotonicClock>();
  std::shared_ptr<FakeFeed> feed_ = std::make_shared<FakeFeed>();
  std::shared_ptr<rt::Notify> wake_ = std::make_shared<rt::Notify>();
  rt::CancellationToken stop_;
  std::optional<rt::mpsc::Sender<std::string>> frames_;
  std::optional<rt::mpsc::Sender<std::string>> commands_;
  std::optional<rt::JoinHandle<void>> task_;
};

TEST_F(FeedSupervisorTest, ADroppedSocketIsAnnouncedLostThenConnectedAfterTheReconnect) {
  start(FeedStart::Connected);
  frame("a");
  ASSERT_TRUE(feed_->wait_for_notes(1));
  frame("lost");
  ASSERT_TRUE(feed_->wait_for_notes(2));
  wait_paused();
  // Nothing is tried before the pause is over.
  clock_->advance(4999ms);
  // Real time for a premature attempt to show itself; without it the count could be read before
  // the supervisor had reacted to the clock.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(feed_->count(), 2u);
  clock_->advance(1ms);
  ASSERT_TRUE(feed_->wait_for_notes(5));
  frame("b");
  ASSERT_TRUE(feed_->wait_for_notes(6));
  EXPECT_EQ(feed_->seen(),
            (std::vector<std::string>{"frame a", "lost", "open", "install 1 replay []", "connected",
                                      "frame b"}));
}

TEST_F(FeedSupervisorTest, SubscriptionsAreReplayedOnTheNewSocket) {
  start(FeedStart::Connected);
  command("sub nse|1");
  command("sub nse|2");
  ASSERT_TRUE(feed_->wait_for_notes(2));
  frame("lost");
  ASSERT_TRUE(feed_->wait_for_notes(3));
  wait_paused();
  clock_->advance(5s);
  ASSERT_TRUE(feed_->wait_for_notes(6));
  // The book is filled by the two commands and replayed by install, so the subscriptions are back
  // before the feed is announced as connected.
  EXPECT_EQ(feed_->seen(), (std::vector<std::string>{
                               "apply sub nse|1 (connected)", "apply sub nse|2 (connected)", "lost",
                               "open", "install 1 replay [nse|1,nse|2]", "connected"}));
}

TEST_F(FeedSupervisorTest, ACommandDuringThePauseIsAppliedAndAConnectRequestEndsThePauseAtOnce) {
  start(FeedStart::Connected);
  frame("lost");
  ASSERT_TRUE(feed_->wait_for_notes(1));
  wait_paused();
  command("sub nse|7");
  ASSERT_TRUE(feed_->wait_for_notes(2));
  // The command did not end the pause; the connect request does, with the clock standing still.
  wait_paused();
  // Still two notes: the supervisor went back to its pause without trying an open.
  EXPECT_EQ(feed_->count(), 2u);
  wake_->notify_all();
  ASSERT_TRUE(feed_->wait_for_notes(5));
  EXPECT_EQ(feed_->seen(),
            (std::vector<std::string>{"lost", "apply sub nse|7 (disconnected)", "open",
                                      "install 1 replay [nse|7]", "connected"}));
}

TEST_F(FeedSupervisorTest, AConnectRequestAsTheLossIsAnnouncedEndsThePauseAtOnce) {
  feed_->wake_on_lost = wake_;
  start(FeedStart::Connected);
  frame("lost");
  // The clock stands still: only the request can end the pause.
  ASSERT_TRUE(feed_->wait_for_notes(4));
  EXPECT_EQ(feed_->seen(),
            (std::vector<std::string>{"lost", "open", "install 1 replay []", "connected"}));
}

TEST_F(FeedSupervisorTest, ACommandWhileAnAttemptOpensIsAppliedWithoutStoppingIt) {
  feed_->opens = {"hang"};
  start(FeedStart::Connecting);
  ASSERT_TRUE(feed_->wait_for_notes(1));
  command("sub nse|9");
  ASSERT_TRUE(feed_->wait_for_notes(2));
  commands_.reset();  // the queue closes: the feed ends, and its hanging attempt with it
  EXPECT_TRUE(ended());
  EXPECT_EQ(feed_->seen(),
            (std::vector<std::string>{"open", "apply sub nse|9 (disconnected)", "queue closed"}));
}

// Rounds of two attempts, 1 s apart, doubling to a cap of 4 s; no attempt is ever the last.
TEST_F(FeedSupervisorTest, BackoffFollowsThePolicyAndNeverGivesUp) {
  // Differs from the fatal text, so attempt_failed keeps answering that the feed should go on.
  feed_->then = "refused";
  start(FeedStart::Connecting, ReconnectPolicy{2, 1s, 4s});
  // The first attempt is the connect itself: at once, and not counted.
  const std::vector<rt::Duration> pauses = {1s, 1s, 2s, 2s, 4s, 4s, 4s, 4s, 4s, 4s, 4s, 4s};
  std::size_t notes = 2;  // "open", "failed ..."
  ASSERT_TRUE(feed_->wait_for_notes(notes));
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    wait_paused();
    clock_->advance(pauses[i] - 1ms);
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(feed_->count(), notes) << "attempt " << i << " came early";
    clock_->advance(1ms);
    // Two notes for a failed open, three when it also ends a round. From 2 notes, i = 0 gives 4
    // and i = 1 gives 7, the seventh being "round 1 retry 2000".
    notes += i % 2 == 1 ? 3 : 2;  // every second counted failure completes a round
    ASSERT_TRUE(feed_->wait_for_notes(notes)) << "attempt " << i;
  }
  const auto seen = feed_->seen();
  const std::vector<std::string> head = {"open",
                                         "failed refused retry 1000",
                                         "open",
                                         "failed refused retry 1000",
                                         "open",
                                         "failed refused retry 2000",
                                         "round 1 retry 2000",
                                         "open",
                                         "failed refused retry 2000",
                                         "open",
                                         "failed refused retry 4000",
                                         "round 2 retry 4000",
                                         "open",
                                         "failed refused retry 4000",
                                         "open",
                                         "failed refused retry 4000",
                                         "round 3 retry 4000"};
  ASSERT_GE(seen.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + head.size()), head);
  // Twelve counted failures in rounds of two make six rounds, and the pause has stayed at the 4 s
  // cap since round 2.
  EXPECT_EQ(seen.back(), "round 6 retry 4000");
  EXPECT_FALSE(task_->is_finished());
}

TEST_F(FeedSupervisorTest, AFailedAttemptWhosePortSaysSoEndsTheFeed) {
  feed_->opens = {"rejected"};
  // Started without commands, so a closed queue cannot be what ends the feed. The clock is not
  // moved either: the noted 5000 ms pause is never slept.
  start(FeedStart::Connecting, {}, false);
  EXPECT_TRUE(ended());
  EXPECT_EQ(feed_->seen(), (std::vector<std::string>{"open", "failed rejected retry 5000"}));
}

TEST_F(FeedSupervisorTest, AFeedWithoutCommandsReadsAndReconnects) {
  start(FeedStart::Connected, {}, false);
  // Both frames are queued at once, and the notes show that the first is handled before the loss.
  frame("a");
  frame("lost");
  ASSERT_TRUE(feed_->wait_for_notes(2));
  wait_paused();
  clock_->advance(5s);
  ASSERT_TRUE(feed_->wait_for_notes(5));
  EXPECT_EQ(feed_->seen(), (std::vector<std::string>{"frame a", "lost", "open",
                                                     "install 1 replay []", "connected"}));
}

// Wherever it waits, a cancelled supervisor ends without the clock moving.
TEST_F(FeedSupervisorTest, ACancelledSupervisorStopsWithinOneStep) {
  enum class Where { Reading, Paused, Opening };
  for (const Where where : {Where::Reading, Where::Paused, Where::Opening}) {
    SCOPED_TRACE(static_cast<int>(where));
    // Each pass needs a new feed, so its notes count from zero, and a new token, because a
    // cancelled one stays cancelled.
    feed_ = std::make_shared<FakeFeed>();
    stop_ = rt::CancellationToken();
    if (where == Where::Opening) feed_->opens = {"hang"};
    start(where == Where::Opening ? FeedStart::Connecting : FeedStart::Connected);
    if (where == Where::Reading) {
      frame("a");
      ASSERT_TRUE(feed_->wait_for_notes(1));
    } else if (where == Where::Paused) {
      frame("lost");
      ASSERT_TRUE(feed_->wait_for_notes(1));
      wait_paused();
    } else {
      ASSERT_TRUE(feed_->wait_for_notes(1));
    }
    const std::size_t before = feed_->count();
    stop_.cancel();
    EXPECT_TRUE(ended());
    // The cancel itself causes no port note: no loss is announced, no failure is reported and no
    // further open is tried.
    EXPECT_EQ(feed_->count(), before);
  }
}

}  // namespace
}  // namespace broker_core::runtime
