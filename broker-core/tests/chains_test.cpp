// The chain rows written straight into their text, against the same rows built as JSON objects
// and written by the house writer.
#include "broker-core/src/feed/chains.h"

#include "broker-core/src/market/derived.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace bf = broker_core::feed;
namespace bm = broker_core::market;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kExpiry = "2027-01-28";

bm::MasterInstrument index_row(std::uint32_t token) {
  // The index shares the name "NIFTY" with the option rows, and that name is the underlying the
  // tests ask for.
  bm::MasterInstrument r;
  r.instrument_token = token;
  r.tradingsymbol = "NIFTY 50";
  r.name = "NIFTY";
  r.segment = "INDICES";
  r.exchange = "NSE";
  return r;
}

bm::MasterInstrument option_row(std::uint32_t token, const char* type, double strike,
                                std::uint32_t lot = 75) {
  bm::MasterInstrument r;
  r.instrument_token = token;
  r.tradingsymbol = "NIFTY" + std::to_string(token);
  r.name = "NIFTY";
  r.expiry = kExpiry;
  r.strike = strike;
  r.lot_size = lot;
  r.instrument_type = type;
  r.segment = "NFO-OPT";
  r.exchange = "NFO";
  return r;
}

bm::Tick tick(std::uint32_t token, double price, std::optional<std::uint32_t> oi = std::nullopt) {
  bm::Tick t;
  t.instrument_token = token;
  t.last_price = price;
  t.oi = oi;
  return t;
}

// One leg of a case: its contract and, when quoted, its tick (stored fresh, or without a
// receive time).
struct Leg {
  std::uint32_t token;
  const char* type;
  double strike;
  // Empty means no tick is stored for the leg, which is not the same as a quote of 0.0.
  std::optional<double> price;
  std::optional<std::uint32_t> oi = std::nullopt;
  // False puts the tick in through replace_tick, which leaves it without a receive time.
  bool received = true;
};

// The rows as JSON objects, each member as the row rule gives it, in master order per strike key.
json expected_rows(const bm::MarketIndex& index, const bm::QuoteCache& quotes,
                   const std::optional<bm::PricingContext>& context, bf::ChainLegQuotes shown) {
  const bm::LegGroup* group = index.group("NIFTY", std::optional<std::string_view>(kExpiry));
  std::vector<std::uint32_t> legs;
  // The group lists its legs strike by strike. Sorting the row numbers brings back master order,
  // which matters because a later leg of the same side overwrites members of an earlier one.
  for (const auto& [strike, rows] : group->legs) legs.insert(legs.end(), rows.begin(), rows.end());
  std::ranges::sort(legs);
  std::map<std::int64_t, json> rows;
  std::map<std::int64_t, std::pair<std::optional<double>, std::optional<double>>> prices;
  for (const std::uint32_t i : legs) {
    const bm::MasterInstrument& in = index.row(i);
    const std::int64_t key = bf::chain_strike_key(*in.strike);
    // Strikes that give the same key share one row. Only the first leg to reach a key sets the
    // defaults and the strike shown; later legs with slightly different strikes leave that strike
    // alone.
    auto [it, fresh] = rows.try_emplace(key, json::object());
    json& row = it->second;
    if (fresh) {
      row["ce_id"] = nullptr;
      row["ce_price"] = nullptr;
      row["pe_id"] = nullptr;
      row["pe_price"] = nullptr;
      row["strike"] = foundation::json::finite_or_null(*in.strike);
    }
    const std::string side = in.instrument_type == "CE" ? "ce_" : "pe_";
    // The id and lot come from the last listed leg, quoted or not, while the quote members below
    // come from the last leg with a shown tick. With CE token 41 quoted at 101 and CE token 43
    // unquoted at the same strike, ce_id becomes 43 while ce_price stays 101.
    row[side + "id"] = in.instrument_token;
    row[side + "lot"] = in.lot_size;
    const bm::Tick* t = quotes.tick(in.instrument_token);
    if (!t) continue;
    // Written as a negated comparison so that NaN is left out along with zero and negative prices;
    // a test for <= 0 would let NaN through.
    if (shown == bf::ChainLegQuotes::PricedTick && !(t->last_price > 0)) continue;
    // The raw prices are kept apart from the row because the row turns a non-finite price into
    // null, and the straddle needs the numbers themselves.
    auto& [ce, pe] = prices[key];
    (side == "ce_" ? ce : pe) = t->last_price;
    // Greeks, open interest and receive time appear in a row only once a tick is shown for that
    // side, as null when there is no value. The id and price are there from the start as null.
    const auto g = context ? bm::option_leg_greeks(*context, i) : std::nullopt;
    row[side + "greeks"] = g ? broker_core::payoff::greeks_to_json(*g) : json();
    row[side + "oi"] = t->oi ? json(*t->oi) : json();
    row[side + "price"] = foundation::json::finite_or_null(t->last_price);
    const auto at = quotes.received_at(in.instrument_token);
    row[side + "received_at"] = at ? json(foundation::time::unix_millis(*at)) : json();
  }
  json list = json::array();
  // The map is ordered by strike key, so the rows come out ascending by key whatever the order of
  // the legs in the master.
  for (auto& [key, row] : rows) {
    const auto& [ce, pe] = prices[key];
    const bool both = ce && pe && std::isfinite(*ce) && std::isfinite(*pe);
    // Two finite prices can still add up to infinity: 1.7e308 + 1.7e308 overflows a double, and
    // finite_or_null then gives null. A side that is missing or non-finite gives null as well.
    row["straddle"] = both ? foundation::json::finite_or_null(*ce + *pe) : json();
    list.push_back(std::move(row));
  }
  return list;
}

TEST(ChainRows, TheWrittenRowsAreTheRowObjectsAsTheWriterWritesThem) {
  const auto start = foundation::time::parse_rfc3339("2027-01-20T04:00:00+00:00").value();
  constexpr auto kPriced = bf::ChainLegQuotes::PricedTick;
  const struct {
    const char* name;
    bool index_quoted;
    std::vector<Leg> legs;
    bf::ChainLegQuotes shown = bf::ChainLegQuotes::AnyTick;
  } cases[] = {
      {"listed only, no quotes", true, {{11, "CE", 23000.0, {}}, {12, "PE", 23100.0, {}}}},
      {"a priced pair with Greeks and open interest",
       true,
       {{11, "CE", 23000.0, 100.0, 1000}, {21, "PE", 23000.0, 60.0}}},
      {"non-finite and huge prices",
       true,
       {{11, "CE", 23000.0, kNaN},
        {21, "PE", 23000.0, 60.0},
        {12, "CE", 23100.0, kInf},
        {22, "PE", 23100.0, -kInf},
        {13, "CE", 23200.0, 1.7e308},
        {23, "PE", 23200.0, 1.7e308}}},
      {"zero, negative and tiny prices, no receive time",
       true,
       {{11, "CE", 23000.0, 0.0, 0},
        {21, "PE", 23000.0, -0.0, std::nullopt, false},
        {12, "CE", 23100.0, 1.5e-7, 4294967295u},
        {22, "PE", 23100.0, 0.05, 7, false}}},
      {"odd strikes sharing and splitting keys",
       false,
       {{31, "CE", 100.004, 5.0},
        {32, "PE", 100.001, 4.5},
        {33, "CE", 100.002, 5.25},
        {34, "CE", 0.125, 1.0},
        {35, "PE", 1e16, 2.0},
        {36, "CE", 12345678.901234567, 3.0},
        {37, "PE", -0.125, 1.0},
        {38, "CE", 1e-7, 1.0}}},
      {"several legs of a side: the last listed, the last quoted shown",
       true,
       {{41, "CE", 23000.0, 101.0, 10},
        {42, "PE", 23000.0, {}},
        {43, "CE", 23000.0, {}},
        {44, "PE", 23000.0, 55.0},
        {45, "CE", 23100.0, {}},
        {46, "CE", 23100.0, 80.0},
        {47, "CE", 23000.004, {}},
        {48, "PE", 23000.001, {}}}},
      {"only priced quotes shown",
       true,
       {{11, "CE", 23000.0, 100.0, 1000},
        {21, "PE", 23000.0, 0.0, 5},
        {12, "CE", 23100.0, -1.0},
        {22, "PE", 23100.0, kNaN},
        {13, "CE", 23200.0, 40.0},
        {14, "CE", 23200.0, 0.0},
        {23, "PE", 23200.0, 30.0, std::nullopt, false}},
       kPriced},
  };
  // Counts the Greeks that are real objects over all cases. If no pricing context ever came about,
  // both sides would hold nulls and agree, and the comparison would prove little.
  std::size_t greeks_shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so the receive times, the snapshot and the pricing context below
    // share one instant.
    auto clock = std::make_shared<foundation::runtime::ManualClock>(start);
    // The index is row 0 and the legs follow in the order of the case, so that order is the master
    // order the expected rows depend on.
    std::vector<bm::MasterInstrument> master{index_row(1)};
    for (const Leg& leg : c.legs) master.push_back(option_row(leg.token, leg.type, leg.strike));
    const bm::MarketIndex index(master);
    bm::QuoteCache quotes(clock);
    if (c.index_quoted) quotes.store_tick(tick(1, 23040.0));
    for (const Leg& leg : c.legs) {
      // The contract stays in the master without a quote, so its row must still be listed.
      if (!leg.price) continue;
      if (leg.received) {
        quotes.store_tick(tick(leg.token, *leg.price, leg.oi));
      } else {
        quotes.replace_tick(tick(leg.token, *leg.price, leg.oi));
      }
    }
    const json selection{{"expiry", kExpiry}, {"underlying", "NIFTY"}};
    const json data = bf::chain_snapshot_data(index, quotes, selection, clock->now(), c.shown);
    // The rows lie in the data as text already written, so they are taken out with embedded_record
    // before they are compared.
    const auto rows = foundation::json::embedded_record(data.at("rows"));
    ASSERT_TRUE(rows.has_value());
    // Uses the same rate and the same time as the snapshot; a difference in either would change
    // the Greeks and fail the comparison for no fault in the rows.
    const auto context = bm::underlying_pricing_context(index, quotes, "NIFTY", kExpiry,
                                                        bf::kChainRiskFreeRate, clock->now());
    const json expected = expected_rows(index, quotes, context, c.shown);
    // Compares written text, not JSON values: 0.0 and -0.0 are equal as numbers but may be written
    // differently.
    EXPECT_EQ(foundation::json::write(*rows), foundation::json::write(expected));
    for (const json& row : expected) {
      for (const char* key : {"ce_greeks", "pe_greeks"}) {
        // A side without a shown tick has no Greeks member, so contains must come first;
        // operator[] on a const object needs the key to exist.
        greeks_shown += row.contains(key) && row[key].is_object() ? 1 : 0;
      }
    }
    // The snapshot as sent: the rows' text in its place among the other members.
    json whole = data;
    whole["rows"] = expected;
    EXPECT_EQ(foundation::json::write(data), foundation::json::write(whole));
  }
  // The comparison covers written Greeks, not only their nulls.
  EXPECT_GE(greeks_shown, 3u);
}

TEST(ChainSelections, PinnedContractsAddTheirChainsInMasterOrderOnce) {
  // Starts from an option row and replaces its name and expiry, so a case can have several
  // underlyings, a future, or a contract with no expiry at all.
  const auto row = [](std::uint32_t token, const char* name, const char* type,
                      std::optional<std::string> expiry) {
    bm::MasterInstrument r = option_row(token, type, 100.0);
    r.name = name;
    r.expiry = std::move(expiry);
    return r;
  };
  // Row i of the master; tokens do not ascend with the rows, token 50 has two rows.
  const std::vector<bm::MasterInstrument> master{
      index_row(1),
      row(50, "NIFTY", "CE", "2027-01-28"),
      row(40, "BANKNIFTY", "PE", "2027-01-28"),
      row(30, "NIFTY", "PE", "2027-02-25"),
      row(20, "NIFTY", "CE", std::nullopt),
      row(10, "NIFTY", "FUT", "2027-02-25"),
      row(60, "BANKNIFTY", "CE", "2027-02-25"),
      row(5, "FINNIFTY", "CE", "2027-01-28"),
      row(70, "NIFTY", "CE", "2027-02-25"),
      row(50, "MIDCPNIFTY", "CE", "2027-01-28"),
  };
  const bm::MarketIndex index(master);
  const json nifty_jan{{"expiry", "2027-01-28"}, {"underlying", "NIFTY"}};
  // Three subscriptions that name no chain: a number instead of an object, one with no expiry, and
  // one whose expiry is a number. The last one names BANKNIFTY, yet must not keep that
  // underlying's chains from being added.
  const json odd =
      json::array({5, {{"underlying", "NIFTY"}}, {{"expiry", 7}, {"underlying", "BANKNIFTY"}}});
  const auto chain = [](const char* underlying, const char* expiry) {
    return json{{"expiry", expiry}, {"underlying", underlying}};
  };
  // The additions follow the master's rows, not the tokens. For pins 30, 40 and 50, token 50's
  // first row is the subscribed NIFTY January chain and adds nothing; then come row 2 (BANKNIFTY),
  // row 3 (NIFTY February) and row 9, token 50 again, for MIDCPNIFTY.
  const struct {
    const char* name;
    json subscriptions;
    std::set<std::uint32_t> pinned;
    json added;
  } cases[] = {
      {"nothing pinned", json::array({nifty_jan}), {}, json::array()},
      {"an unknown token", json::array({nifty_jan}), {999}, json::array()},
      {"a subscribed chain is not added again; the others in master order",
       json::array({nifty_jan}),
       {50, 40, 30},
       json::array({chain("BANKNIFTY", "2027-01-28"), chain("NIFTY", "2027-02-25"),
                    chain("MIDCPNIFTY", "2027-01-28")})},
      {"subscriptions without both texts name no chain; non-options and no expiry add none",
       odd,
       {20, 10, 40, 60, 5},
       json::array({chain("BANKNIFTY", "2027-01-28"), chain("BANKNIFTY", "2027-02-25"),
                    chain("FINNIFTY", "2027-01-28")})},
      {"two pins of one chain add it once",
       json::array(),
       {30, 70},
       json::array({chain("NIFTY", "2027-02-25")})},
      {"every row of a pinned token",
       json::array(),
       {50},
       json::array({chain("NIFTY", "2027-01-28"), chain("MIDCPNIFTY", "2027-01-28")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> subscriptions(c.subscriptions.begin(), c.subscriptions.end());
    // The subscriptions come first and unchanged, malformed ones included, and the pinned chains
    // are appended after them.
    json expected = c.subscriptions;
    for (const json& a : c.added) expected.push_back(a);
    const std::vector<json> got = bf::chain_selections(index, subscriptions, c.pinned);
    EXPECT_EQ(foundation::json::write(json(got)), foundation::json::write(expected));
    // The same tokens listed downwards, each twice, as several owners' pins list them.
    std::vector<std::uint32_t> listed(c.pinned.rbegin(), c.pinned.rend());
    listed.insert(listed.end(), c.pinned.begin(), c.pinned.end());
    // The answer must not depend on the order of the pins or on how often each is listed.
    const std::vector<json> from_list = bf::chain_selections(index, subscriptions, listed);
    EXPECT_EQ(foundation::json::write(json(from_list)), foundation::json::write(expected));
  }
}

// The cases reach for values where number writing tends to differ: NaN and infinities, negative
// zero, very large and very small numbers, and plain decimals.
TEST(ChainRows, GreeksTextIsTheGreeksObjectAsTheWriterWritesIt) {
  const broker_core::payoff::Greeks cases[] = {
      {0.1234, 0.5, 0.00012, -12.34, 11.5, 3.375},
      {kNaN, kInf, -kInf, -0.0, 0.0, 1e-7},
      {1e16, 1.5e-7, 123456789.123, -1e-5, 0.0001, -250.0},
  };
  for (const auto& g : cases) {
    // Starts with a bracket so that the call is seen to append to the text it is given and not to
    // replace it. The closed bracket then makes it comparable with a written one-element array.
    std::string text = "[";
    broker_core::payoff::append_greeks_text(text, g);
    text += ']';
    EXPECT_EQ(text, foundation::json::write(json::array({broker_core::payoff::greeks_to_json(g)})));
  }
}

}  // namespace
