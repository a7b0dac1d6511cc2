// The Fyers option chains: snapshots with their analytics, and the chain queries.
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/market/events.h"
#include "fyers-backend/src/market/symbol_master.h"
#include "fyers-backend/tests/market_rig.h"

#include "broker-core/src/feed/chains.h"
#include "broker-core/src/market/derived.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/fyers/fake_symbol_master.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

namespace fm = fyers_backend::market;
namespace bm = broker_core::market;
using fm::fyers_publish_ticks;
using nlohmann::json;

// An event's value as a market-stream client reads it: the chain rows travel as their written
// text.
json as_sent(const json& value) {
  // An event's rows can be indexed only after this round trip, so tests pass an event through here
  // before they look into "rows".
  return foundation::json::parse(foundation::json::write(value)).value();
}

json nifty_subscription() {
  return json{{"expiry", "2026-03-10"}, {"underlying", "NIFTY"}};
}

// Tests install a catalog, choose chains by subscription or pin, and publish ticks into the shared
// quote cache. They then read the outcome in one of two ways: snapshots() builds the envelopes and
// returns them, while fyers_publish_chain_analytics sends events that drain() collects.
class FyersChains : public FyersMarketRig {
 protected:
  // Replaces the whole list. Its order matters, as snapshots come out in it and the overview
  // describes its first entry.
  void subscribe(std::vector<json> subscriptions) {
    std::lock_guard lock(state().chain_subscriptions_mu);
    state().chain_subscriptions = std::move(subscriptions);
  }
  void pin(std::set<std::uint32_t> tokens) {
    std::lock_guard lock(state().pins_mu);
    // The pins are kept under one key, so a second call replaces the first set and does not add to
    // it.
    state().pins["chart"] = std::move(tokens);
  }
  // Spot 22000 and every leg priced: calls 230, 160, 100 and puts 110, 150, 200 by strike.
  void price_chain(double spot = 22000.0) {
    // The middle strike gives the numbers used below: its straddle is 160 + 150 = 310 and its
    // forward is 22000 + 160 - 150 = 22010. The events of these ticks are drained at the end, so a
    // test sees just those it causes later.
    fyers_publish_ticks(state(), full_tick(kNifty, spot));
    const double calls[] = {230, 160, 100};
    const double puts[] = {110, 150, 200};
    for (int i = 0; i < 3; ++i) {
      Tick call = full_tick(11 + i, calls[i]);
      // Calls get open interest and puts get none, so one row can show both a number (1001 for
      // token 12) and a null.
      call.oi = 1000 + i;
      fyers_publish_ticks(state(), call);
      fyers_publish_ticks(state(), full_tick(21 + i, puts[i]));
    }
    (void)drain();
  }
  std::vector<json> snapshots() {
    std::vector<json> out;
    // Builds without publishing, so nothing has to be drained afterwards.
    for (const json& envelope : fm::fyers_build_chain_snapshots(state())) {
      out.push_back(as_sent(envelope));
    }
    return out;
  }
};

TEST_F(FyersChains, NoSubscriptionAndNoPinGiveNoEvent) {
  install_catalog(nifty_catalog());
  price_chain();
  pin({kNifty, kFuture});  // pins that are not options make no chain
  fm::fyers_publish_chain_analytics(state());
  EXPECT_TRUE(drain().empty());
}

TEST_F(FyersChains, EachSubscriptionPublishesItsDerivedEventsThenItsSnapshot) {
  install_catalog(nifty_catalog());
  subscribe({nifty_subscription()});
  price_chain();
  // Separates two times: the ticks keep their receive time of 04:00:00.000, while the straddle is
  // stamped with the time of publishing, 04:00:00.250.
  wall_->advance(250ms);
  fm::fyers_publish_chain_analytics(state());
  const auto events = drain();
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"atm_strike_update", "synthetic_futures_update",
                                      "atm_straddle_update", "option_chain_snapshot"}));
  EXPECT_EQ(events[0].data.dump(),
            R"({"atm_strike":22000.0,"expiry":"2026-03-10","index":"NIFTY"})");
  // The forward is strike + call - put at the middle strike, 22000 + 160 - 150, and so lies 10
  // above the spot.
  EXPECT_EQ(events[1].data.dump(), R"({"expiry":"2026-03-10","index":"NIFTY","price":22010.0})");
  const std::string straddle =
      R"({"expiry":"2026-03-10","strike":22000.0,"time":"2026-03-05T04:00:00.250+00:00",)"
      R"("underlying":"NIFTY","value":310.0})";
  EXPECT_EQ(events[2].data.dump(), straddle);
  const json data = as_sent(events[3].data);
  EXPECT_EQ(data["index"], "NIFTY");
  EXPECT_EQ(data["expiry"], "2026-03-10");
  EXPECT_EQ(data["atm_strike"], 22000.0);
  EXPECT_EQ(data["synthetic_futures"], 22010.0);
  ASSERT_EQ(data["rows"].size(), 3u);
  const json& row = data["rows"][1];
  EXPECT_EQ(row["strike"], 22000.0);
  EXPECT_EQ(row["ce_id"], 12);
  EXPECT_EQ(row["ce_lot"], 75);
  EXPECT_EQ(row["ce_price"], 160.0);
  EXPECT_EQ(row["ce_oi"], 1001);
  // 04:00:00.000 UTC in milliseconds: the time the tick came in, without the 250 ms that passed
  // before the snapshot.
  EXPECT_EQ(row["ce_received_at"], 1772683200000);
  EXPECT_TRUE(row["pe_oi"].is_null());
  EXPECT_EQ(row["straddle"], 310.0);
  ASSERT_TRUE(row["ce_greeks"].is_object());
  // Signs are checked, not exact values: volatility is positive, a call gains when the index rises
  // and a put loses.
  EXPECT_GT(row["ce_greeks"]["iv"].get<double>(), 0.0);
  EXPECT_GT(row["ce_greeks"]["delta"].get<double>(), 0.0);
  EXPECT_LT(row["pe_greeks"]["delta"].get<double>(), 0.0);
  std::vector<double> strikes;
  for (const json& r : data["rows"]) strikes.push_back(r["strike"].get<double>());
  // Rows run by rising strike.
  EXPECT_EQ(strikes, (std::vector<double>{21900, 22000, 22100}));

  // The straddle goes to the chart store through a recorder, which has to be flushed before the
  // store is read.
  ASSERT_TRUE(rt_.block_on(broker_core::charts::flush_chart_recorder(state().chart_recorder)));
  const auto atm = broker_core::charts::read_chart_records(state().chart_store, "atm",
                                                           "NIFTY:2026-03-10", "2026-03-05");
  ASSERT_TRUE(atm.has_value());
  ASSERT_EQ(atm->size(), 1u);
  // The stored record is the same text as the published straddle event, so a chart reads alike
  // from the store and from the stream.
  EXPECT_EQ((*atm)[0].dump(), straddle);
}

TEST_F(FyersChains, APinnedContractOfAnUncoveredExpiryAddsASnapshotAfterTheSubscribedOnes) {
  auto records = nifty_catalog();
  records.push_back(option_record(31, "NIFTY", "2026-03-17", 22000, "CE"));
  records.push_back(option_record(32, "NIFTY", "2026-03-17", 22000, "PE"));
  install_catalog(records);
  subscribe({nifty_subscription()});
  pin({32, 12, 31});  // 12 is covered; 31 and 32 share one chain
  const auto list = snapshots();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["data"]["expiry"], "2026-03-10");
  EXPECT_EQ(list[1]["event"], "option_chain_snapshot");
  EXPECT_EQ(list[1]["data"]["expiry"], "2026-03-17");
  EXPECT_EQ(list[1]["data"]["index"], "NIFTY");
  // Tokens 31 and 32 are the call and the put of one strike, so they fill the two sides of a
  // single row.
  EXPECT_EQ(list[1]["data"]["rows"].size(), 1u);
}

// Rows are keyed by the strike in hundredths, so 22300.004 and 22300.0 share one row. The first
// contract gives that row its strike and the later one its call values.
TEST_F(FyersChains, RowsShowOnlyWhatTheirLegsHave) {
  auto records = nifty_catalog();
  records.push_back(option_record(14, "NIFTY", kExpiry, 22200, "CE"));      // call only
  records.push_back(option_record(15, "NIFTY", kExpiry, 22300.004, "CE"));  // key 2230000
  records.push_back(option_record(16, "NIFTY", kExpiry, 22300.0, "CE"));    // same key, later
  install_catalog(records);
  subscribe({nifty_subscription()});
  price_chain();
  fyers_publish_ticks(state(), full_tick(14, 60.0));
  Tick earlier = full_tick(15, 40.0);
  // The overwritten contract has open interest and its successor has none. A null in the shared
  // row shows that nothing of the first call is left behind.
  earlier.oi = 300;
  fyers_publish_ticks(state(), earlier);
  fyers_publish_ticks(state(), full_tick(16, 45.0));
  // Copied, not referenced: the list that snapshots() returns is gone at the end of this
  // statement.
  const json rows = snapshots()[0]["data"]["rows"];
  // Three strikes from the catalog, the call at 22200, and one row for the two contracts at 22300.
  ASSERT_EQ(rows.size(), 5u);
  const json& call_only = rows[3];
  EXPECT_EQ(call_only["strike"], 22200.0);
  EXPECT_EQ(call_only["ce_id"], 14);
  EXPECT_EQ(call_only["ce_price"], 60.0);
  EXPECT_TRUE(call_only["pe_id"].is_null());
  EXPECT_TRUE(call_only["pe_price"].is_null());
  EXPECT_TRUE(call_only["straddle"].is_null());
  // A side without a contract keeps its id and price as null but has no lot key. That is checked
  // with contains, because operator[] on a const json needs the key to exist.
  EXPECT_FALSE(call_only.contains("pe_lot"));
  const json& shared = rows[4];
  EXPECT_EQ(shared["strike"], 22300.004);  // the strike of the contract that made the row
  EXPECT_EQ(shared["ce_id"], 16);          // the later contract's keys
  EXPECT_EQ(shared["ce_price"], 45.0);
  EXPECT_TRUE(shared["ce_oi"].is_null());
}

TEST_F(FyersChains, ALegWithoutAPricedTickShowsOnlyItsIdAndLot) {
  install_catalog(nifty_catalog());
  subscribe({nifty_subscription()});
  fyers_publish_ticks(state(), full_tick(kNifty, 22000.0));
  fyers_publish_ticks(state(), full_tick(22, 150.0));
  // A price of 0 counts as no price, so this leg must look the same as one that has no tick.
  fm::fyers_seed_quote(state(), full_tick(13, 0.0));  // priced 0
  const json rows = snapshots()[0]["data"]["rows"];
  // Comparing the full text also proves what is absent: a leg without a price has no keys for open
  // interest, receive time or Greeks.
  EXPECT_EQ(rows[0].dump(),
            R"({"ce_id":11,"ce_lot":75,"ce_price":null,"pe_id":21,"pe_lot":75,"pe_price":null,)"
            R"("straddle":null,"strike":21900.0})");
  EXPECT_EQ(rows[2].dump(),
            R"({"ce_id":13,"ce_lot":75,"ce_price":null,"pe_id":23,"pe_lot":75,"pe_price":null,)"
            R"("straddle":null,"strike":22100.0})");
  EXPECT_EQ(rows[1]["pe_price"], 150.0);
  // A straddle needs both prices, and here the put alone has one.
  EXPECT_TRUE(rows[1]["straddle"].is_null());
}

TEST_F(FyersChains, ASeededLegShowsItsPriceWithoutReceiveTimeOrGreeks) {
  install_catalog(nifty_catalog());
  subscribe({nifty_subscription()});
  price_chain();
  // Drops the live ticks, so that token 12 has its seeded quote and nothing else. The index and
  // the put are then published again to make them fresh.
  state().quotes.clear();
  fyers_publish_ticks(state(), full_tick(kNifty, 22000.0));
  fyers_publish_ticks(state(), full_tick(22, 150.0));
  Tick seeded = full_tick(12, 160.0);
  seeded.oi = 7;
  fm::fyers_seed_quote(state(), seeded);
  const json row = snapshots()[0]["data"]["rows"][1];
  EXPECT_EQ(row["ce_price"], 160.0);
  EXPECT_EQ(row["ce_oi"], 7);
  // Seeding gives a price but no receive time, and Greeks are worked out from fresh quotes only.
  EXPECT_TRUE(row["ce_received_at"].is_null());
  EXPECT_TRUE(row["ce_greeks"].is_null());
  EXPECT_TRUE(row["pe_greeks"].is_object());  // priced from its own fresh quote
}

TEST_F(FyersChains, AStaleIndexQuoteNullsEveryGreekAndTheForward) {
  install_catalog(nifty_catalog());
  subscribe({nifty_subscription()});
  price_chain();
  // 16 s is long enough for the index quote to go stale. The six legs are published again after
  // it, which leaves the index as the one stale input.
  wall_->advance(16s);
  for (std::uint32_t token : {11u, 12u, 13u, 21u, 22u, 23u}) {
    fyers_publish_ticks(state(), full_tick(token, 100.0 + token));
  }
  (void)drain();
  fm::fyers_publish_chain_analytics(state());
  const auto events = drain();
  // The three derived events rest on a fresh index price, so without one the snapshot goes out
  // alone.
  ASSERT_EQ(names(events), std::vector<std::string>{"option_chain_snapshot"});
  const json data = as_sent(events[0].data);
  EXPECT_TRUE(data["atm_strike"].is_null());
  EXPECT_TRUE(data["synthetic_futures"].is_null());
  for (const json& row : data["rows"]) {
    // The legs' own prices are fresh and stay visible; what is derived from the index is withheld.
    EXPECT_TRUE(row["ce_price"].is_number());
    EXPECT_TRUE(row["ce_greeks"].is_null());
    EXPECT_TRUE(row["pe_greeks"].is_null());
  }
}

TEST_F(FyersChains, AnAtmStrikeWithoutBothLegPricesGivesNoStraddle) {
  install_catalog(nifty_catalog());
  subscribe({nifty_subscription()});
  // Spot 22040: the pair at 22000 gives 22000 + 200 - 100 = 22100, whose put has no price.
  fyers_publish_ticks(state(), full_tick(kNifty, 22040.0));
  fyers_publish_ticks(state(), full_tick(12, 200.0));
  fyers_publish_ticks(state(), full_tick(22, 100.0));
  fyers_publish_ticks(state(), full_tick(13, 90.0));
  (void)drain();
  fm::fyers_publish_chain_analytics(state());
  const auto events = drain();
  // The missing straddle leaves out its own event and nothing else; the other three keep their
  // order.
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"atm_strike_update", "synthetic_futures_update",
                                      "option_chain_snapshot"}));
  // The strike is chosen by the forward of 22100 and not by the spot: 22040 would be nearest to
  // 22000.
  EXPECT_EQ(events[0].data["atm_strike"], 22100.0);
  // Flushed first, so that an empty result means nothing was recorded and not that a record is
  // still waiting.
  ASSERT_TRUE(rt_.block_on(broker_core::charts::flush_chart_recorder(state().chart_recorder)));
  const auto atm = broker_core::charts::read_chart_records(state().chart_store, "atm",
                                                           "NIFTY:2026-03-10", "2026-03-05");
  ASSERT_TRUE(atm.has_value());
  EXPECT_TRUE(atm->empty());
}

// The chain is fully priced, but without an expiry no contract matches, so the envelope is sent
// with empty rows and null values.
TEST_F(FyersChains, ASubscriptionWithoutExpiryGivesAnEmptyExpiryAndNoRows) {
  install_catalog(nifty_catalog());
  subscribe({json{{"underlying", "NIFTY"}}});
  price_chain();
  const auto list = snapshots();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(
      list[0]["data"].dump(),
      R"({"atm_strike":null,"expiry":"","index":"NIFTY","rows":[],"synthetic_futures":null})");
}

TEST_F(FyersChains, ExpiriesFollowTheIndianDate) {
  auto records = nifty_catalog();
  // Expired the day before the earliest case in Indian time, so none of the lists below holds it.
  records.push_back(option_record(70, "NIFTY", "2026-03-04", 22000, "PE"));
  records.push_back(option_record(71, "NIFTY", "2026-03-05", 22000, "CE"));
  records.push_back(option_record(72, "NIFTY", "2026-03-05", 22100, "PE"));
  records.push_back(option_record(73, "BANKNIFTY", "2026-03-12", 48000, "CE"));
  install_catalog(records);
  // India is 5:30 ahead of UTC, so its day changes at 18:30 UTC. An expiry stays listed through
  // the whole of its own day and goes at that moment. The call and the put that expire on the 5th
  // give one entry.
  const struct {
    const char* now;
    std::vector<std::string> nifty;
  } cases[] = {
      {"2026-03-04T20:00:00+00:00", {"2026-03-05", "2026-03-10"}},  // 01:30 IST on the 5th
      {"2026-03-05T03:00:00+00:00", {"2026-03-05", "2026-03-10"}},  // before the market opens
      {"2026-03-05T18:29:59+00:00", {"2026-03-05", "2026-03-10"}},
      {"2026-03-05T18:30:00+00:00", {"2026-03-10"}},  // already the 6th in India
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    wall_->set(at(c.now));
    EXPECT_EQ(fm::fyers_option_expiries(state(), "NIFTY"), c.nifty);  // not the future's
  }
  EXPECT_EQ(fm::fyers_option_expiries(state(), "BANKNIFTY"),
            std::vector<std::string>{"2026-03-12"});
  // Underlyings are matched with their case.
  EXPECT_TRUE(fm::fyers_option_expiries(state(), "nifty").empty());
}

TEST_F(FyersChains, TheOverviewDescribesTheFirstSubscription) {
  auto records = nifty_catalog();
  records.push_back(option_record(73, "BANKNIFTY", "2026-03-12", 48000, "CE"));
  install_catalog(records);
  // The reply names these six in this order even though the catalog has contracts for just two of
  // them.
  const json underlyings =
      json::array({"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"});

  // Without a subscription the expiries are those of NIFTY, the selection is null, and the spots
  // are an empty object because no index has been quoted.
  json reply = fm::fyers_option_chain_overview(state());
  const json empty{{"expiries", json::array({"2026-03-10"})},
                   {"selection", nullptr},
                   {"spots", json::object()},
                   {"success", true},
                   {"underlyings", underlyings}};
  EXPECT_EQ(reply, empty);

  json sub = nifty_subscription();
  // A lower bound alone: it comes back as lower_strike, while upper_strike stays null.
  sub["strike_min"] = 21900;
  subscribe({sub, json{{"expiry", "2026-03-12"}, {"underlying", "BANKNIFTY"}}});
  reply = fm::fyers_option_chain_overview(state());
  EXPECT_EQ(reply["selection"].dump(),
            R"({"exchange":"NFO","expiry":"2026-03-10","lot_size":75,"lower_strike":21900,)"
            R"("master_name":"NIFTY","tick_size":0.05,"underlying":"NIFTY","upper_strike":null})");
  EXPECT_EQ(fm::fyers_describe_chain_selection(state(), sub)["expiry"], "2026-03-10");

  // No CE or PE contract of that expiry: no selection, but the underlying's expiries.
  subscribe({json{{"expiry", "2026-03-19"}, {"underlying", "BANKNIFTY"}}});
  reply = fm::fyers_option_chain_overview(state());
  EXPECT_TRUE(reply["selection"].is_null());
  EXPECT_EQ(reply["expiries"], json({"2026-03-12"}));
  // An underlying that is no text, a value that is no object and a missing expiry each give null
  // instead of an error.
  for (const json& bad : {json{{"underlying", 5}, {"expiry", "2026-03-10"}}, json::array(),
                          json{{"underlying", "NIFTY"}}}) {
    EXPECT_TRUE(fm::fyers_describe_chain_selection(state(), bad).is_null()) << bad.dump();
  }
}

// Where two indices share a name, the later one in the catalog wins and not the latest tick: token
// 4 was published first, yet its 22001 is shown. FINNIFTY has no quote and is left out.
TEST_F(FyersChains, SpotsShowEveryCachedIndexWhateverItsAge) {
  auto records = nifty_catalog();
  records.push_back(index_record(2, "BANKNIFTY"));
  records.push_back(index_record(3, "FINNIFTY"));
  records.push_back(index_record(4, "NIFTY"));  // a second NIFTY index, later in the catalog
  install_catalog(records);
  fyers_publish_ticks(state(), full_tick(4, 22001.0));
  fyers_publish_ticks(state(), full_tick(kNifty, 22000.0));
  fyers_publish_ticks(state(), full_tick(2, 48000.0));
  wall_->advance(60s);  // stale, still shown
  // The quote cache is passed by reference, so the lock has to last through the call.
  std::lock_guard lock(state().quotes_mu);
  EXPECT_EQ(
      fm::fyers_index_spots(*fyers_backend::state::fyers_catalog_snapshot(state()), state().quotes)
          .dump(),
      R"({"BANKNIFTY":48000.0,"NIFTY":22001.0})");
}

// The future with the same underlying and expiry must not be found, as a chain is made of calls
// and puts.
TEST_F(FyersChains, TheContractsFilterNeedsTheUnderlyingAndTheExpiry) {
  auto records = nifty_catalog();
  records.push_back(future_record(51, "NIFTY", "2026-03-10"));
  const std::map<std::string, std::string> both = {{"expiry", "2026-03-10"},
                                                   {"underlying", "NIFTY"}};
  std::vector<std::uint32_t> found;
  // Each search starts one past the last match. Starting at *i again would find the same contract
  // for ever.
  for (auto i = fm::fyers_next_chain_contract(records, 0, both); i;
       i = fm::fyers_next_chain_contract(records, *i + 1, both)) {
    found.push_back(records[*i].token);
  }
  EXPECT_EQ(found, (std::vector<std::uint32_t>{11, 21, 12, 22, 13, 23}));
  // A filter with one of its two keys matches nothing; it does not widen to the whole underlying
  // or the whole expiry.
  EXPECT_FALSE(fm::fyers_next_chain_contract(records, 0, {{"underlying", "NIFTY"}}));
  EXPECT_FALSE(fm::fyers_next_chain_contract(records, 0, {{"expiry", "2026-03-10"}}));
}

// The index form against the walks written as the chain rules say, on a generated catalog.
TEST_F(FyersChains, TheMarketIndexGivesWhatTheCatalogWalksGive) {
  testing::fakes::fyers::MasterOptions options;
  options.records = 6000;
  // The same moment as the rig's wall clock at its start, 2026-03-05 04:00 UTC, so the generated
  // expiries fit the time used for pricing.
  options.now_unix = 1772683200;
  std::vector<Instrument> records;
  for (const auto& master : testing::fakes::fyers::generate_symbol_masters(options)) {
    auto parsed = fm::fyers_parse_symbol_master(master.json);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Appended in the order of the masters. The walks below depend on this order, since it decides
    // the first match and which contract overwrites another.
    records.insert(records.end(), parsed->begin(), parsed->end());
  }
  // The generator's indices name no option underlying: give them those of the options, in turn,
  // so that chains have a spot.
  std::vector<std::string> names;
  for (const auto& r : records) {
    if ((r.option == "CE" || r.option == "PE") &&
        std::ranges::find(names, r.underlying) == names.end()) {
      names.push_back(r.underlying);
    }
  }
  // An empty list would make the remainder below a division by zero.
  ASSERT_FALSE(names.empty());
  std::size_t next = 0;
  for (auto& r : records) {
    // Goes round the list: with three names the fourth index gets the first name again, so several
    // indices can share an underlying.
    if (r.segment == "IDX_I") r.underlying = names[next++ % names.size()];
  }
  install_catalog(records);
  const auto catalog = fyers_backend::state::fyers_catalog_snapshot(state());

  // Two subscriptions: the first two (underlying, expiry) pairs of options with an index.
  std::set<std::string> indexed;
  for (const auto& r : records) {
    // Chains are picked only from underlyings with an index, because without a spot there would be
    // no Greeks to compare.
    if (r.segment == "IDX_I") indexed.insert(r.underlying);
  }
  std::vector<json> subs;
  for (const auto& r : records) {
    if ((r.option != "CE" && r.option != "PE") || !r.expiry || !indexed.contains(r.underlying)) {
      continue;
    }
    json s{{"expiry", *r.expiry}, {"underlying", r.underlying}};
    // Many contracts share an expiry, so a pair is added once; the loop ends at the second pair.
    if (std::ranges::find(subs, s) == subs.end()) subs.push_back(s);
    if (subs.size() == 2) break;
  }
  ASSERT_EQ(subs.size(), 2u);
  subscribe(subs);
  // Price every index near the middle strike of the first chain, and two thirds of the legs.
  std::mt19937 random(7);
  std::vector<std::uint32_t> pins;
  for (const auto& r : records) {
    if (r.segment == "IDX_I") fyers_publish_ticks(state(), full_tick(r.token, 22000.0));
    if (fyers_backend::market::fyers_instrument_in_selections(r, subs) && r.strike &&
        random() % 3 != 0) {
      // Prices run from 50 to 449. About one leg in three stays unpriced, so the comparison also
      // meets rows with gaps.
      fyers_publish_ticks(state(), full_tick(r.token, 50.0 + random() % 400));
    }
    if (r.option == "PE" && r.expiry && pins.size() < 3 && random() % 50 == 0) {
      pins.push_back(r.token);
    }
  }
  pin({pins.begin(), pins.end()});

  // The selections: the subscriptions, then each pinned contract's uncovered pair, walked.
  std::vector<json> walked = subs;
  for (const auto& r : records) {
    if (std::ranges::find(pins, r.token) == pins.end() || (r.option != "CE" && r.option != "PE") ||
        !r.expiry) {
      continue;
    }
    // Checks the subscriptions and the pairs already added, so two pins in one chain add it once.
    const bool listed = std::ranges::any_of(walked, [&](const json& s) {
      return s["underlying"] == r.underlying && s["expiry"] == *r.expiry;
    });
    if (!listed) walked.push_back(json{{"expiry", *r.expiry}, {"underlying", r.underlying}});
  }
  const auto built = snapshots();
  // Must hold before the loop below, which indexes both lists with the same s.
  ASSERT_EQ(built.size(), walked.size());

  // The pricing list of the rules and an index over it alone.
  std::vector<bm::MasterInstrument> pricing;
  for (const auto& r : records) {
    // Keeps the contracts of the chosen chains in catalog order. The smaller index made from them
    // has to price like the one over the whole catalog.
    if (fm::fyers_instrument_in_selections(r, walked)) {
      pricing.push_back(fm::fyers_kite_instrument(r));
    }
  }
  const bm::MarketIndex listed(pricing);
  // Taken after snapshots() has read the cache and held to the end, because quotes is a reference
  // into the shared state.
  std::lock_guard lock(state().quotes_mu);
  const bm::QuoteCache& quotes = state().quotes;
  // The clock has not moved since the snapshots were built, so time to expiry, and with it the
  // Greeks, can be compared for exact equality.
  const auto now = wall_->now();
  std::size_t forwards = 0;
  std::size_t greeks_shown = 0;
  for (std::size_t s = 0; s < walked.size(); ++s) {
    const std::string u = walked[s]["underlying"];
    const std::string e = walked[s]["expiry"];
    SCOPED_TRACE(u + " " + e);
    const json& data = built[s]["data"];
    EXPECT_EQ(data["index"], u);
    EXPECT_EQ(data["expiry"], e);
    // Both contexts get the same spot, 0.06 and time, so a difference between them can come only
    // from the index they read.
    const auto whole = bm::underlying_pricing_context(
        fyers_backend::state::fyers_market_index(*catalog), quotes, u, e, 0.06, now);
    const auto part = bm::underlying_pricing_context(listed, quotes, u, e, 0.06, now);
    ASSERT_EQ(whole.has_value(), part.has_value());
    if (whole) {
      EXPECT_EQ(whole->underlying_price, part->underlying_price);
      EXPECT_EQ(whole->time_to_expiry, part->time_to_expiry);
      EXPECT_EQ(whole->atm_strike, part->atm_strike);
    }
    const auto forward = bm::synthetic_forward_from_chain(listed, quotes, u, e);
    forwards += forward ? 1 : 0;
    // The pair holds the strike first and the forward price second; where there is no forward,
    // both fields must be null.
    EXPECT_EQ(data["atm_strike"], forward ? json(forward->first) : json());
    EXPECT_EQ(data["synthetic_futures"], forward ? json(forward->second) : json());

    // Rows walked: key -> (first strike, call token, put token), later contracts overwriting.
    std::map<std::int64_t, std::tuple<double, json, json>> rows;
    std::size_t position = 0;
    for (const auto& r : records) {
      // The record's row in the pricing list (meaningful for the records it holds).
      const auto row_in_list = static_cast<std::uint32_t>(position);
      // Has to come before the continue below: the pricing list also holds contracts of the other
      // chains, and missing one would shift each later row number. The third selected record thus
      // has row 2.
      if (fm::fyers_instrument_in_selections(r, walked)) ++position;
      if (r.underlying != u || !r.expiry || *r.expiry != e || !r.strike ||
          (r.option != "CE" && r.option != "PE")) {
        continue;
      }
      const std::int64_t key = broker_core::feed::chain_strike_key(*r.strike);
      // try_emplace leaves an existing row alone, so the strike stays that of the first contract,
      // while the token assigned next replaces the earlier one.
      auto [it, fresh] = rows.try_emplace(key, *r.strike, json(), json());
      (r.option == "CE" ? std::get<1>(it->second) : std::get<2>(it->second)) = r.token;
      // The leg's Greeks from the pricing list's own row.
      const Tick* tick = quotes.tick(r.token);
      // Skipped only after the token is entered, because an unpriced leg still has its place in
      // the row. It has no Greeks key to compare.
      if (!tick || !(tick->last_price > 0)) continue;
      // The row number is valid here: a contract that matches this pair is also in the selections
      // and so in the pricing list.
      const auto greeks = part ? bm::option_leg_greeks(*part, row_in_list) : std::nullopt;
      const json expected = greeks ? broker_core::payoff::greeks_to_json(*greeks) : json();
      const std::string side = r.option == "CE" ? "ce" : "pe";
      for (const json& row : data["rows"]) {
        // A contract overwritten by a later one on its key is not shown.
        if (row[side + "_id"] != r.token) continue;
        EXPECT_EQ(row[side + "_greeks"], expected) << r.token;
        // Counts real Greeks and not matching nulls, so that the check after the loop can tell
        // whether anything was compared.
        greeks_shown += expected.is_object() ? 1 : 0;
      }
    }
    // Stops on a wrong size, since the rows are indexed below by the count of the walked ones.
    ASSERT_EQ(data["rows"].size(), rows.size());
    std::size_t i = 0;
    for (const auto& [key, row] : rows) {
      const json& got = data["rows"][i++];
      EXPECT_EQ(got["strike"], std::get<0>(row));
      EXPECT_EQ(got["ce_id"], std::get<1>(row));
      EXPECT_EQ(got["pe_id"], std::get<2>(row));
    }
  }

  // The comparison is not an empty one. (The generator lists one option type per underlying, so
  // these chains have no call/put pair and no forward; the small chains above have both.)
  EXPECT_EQ(forwards, 0u);
  // A floor rather than an exact count: enough legs must have had Greeks for their comparison to
  // mean something.
  EXPECT_GE(greeks_shown, 10u);

  // The spots and the first-match descriptor, walked.
  json spots = json::object();
  for (const auto& r : records) {
    // Later indices overwrite earlier ones of the same name, the rule that the small test of spots
    // checks by hand.
    if (r.segment == "IDX_I" && quotes.tick(r.token))
      spots[r.underlying] = quotes.tick(r.token)->last_price;
  }
  EXPECT_EQ(fm::fyers_index_spots(*catalog, quotes), spots);
  // The descriptor takes its values from the first option of the pair in catalog order. The second
  // subscription is used, so that the match is not simply the first chain of the catalog.
  const auto first = std::ranges::find_if(records, [&](const Instrument& r) {
    return r.underlying == subs[1]["underlying"] && r.expiry && *r.expiry == subs[1]["expiry"] &&
           (r.option == "CE" || r.option == "PE");
  });
  // Guards the reads through first below, which would be undefined at the end of the list.
  ASSERT_NE(first, records.end());
  const json described = broker_core::feed::describe_chain_selection(
      fyers_backend::state::fyers_market_index(*catalog), subs[1]);
  EXPECT_EQ(described["exchange"], first->exchange);
  EXPECT_EQ(described["lot_size"], first->lot);
  EXPECT_EQ(described["tick_size"], first->tick);
}

}  // namespace
}  // namespace fyers_test
