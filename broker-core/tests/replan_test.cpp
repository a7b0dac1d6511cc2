// A slice planned again over a scripted back end: only while the refusal is certainly unsent, and
// no more often than the limit allows.
#include "broker-core/src/orders/replan.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace broker_core::orders {
namespace {

namespace rt = foundation::runtime;

constexpr std::string_view kUnsent = "refused unsent";

TEST(SlicePlan, PlansAgainOnlyWhileTheRefusalIsUnsentAndAtMostTheLimit) {
  const struct {
    const char* name;
    // Results after the expected last one catch a plan too many: with "rejected" first, a second
    // plan would return "accepted" and make the count 2 instead of 1.
    std::deque<std::string> results;  // each plan's, in order
    int plans;
    std::string last;
  } cases[] = {
      {"sent at once", {"accepted"}, 1, "accepted"},
      {"refused by the broker", {"rejected", "accepted"}, 1, "rejected"},
      {"unsent, then sent", {std::string(kUnsent), "accepted"}, 2, "accepted"},
      {"unsent, then refused", {std::string(kUnsent), "unknown", "accepted"}, 2, "unknown"},
      {"unsent every time",
       [] {
         // One result more than the limit allows: a plan past the limit would find "accepted" and
         // fail both checks instead of reading an empty script.
         std::deque<std::string> all(kSlicePlanAttempts, std::string(kUnsent));
         all.emplace_back("accepted");
         return all;
       }(),
       kSlicePlanAttempts, std::string(kUnsent)},
  };
  rt::Runtime runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and each attempt takes its result off the front.
    auto script = c.results;
    int plans = 0;
    // The attempt holds references to `script` and `plans`, so both must outlive the run;
    // `block_on` returns before either goes out of scope.
    std::function<rt::Task<std::string>()> attempt = [&script, &plans]() -> rt::Task<std::string> {
      ++plans;
      std::string result = script.front();
      script.pop_front();
      co_return result;
    };
    std::function<bool(const std::string&)> unsent = [](const std::string& result) {
      return result == kUnsent;
    };
    const std::string last = runtime.block_on(plan_slice_until_sent(attempt, unsent));
    EXPECT_EQ(plans, c.plans);
    EXPECT_EQ(last, c.last);
  }
}

}  // namespace
}  // namespace broker_core::orders
