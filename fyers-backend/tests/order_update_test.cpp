/*
 * Drives fyers_apply_order_update against the rig's shared state and checks three results
 * together: the cached order, the events published on the trading channel, and the fill_generation
 * and synced pair. A test seeds the trading state under trading_mu, lets the lock go, applies a
 * report, then drains the receiver and compares texts. The lock has to be released first because
 * the fixture's helpers take trading_mu themselves. Events are compared in the order they arrive,
 * the order event before the sync_status one.
 */
#include "fyers-backend/src/state/order_update.h"

#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

using fyers_backend::state::fyers_apply_order_update;

// Compared as exact text with a dumped event. nlohmann::json dumps object keys in sorted order, so
// the keys here must stay sorted too.
constexpr const char* kWaiting =
    R"({"error":"Waiting for Fyers positions to reflect executed fills","synced":false,"synchronizing":true})";

nlohmann::json order(const char* text) {
  return nlohmann::json::parse(text);
}

class FyersOrderUpdate : public FyersRig {
 protected:
  // The subscription is made before any report is applied, so no event of a test is missed.
  // Starting at generation 7 lets a check tell an untouched counter (7) from a raised one (8) or a
  // reset one (0).
  FyersOrderUpdate() : trading_(state().trading_events.subscribe()) {
    std::lock_guard lock(state().trading_mu);
    state().trading.synced = true;
    state().trading.fill_generation = 7;
  }
  // The events published since the last call, as "name data" texts.
  std::vector<std::string> events() {
    // Reads until the receiver has nothing left, so calling it also discards what earlier steps
    // published.
    std::vector<std::string> out;
    while (auto e = trading_.try_recv()) out.push_back((*e)->event + " " + (*e)->data.dump());
    return out;
  }
  // Hands back a copy made under the lock, so the result stays valid once the lock is gone; an
  // unknown id gives nothing.
  std::optional<nlohmann::json> stored(const std::string& id) {
    std::lock_guard lock(state().trading_mu);
    auto it = state().trading.orders.find(id);
    if (it == state().trading.orders.end()) return std::nullopt;
    return *it->second;
  }
  // Both values are read under one lock, so the pair belongs to a single moment.
  std::pair<std::uint64_t, bool> counters() {
    std::lock_guard lock(state().trading_mu);
    return {state().trading.fill_generation, state().trading.synced};
  }
  broker_core::events::EventReceiver trading_;
};

TEST_F(FyersOrderUpdate, AReportWithoutAnIdChangesAndPublishesNothing) {
  for (const char* report : {R"({"status":"OPEN"})", R"({"order_id":null,"filled_quantity":5})",
                             R"({"order_id":"","status":"COMPLETE"})", R"([1])"}) {
    SCOPED_TRACE(report);
    fyers_apply_order_update(state(), order(report));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(counters(), std::make_pair(std::uint64_t{7}, true));
  }
  // Locked only after the loop, since counters() takes trading_mu itself on each round.
  std::lock_guard lock(state().trading_mu);
  EXPECT_TRUE(state().trading.orders.empty());
}

// State carries over from case to case, so each case uses its own id to stay a first report. A
// COMPLETE status without any quantity counts as new fills, and so does the text "25". The
// generation therefore runs 7, 8, 9, 9.
TEST_F(FyersOrderUpdate, FirstReports) {
  struct Case {
    const char* name;
    const char* report;
    bool new_fills;
  };
  const std::vector<Case> cases = {
      {"open without fills", R"({"order_id":"1","status":"OPEN","filled_quantity":0})", false},
      {"fill as a text", R"({"order_id":"2","status":"OPEN","filled_quantity":"25"})", true},
      {"complete without a fill", R"({"order_id":"3","status":"COMPLETE"})", true},
      {"numeric id", R"({"order_id":4,"status":"OPEN"})", false},
  };
  std::uint64_t generation = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state().trading_mu);
      // A case with new fills leaves synced false; without this reset the "numeric id" case would
      // inherit false from the one before it.
      state().trading.synced = true;
    }
    fyers_apply_order_update(state(), order(c.report));
    std::vector<std::string> expected = {std::string("order ") + order(c.report).dump()};
    if (c.new_fills) expected.push_back(std::string("sync_status ") + kWaiting);
    EXPECT_EQ(events(), expected);
    if (c.new_fills) ++generation;
    EXPECT_EQ(counters(), std::make_pair(generation, !c.new_fills));
  }
  // The numeric id 4 is cached under the text key "4", while the stored record keeps the number.
  EXPECT_EQ(stored("4"), order(R"({"order_id":4,"status":"OPEN"})"));
}

// An older exchange time loses even with more fills, but times only decide when both sides have
// one. A lower or null fill is dropped, and a terminal order returns to OPEN only if the fill
// rises, as from 25 to 50.
TEST_F(FyersOrderUpdate, LaterReportsNeverMoveAnOrderBackwards) {
  struct Case {
    const char* name;
    const char* stored;
    const char* report;
    // Dropped leaves cache, events and counters alone. Applied merges and publishes the order
    // event. NewFills also raises the generation, clears synced and publishes sync_status.
    enum { Dropped, Applied, NewFills } outcome;
  };
  const std::vector<Case> cases = {
      {"an older exchange time with more fills",
       R"({"order_id":"1","status":"OPEN","filled_quantity":25,"exchange_update_timestamp":"2026-03-05 09:20:01"})",
       R"({"order_id":"1","status":"OPEN","filled_quantity":50,"exchange_update_timestamp":"2026-03-05 09:20:00"})",
       Case::Dropped},
      {"a stored order without an exchange time",
       R"({"order_id":"1","status":"OPEN","filled_quantity":25})",
       R"({"order_id":"1","status":"OPEN","filled_quantity":50,"exchange_update_timestamp":"2026-03-05 09:20:00"})",
       Case::NewFills},
      {"a lower fill", R"({"order_id":"1","status":"OPEN","filled_quantity":50})",
       R"({"order_id":"1","status":"OPEN","filled_quantity":25})", Case::Dropped},
      {"a null fill over a stored one", R"({"order_id":"1","status":"OPEN","filled_quantity":50})",
       R"({"order_id":"1","status":"OPEN","filled_quantity":null})", Case::Dropped},
      {"a cancelled order reported open",
       R"({"order_id":"1","status":"CANCELLED","filled_quantity":25})",
       R"({"order_id":"1","status":"OPEN","filled_quantity":25})", Case::Dropped},
      {"a cancelled order reported open with a higher fill",
       R"({"order_id":"1","status":"CANCELLED","filled_quantity":25})",
       R"({"order_id":"1","status":"OPEN","filled_quantity":50})", Case::NewFills},
      {"an expired order reported open", R"({"order_id":"1","status":"EXPIRED"})",
       R"({"order_id":"1","status":"OPEN"})", Case::Dropped},
      {"a terminal order and a report without status", R"({"order_id":"1","status":"CANCELLED"})",
       R"({"order_id":"1","tag":"x"})", Case::Applied},
      {"open to complete at the same fill",
       R"({"order_id":"1","status":"OPEN","filled_quantity":75})",
       R"({"order_id":"1","status":"COMPLETE","filled_quantity":75})", Case::NewFills},
      {"complete again", R"({"order_id":"1","status":"COMPLETE","filled_quantity":75})",
       R"({"order_id":"1","status":"COMPLETE","filled_quantity":75})", Case::Applied},
      {"the same time, more fills",
       R"({"order_id":"1","status":"OPEN","filled_quantity":25,"exchange_update_timestamp":"2026-03-05 09:20:00"})",
       R"({"order_id":"1","status":"OPEN","filled_quantity":50,"exchange_update_timestamp":"2026-03-05 09:20:00"})",
       Case::NewFills},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state().trading_mu);
      state().trading.orders = cache_of({{"1", order(c.stored)}});
      state().trading.synced = true;
      state().trading.fill_generation = 7;
    }
    fyers_apply_order_update(state(), order(c.report));
    const auto got = events();
    if (c.outcome == Case::Dropped) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(stored("1"), order(c.stored));
      EXPECT_EQ(counters(), std::make_pair(std::uint64_t{7}, true));
      continue;
    }
    nlohmann::json merged = order(c.stored);
    // The merge overwrites key by key, so a report with only a tag leaves the stored CANCELLED
    // status in place.
    merged.update(order(c.report));
    EXPECT_EQ(stored("1"), merged);
    std::vector<std::string> expected = {std::string("order ") + order(c.report).dump()};
    if (c.outcome == Case::NewFills) expected.push_back(std::string("sync_status ") + kWaiting);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(counters(), c.outcome == Case::NewFills ? std::make_pair(std::uint64_t{8}, false)
                                                      : std::make_pair(std::uint64_t{7}, true));
  }
}

TEST_F(FyersOrderUpdate, APartialReportMergesAndTheEventCarriesItAsHandedIn) {
  fyers_apply_order_update(
      state(),
      order(R"({"order_id":"9","status":"OPEN","quantity":75,"filled_quantity":0,"price":101.5})"));
  // Discards the first report's event, so the next check sees the cancellation alone.
  events();
  fyers_apply_order_update(state(), order(R"({"order_id":"9","status":"CANCELLED"})"));
  EXPECT_EQ(events(), std::vector<std::string>{R"(order {"order_id":"9","status":"CANCELLED"})"});
  EXPECT_EQ(
      stored("9"),
      order(
          R"({"order_id":"9","status":"CANCELLED","quantity":75,"filled_quantity":0,"price":101.5})"));
  EXPECT_EQ(counters(), std::make_pair(std::uint64_t{7}, true));
}

}  // namespace
}  // namespace fyers_test
