// The cancel-first sweep over a scripted back end: what each cancellation and each wait came to
// decides how it ends, and nothing is looked at after a failed cancellation.
#include "broker-core/src/orders/cancel_first.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace broker_core::orders {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

// What the fake port answers, in order. Both queues are read with front() and then popped, so a
// case must list at least as many looks and waits as the sweep makes; asking an empty deque for
// its front is undefined behaviour.
struct Script {
  std::expected<CancelRound, std::string> round;
  std::deque<std::expected<bool, std::string>> final_answers;  // one per look
  std::deque<CancelWait> waits;                                // one per wait
};

struct Seen {
  int looks = 0;
  int waits = 0;
  std::vector<std::string> looked_at;
  std::vector<rt::TimePoint> deadlines;
};

// Takes the script by value, so popping its answers leaves the table's case whole for the checks
// that follow. The port's callbacks hold references to this copy and to seen; both outlive the
// sweep because block_on returns only once the sweep has ended.
std::expected<CancelSweepEnd, std::string> sweep(rt::Runtime& runtime, Script script, Seen& seen,
                                                 std::shared_ptr<rt::ManualMonotonicClock> clock) {
  CancelSweepPort<std::string> port;
  port.cancel_working = [&script]() -> rt::Task<std::expected<CancelRound, std::string>> {
    co_return script.round;
  };
  port.all_final =
      [&script,
       &seen](const std::vector<std::string>& ids) -> rt::Task<std::expected<bool, std::string>> {
    ++seen.looks;
    seen.looked_at = ids;
    auto answer = script.final_answers.front();
    script.final_answers.pop_front();
    co_return answer;
  };
  port.wait = [&script, &seen](rt::TimePoint deadline) -> rt::Task<CancelWait> {
    ++seen.waits;
    seen.deadlines.push_back(deadline);
    auto w = script.waits.front();
    script.waits.pop_front();
    co_return w;
  };
  port.clock = clock;
  return runtime.block_on(cancel_working_orders_first(std::move(port)));
}

TEST(CancelFirst, EachCancellationAndWaitDecidesHowTheSweepEnds) {
  // Two acknowledged ids and a zero beside them let the sweep go on to looking. The refused case
  // below has "A" acknowledged and a 1 instead, and ends with CancelFailed before any look.
  const CancelRound two{{"A", "B"}, 0};
  struct Case {
    const char* name;
    Script script;
    std::expected<CancelSweepEnd, std::string> want;
    int looks;
    int waits;
  };
  // The last two numbers are the looks and waits expected. In "final after two reports" the first
  // look says false, a report ends the wait, the second look says false, another report comes, and
  // the third look says true: 3 looks, 2 waits. A Deadline, StreamLost or Stopped wait ends the
  // sweep without another look.
  const Case cases[] = {
      {"nothing working", {CancelRound{}, {true}, {}}, CancelSweepEnd::Confirmed, 1, 0},
      {"final at once", {two, {true}, {}}, CancelSweepEnd::Confirmed, 1, 0},
      {"final after two reports",
       {two, {false, false, true}, {CancelWait::Report, CancelWait::Report}},
       CancelSweepEnd::Confirmed,
       3,
       2},
      {"a cancellation refused or unknown",
       {CancelRound{{"A"}, 1}, {}, {}},
       CancelSweepEnd::CancelFailed,
       0,
       0},
      {"not final in time",
       {two, {false, false}, {CancelWait::Report, CancelWait::Deadline}},
       CancelSweepEnd::NotFinal,
       2,
       2},
      {"the stream gone",
       {two, {false}, {CancelWait::StreamLost}},
       CancelSweepEnd::StreamLost,
       1,
       1},
      {"the back end stops", {two, {false}, {CancelWait::Stopped}}, CancelSweepEnd::Stopped, 1, 1},
      {"the book unreadable",
       {std::unexpected(std::string("book")), {}, {}},
       std::unexpected(std::string("book")),
       0,
       0},
      {"a look that fails",
       {two, {std::unexpected(std::string("gate"))}, {}},
       std::unexpected(std::string("gate")),
       1,
       0},
  };
  rt::Runtime runtime{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case moves this clock, so its time after the sweep is still the time the deadline was
    // reckoned from.
    auto clock = std::make_shared<rt::ManualMonotonicClock>();
    Seen seen;
    auto got = sweep(runtime, c.script, seen, clock);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(seen.looks, c.looks);
    EXPECT_EQ(seen.waits, c.waits);
    // Without a look looked_at stays empty, although the refused case does have an acknowledged
    // id, and an unreadable book has no round to compare with.
    if (c.looks > 0 && c.script.round) {
      EXPECT_EQ(seen.looked_at, c.script.round->acknowledged);
    }
    // Every wait has the one deadline: five seconds after the cancellations.
    for (const auto& d : seen.deadlines) EXPECT_EQ(d, clock->now() + 5s);
  }
}

}  // namespace
}  // namespace broker_core::orders
