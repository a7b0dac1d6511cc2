/*
 * Checks how events and errors go out on the market and trading streams, and how the catalog,
 * order and option chain lookups answer. Tests on FyersRig drive a live state: they move its
 * clock, install catalogs and read its broadcast channels. The others pass hand-built catalogs or
 * json and need no state. A receiver gets just what is sent after it subscribes, so tests that
 * expect an event subscribe before they publish. try_recv does not wait, which lets an empty
 * stream be checked directly.
 */
#include "fyers-backend/src/state/publish.h"

#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

using fyers_backend::state::fyers_publish_event;
using fyers_backend::state::fyers_report_error;
using fyers_backend::state::FyersCatalog;
using fyers_backend::state::FyersStream;

// Subscribes after publishing on purpose. Each receiver must report Empty, so neither event was
// kept for latecomers.
TEST_F(FyersRig, PublishingWithoutAReceiverIsSilentAndLeavesNothingForLaterOnes) {
  fyers_publish_event(state(), FyersStream::Market, "market_data", {{"instrument_token", 5}});
  fyers_publish_event(state(), FyersStream::Trading, "order", {{"order_id", "1"}});
  auto market = state().market_events.subscribe();
  auto trading = state().trading_events.subscribe();
  EXPECT_EQ(market.try_recv().error().kind, rt::broadcast::RecvError::Kind::Empty);
  EXPECT_EQ(trading.try_recv().error().kind, rt::broadcast::RecvError::Kind::Empty);
}

TEST_F(FyersRig, EachStreamCarriesItsOwnEventsStampedByTheStatesClock) {
  auto market = state().market_events.subscribe();
  auto trading = state().trading_events.subscribe();
  fyers_publish_event(state(), FyersStream::Trading, "order", {{"order_id", "260305000001"}});
  // Moves the clock between the two events so that their stamps differ. The first is on a whole
  // second and prints no fraction; the second prints .500.
  wall_->advance(1500ms);
  fyers_publish_event(state(), FyersStream::Market, "spot_update", {{"last_price", 22001.5}});
  auto order = trading.try_recv();
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ((*order)->event, "order");
  EXPECT_EQ((*order)->data, nlohmann::json({{"order_id", "260305000001"}}));
  EXPECT_EQ((*order)->ts, "2026-03-05T04:00:00+00:00");
  auto spot = market.try_recv();
  ASSERT_TRUE(spot.has_value());
  EXPECT_EQ((*spot)->event, "spot_update");
  EXPECT_EQ((*spot)->ts, "2026-03-05T04:00:01.500+00:00");
  // Both streams are drained by now, so a further event would mean one had also gone to the wrong
  // stream.
  EXPECT_FALSE(market.try_recv().has_value());
  EXPECT_FALSE(trading.try_recv().has_value());
}

TEST_F(FyersRig, AnErrorReportStoresTheTextAndNotifiesTheMarketStream) {
  auto market = state().market_events.subscribe();
  auto trading = state().trading_events.subscribe();
  EXPECT_EQ(fyers_backend::state::fyers_last_error(state()), "");
  // The empty text comes second so that it must overwrite the stored one, and it still has to send
  // a notification.
  for (const char* text : {"Fyers catalog download failed", ""}) {
    SCOPED_TRACE(text);
    fyers_report_error(state(), text);
    EXPECT_EQ(fyers_backend::state::fyers_last_error(state()), text);
    auto event = market.try_recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)->event, "notification");
    // Comparing the dumped text fixes the order of the members and rules out extra ones, which a
    // check of each member would miss.
    EXPECT_EQ(broker_core::events::event_json(**event)["data"].dump(),
              std::string(R"({"message":")") + text + R"(","type":"error"})");
  }
  EXPECT_FALSE(trading.try_recv().has_value());
}

TEST(FyersCatalogLookup, AStaleIndexStillFindsTheRecordByScanning) {
  FyersCatalog catalog;
  // Token 5 appears twice with different strikes, so the strike tells which path found it: 22200
  // through the index entry at position 2, 22000 by scanning from the front.
  catalog.records = {option_record(5, "NIFTY", "2026-03-10", 22000),
                     option_record(9, "NIFTY", "2026-03-10", 22100),
                     option_record(5, "NIFTY", "2026-03-10", 22200)};
  struct Case {
    const char* name;
    std::map<std::uint32_t, std::size_t> index;
    std::uint32_t token;
    std::optional<double> strike;  // none: absent
  };
  // An index entry is a hint that has to be checked. Position 7 lies past the three records, and
  // position 1 holds token 9 rather than 5; both fall back to the scan. Token 42 is pointed at
  // record 0, but no record carries it, so the answer is the error and not record 0.
  const std::vector<Case> cases = {
      {"indexed", {{5, 2}, {9, 1}}, 5, 22200},
      {"no entry: the first record by scan", {}, 5, 22000},
      {"entry past the end", {{9, 7}}, 9, 22100},
      {"entry naming another token", {{5, 1}}, 5, 22000},
      {"in neither", {{5, 0}}, 42, std::nullopt},
      {"index naming a record, token absent", {{42, 0}}, 42, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole index, so no entry carries over from the case before.
    catalog.token_index = {c.index.begin(), c.index.end()};
    auto found = fyers_backend::state::fyers_find_instrument(catalog, c.token);
    if (!c.strike) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), "Fyers instrument is absent from the current catalog");
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->token, c.token);
    EXPECT_EQ(found->strike, c.strike);
  }
}

TEST_F(FyersRig, TheStatesLookupReadsTheCatalogInstalledNow) {
  EXPECT_EQ(fyers_backend::state::fyers_catalog_instrument(state(), 5).error(),
            "Fyers instrument is absent from the current catalog");
  install_catalog({option_record(5, "NIFTY", "2026-03-10", 22000)});
  // Taken before the second install and held across it: installing must swap in a new catalog and
  // not edit the one a reader holds.
  const auto before = fyers_backend::state::fyers_catalog_snapshot(state());
  install_catalog({option_record(5, "BANKNIFTY", "2026-03-10", 48000)});
  auto found = fyers_backend::state::fyers_catalog_instrument(state(), 5);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->underlying, "BANKNIFTY");
  // A reader's copy of the earlier catalog stays whole.
  EXPECT_EQ(before->records.at(0).underlying, "NIFTY");
}

// The match is exact, so other case, the spelling CANCELED and a leading space all count as not
// final. A missing status, one that is not text, or a value that is not an object must give false
// rather than throw.
TEST(FyersTerminalStatus, OnlyTheFourFinalStatusesInUpperCase) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"status": "EXPIRED"})", true},
      {R"({"status": "CANCELLED"})", true},
      {R"({"status": "COMPLETE"})", true},
      {R"({"status": "REJECTED"})", true},
      {R"({"status": "rejected"})", false},
      {R"({"status": "CANCELED"})", false},
      {R"({"status": "Complete"})", false},
      {R"({"status": "OPEN"})", false},
      {R"({"status": "TRANSIT"})", false},
      {R"({"status": "UNKNOWN"})", false},
      {R"({"status": " REJECTED"})", false},
      {R"({"status": 5})", false},
      {R"({"status": null})", false},
      {R"({})", false},
      {R"(["REJECTED"])", false},
      {R"("REJECTED")", false},
  };
  for (const auto& [text, terminal] : cases) {
    EXPECT_EQ(fyers_backend::state::fyers_order_is_terminal(nlohmann::json::parse(text)), terminal)
        << text;
  }
}

TEST(FyersChainStrikes, StrikesOfOneUnderlyingAndExpiryInCatalogOrder) {
  auto no_strike = option_record(4, "NIFTY", "2026-03-10", 0);
  // This record matches the first case's underlying and expiry, yet it must add nothing to the
  // result because it has no strike.
  no_strike.strike.reset();
  auto no_expiry = option_record(6, "NIFTY", "", 22300);
  no_expiry.expiry.reset();
  auto blank = option_record(7, "", "", 100);
  const std::vector<Instrument> catalog = {
      option_record(1, "NIFTY", "2026-03-10", 22100),
      option_record(2, "NIFTY", "2026-03-17", 22000),
      option_record(3, "BANKNIFTY", "2026-03-10", 48000),
      no_strike,
      option_record(5, "NIFTY", "2026-03-10", 21900),
      no_expiry,
      blank,
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> query;
    std::vector<double> strikes;
  };
  // The first case returns 22100 before 21900, so strikes keep catalog order and are not sorted. A
  // missing parameter is read as empty text, which matches the blank record. The record whose
  // expiry was reset is not matched by that empty text, or the last case would return 22300.
  const std::vector<Case> cases = {
      {"one chain", {{"underlying", "NIFTY"}, {"expiry", "2026-03-10"}}, {22100, 21900}},
      {"another expiry", {{"underlying", "NIFTY"}, {"expiry", "2026-03-17"}}, {22000}},
      {"unknown underlying", {{"underlying", "SENSEX"}, {"expiry", "2026-03-10"}}, {}},
      {"no parameters: only the blank record", {}, {100}},
      {"no expiry parameter", {{"underlying", "NIFTY"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fyers_backend::state::fyers_chain_strikes(catalog, c.query), c.strikes);
  }
}

}  // namespace
}  // namespace fyers_test
