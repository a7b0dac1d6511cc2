// The market routes' shared rules: replies, request readers and the feed-set change.
#include "broker-core/src/routes/market_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace broker_core::routes {
namespace {

using nlohmann::json;

// The key is the strike times 100 with the fraction cut off: 22150.009 gives 2215000.9 and so
// 2215000, and -1.239 gives -123, where rounding down would give -124. NaN and huge values need
// their own handling, because converting an out-of-range double to an integer is undefined in C++.
TEST(MarketRoutes, TheStrikeKeyTruncatesTowardZeroAndSaturates) {
  const struct {
    double strike;
    std::int64_t key;
  } cases[] = {
      {22150.0, 2215000},
      {22150.009, 2215000},
      {100.004, 10000},
      {100.001, 10000},
      {-1.239, -123},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(contract_strike_key(c.strike), c.key) << c.strike;
}

// The flag picks the side, true for the `ce_` members and false for the `pe_` ones. Contracts meet
// in one row when their strike keys are equal, not their strikes.
TEST(MarketRoutes, ContractRowsShareAKeyAndTheLaterContractOfASideWins) {
  ContractRows rows;
  rows.add(200.0, true, 5, 75);
  // NaN has key 0, and 0.004 truncates to 0 as well, so the next two contracts share a row. It
  // keeps the strike that opened it, which is written as null.
  rows.add(std::nan(""), true, 1, 50);
  rows.add(0.004, false, 2, 50);
  // 100.004 and 100.001 both have key 10000; the row shows 100.004 because that one came first.
  rows.add(100.004, true, 3, 75);
  rows.add(100.001, false, 4, 75);
  // Same strike and side as the first contract, so id 6 and lot 65 replace 5 and 75.
  rows.add(200.0, true, 6, 65);
  // Rows come out in key order: 200.0 was added first but is last here. A side without a contract
  // has no members at all, instead of null ones.
  EXPECT_EQ(rows.take_rows(),
            (json{{{"ce_id", 1}, {"ce_lot", 50}, {"pe_id", 2}, {"pe_lot", 50}, {"strike", nullptr}},
                  {{"ce_id", 3}, {"ce_lot", 75}, {"pe_id", 4}, {"pe_lot", 75}, {"strike", 100.004}},
                  {{"ce_id", 6}, {"ce_lot", 65}, {"strike", 200.0}}}));
}

// NaN is skipped wherever it stands, but infinity does take part: with {inf, 100.0} it wins the
// maximum and is then written as null, as JSON has no infinity. A null bound therefore does not
// prove that the list was empty.
TEST(MarketRoutes, TheStrikeRangeIgnoresNaNAndIsNullWithoutAStrike) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> strikes;
    json min;
    json max;
  } cases[] = {
      {{}, nullptr, nullptr},
      {{22100.0, 21900.0, 22000.0}, 21900.0, 22100.0},
      {{22000.0, nan, 21900.0}, 21900.0, 22000.0},
      {{nan}, nullptr, nullptr},
      {{inf, 100.0}, 100.0, nullptr},
  };
  for (const auto& c : cases) {
    // Each bound goes out under two names with the same value, so a change to one must be made to
    // the other.
    EXPECT_EQ(master_strikes_reply(c.strikes), (json{{"max", c.max},
                                                     {"min", c.min},
                                                     {"strike_max", c.max},
                                                     {"strike_min", c.min},
                                                     {"success", true}}));
  }
}

TEST(MarketRoutes, RepliesOfTheCatalogAndTheReadiness) {
  EXPECT_EQ(master_status_reply(0),
            (json{{"exists", false}, {"instrument_count", 0}, {"success", true}}));
  EXPECT_EQ(master_status_reply(3),
            (json{{"exists", true}, {"instrument_count", 3}, {"success", true}}));
  EXPECT_EQ(master_underlyings_reply(),
            (json{{"success", true},
                  {"underlyings",
                   {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"}}}));
  // Only three fields are set, and the rest keep their defaults. `logged_in` still comes out true,
  // and `ready` stays false although the socket is connected and instruments are loaded.
  MarketReadiness r;
  r.user_id = "XA1";
  r.ws_connected = true;
  r.instrument_count = 7;
  EXPECT_EQ(
      market_status_reply(r).dump(),
      R"({"data_active":false,"has_subscriptions":false,"instrument_count":7,)"
      R"("logged_in":true,"ready":false,"success":true,"user_id":"XA1","ws_connected":true})");
}

// Stands in for the catalog's expiry lookup. An unknown underlying gives an empty list, so any
// expiry asked for it is refused as invalid.
std::vector<std::string> nifty_only(std::string_view underlying) {
  if (underlying == "NIFTY") return {"2026-03-10", "2026-03-17"};
  return {};
}

TEST(MarketRoutes, SubscriptionBodies) {
  // All thirteen entries would pass on their own, so only the count can cause the refusal.
  json thirteen = json::array();
  for (int i = 0; i < 13; ++i)
    thirteen.push_back({{"expiry", "2026-03-10"}, {"underlying", "NIFTY"}});
  // In the second case nlohmann reads `{{"a", 1}}` as an object, not an array, so it is refused
  // like a missing list. BANKNIFTY fails with a date that is good for NIFTY, since expiries are
  // checked per underlying.
  const struct {
    json body;
    std::string error;
  } refused[] = {
      {nullptr, "A subscriptions array is required"},
      {{{"subscriptions", {{"a", 1}}}}, "A subscriptions array is required"},
      {{{"subscriptions", thirteen}}, "At most twelve chain subscriptions are supported"},
      {{{"subscriptions", {{{"expiry", "2026-03-10"}}}}}, "Underlying missing"},
      {{{"subscriptions", {{{"underlying", "NIFTY"}}}}}, "Invalid Fyers subscription expiry"},
      {{{"subscriptions", {{{"expiry", "2026-03-03"}, {"underlying", "NIFTY"}}}}},
       "Invalid Fyers subscription expiry"},
      {{{"subscriptions", {{{"expiry", "2026-03-10"}, {"underlying", "BANKNIFTY"}}}}},
       "Invalid Fyers subscription expiry"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(read_chain_subscriptions(c.body, "Fyers", nifty_only).error(), c.error) << c.body;
  }
  // Members the reader has no rule for, such as `x`, must come back unchanged with the entry.
  const json kept = {
      {"expiry", "2026-03-17"}, {"strike_min", 1}, {"underlying", "NIFTY"}, {"x", 2}};
  EXPECT_EQ(read_chain_subscriptions({{"subscriptions", {kept}}}, "Fyers", nifty_only),
            std::vector<json>{kept});
  // An empty array is a valid request and differs from a missing one, which is refused above.
  EXPECT_EQ(read_chain_subscriptions({{"subscriptions", json::array()}}, "Fyers", nifty_only),
            std::vector<json>{});
}

TEST(MarketRoutes, SelectBodies) {
  const std::vector<std::string> expiries = {"2026-03-10", "2026-03-17"};
  EXPECT_EQ(chain_select_underlying(json{{"underlying", 1}}).error(), "Underlying required");
  EXPECT_EQ(chain_select_underlying(json{{"underlying", "NIFTY"}}), "NIFTY");
  // A missing expiry, or one that is not a string, falls back to the front of the list, so the
  // caller's order decides the default. A string that is not in the list is an error and never
  // falls back.
  EXPECT_EQ(chain_select_expiry(json::object(), expiries, "Fyers"), "2026-03-10");
  EXPECT_EQ(chain_select_expiry(json{{"expiry", 5}}, expiries, "Fyers"), "2026-03-10");
  EXPECT_EQ(chain_select_expiry(json{{"expiry", "2026-03-17"}}, expiries, "Fyers"), "2026-03-17");
  EXPECT_EQ(chain_select_expiry(json{{"expiry", "2026-03-03"}}, expiries, "Fyers").error(),
            "Selected Fyers expiry is absent from current catalog");
  EXPECT_EQ(chain_select_expiry(json::object(), {}, "Fyers").error(),
            "No active Fyers expiry available");
  EXPECT_EQ(chain_selection("NIFTY", "2026-03-10").dump(),
            R"({"expiry":"2026-03-10","underlying":"NIFTY"})");
}

TEST(MarketRoutes, PinBodies) {
  // Tokens below 100 count as known, so 100 in the last refused case is the first one this check
  // turns down.
  const InstrumentCheck known = [](std::uint32_t token) -> std::expected<void, std::string> {
    if (token < 100) return {};
    return std::unexpected(std::string("Fyers instrument is absent from the current catalog"));
  };
  const auto body = [](json owner, json tokens, json account = "XA1") {
    return json{{"account_id", account}, {"owner", owner}, {"tokens", tokens}};
  };
  // Sizes sit one past their bounds: 129 characters for the owner, 3001 tokens. 4294967296 is one
  // more than 32 bits can hold, and 1.0 is refused for being a floating-point value although it is
  // whole.
  const struct {
    json body;
    std::string error;
  } refused[] = {
      {body("chart", json::array(), "XB2"), "Pins must use the authenticated Fyers client account"},
      {body("chart", json::array(), 1), "Pins must use the authenticated Fyers client account"},
      {body("", json::array()), "Invalid pin owner"},
      {body(std::string(129, 'o'), json::array()), "Invalid pin owner"},
      {body("chart", std::vector<int>(3001, 1)), "Invalid pin tokens"},
      {body("chart", "1"), "Invalid pin tokens"},
      {body("chart", {1, 4294967296ULL}), "Invalid pin token"},
      {body("chart", {-1}), "Invalid pin token"},
      {body("chart", {1.0}), "Invalid pin token"},
      {body("chart", {1, 100}), "Fyers instrument is absent from the current catalog"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(read_pin_request(c.body, "Fyers", "XA1", known).error(), c.error) << c.body;
  }
  auto read = read_pin_request(body(std::string(128, 'o'), {7, 3, 7}), "Fyers", "XA1", known);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->owner, std::string(128, 'o'));
  EXPECT_EQ(read->tokens, (std::set<std::uint32_t>{3, 7}));
  // The limit counts entries before duplicates collapse: 3000 copies of one token pass, and 3001
  // copies fail above although they name a single instrument.
  EXPECT_TRUE(read_pin_request(body("c", std::vector<int>(3000, 1)), "Fyers", "XA1", known));
}

// Order and duplicates are kept, so "2,1,2" gives three tokens, unlike pins, which become a set.
// One leading plus sign is allowed, but spaces, a minus sign and empty pieces, including one after
// a trailing comma, fail the whole text.
TEST(MarketRoutes, QuoteTokens) {
  const struct {
    std::string_view text;
    std::vector<std::uint32_t> tokens;
  } good[] = {
      {"1,2", {1, 2}},
      {"+7", {7}},
      {"2,1,2", {2, 1, 2}},
      {"4294967295", {4294967295U}},
  };
  for (const auto& c : good) EXPECT_EQ(parse_quote_tokens(c.text), c.tokens) << c.text;
  for (const std::string_view bad :
       {"", "1,,2", " 1", "1 ", "-1", "++1", "4294967296", "1,", "x"}) {
    EXPECT_EQ(parse_quote_tokens(bad).error(), "Invalid quote token") << bad;
  }
}

using Checked = std::expected<std::size_t, std::string>;

TEST(MarketRoutes, AFailedCheckPutsTheOldValueBackAndRaisesNothing) {
  std::mutex change;
  std::mutex mu;
  foundation::runtime::Notify changed;
  std::vector<json> list = {json{{"underlying", "NIFTY"}}};
  ChartPins pins;
  const auto over = [] { return Checked(std::unexpected(std::string("limit"))); };
  EXPECT_EQ(replace_chain_subscriptions({change, changed}, mu, list,
                                        {json::object(), json::object()}, over)
                .error(),
            "limit");
  EXPECT_EQ(list, (std::vector<json>{json{{"underlying", "NIFTY"}}}));
  // Owner "a" had no entry before, so undoing the change must remove it again and not leave an
  // empty set behind.
  EXPECT_EQ(replace_owner_pins({change, changed}, mu, pins, "a", {1, 2}, over).error(), "limit");
  EXPECT_TRUE(pins.empty());
  pins["a"] = {3};
  EXPECT_EQ(replace_owner_pins({change, changed}, mu, pins, "a", {}, over).error(), "limit");
  EXPECT_EQ(pins, (ChartPins{{"a", {3}}}));
  EXPECT_EQ(changed.epoch(), 0u);

  // The check runs after the new value is in place and its result is returned. It counts 1 because
  // an owner with no tokens keeps its entry.
  EXPECT_EQ(replace_owner_pins({change, changed}, mu, pins, "a", {},
                               [&] { return Checked(pins.size()); }),
            Checked(1));
  EXPECT_EQ(pins, (ChartPins{{"a", {}}}));
  // The epoch moves once for the one change that stood; the three failed ones left it at 0, so
  // waiters are not woken for a value that was put back.
  EXPECT_EQ(changed.epoch(), 1u);
}

// A change that stands while another one over the limit is tried and undone at the same time:
// the standing one is never lost to the other's rollback.
TEST(MarketRoutes, AChangeThatStoodIsNeverUndoneByAnothersRollback) {
  std::mutex change;
  std::mutex mu;
  foundation::runtime::Notify changed;
  std::vector<json> list;
  const auto limit = [&] {
    // A check that takes a while, as the real one does, so that the other change can come in.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    // The check takes `mu` itself, so it must be called with `mu` released: a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard lock(mu);
    return list.size() > 1 ? Checked(std::unexpected(std::string("limit"))) : Checked(list.size());
  };
  // The overlap depends on thread timing, hence the many rounds. Without one lock around write,
  // check and rollback, the failing call could save the old list, let the standing one in, and
  // then restore the old list over it. The round number makes such a leftover visible.
  for (int round = 0; round < 200; ++round) {
    const json standing = {{"round", round}};
    std::thread failing([&] {
      (void)replace_chain_subscriptions({change, changed}, mu, list,
                                        {json::object(), json::object()}, limit);
    });
    // An EXPECT, because an ASSERT would return here with the other thread unjoined, and
    // destroying a joinable std::thread ends the program. One entry is within the limit, so
    // failure would mean the check had seen the other call's two.
    EXPECT_TRUE(replace_chain_subscriptions({change, changed}, mu, list, {standing}, limit));
    failing.join();
    std::lock_guard lock(mu);
    ASSERT_EQ(list, std::vector<json>{standing}) << round;
  }
}

}  // namespace
}  // namespace broker_core::routes
