// The option-chain fetch against the fake Fyers' option-chain service: one request or two, the
// rows that become quotes, and the failures.
#include "backend_rig.h"
#include "market_rig.h"

#include "fyers-backend/src/market/chain_fetch.h"
#include "fyers-backend/src/market/events.h"
#include "testing/fakes/fyers/fake_option_chain.h"

namespace fyers_test {
// Named: the tests are built together, and other files have names of these kinds.
namespace chain_fetch {

using fyers_backend::market::fyers_fetch_option_chain;
using nlohmann::json;
using testing::fakes::fyers::FakeOptionChain;
using testing::fakes::fyers::fyers_chain_row;
using Query = std::map<std::string, std::string>;

// Token of the INDIAVIX record that the fixture adds to the catalog, so that the volatility index
// row has an instrument to be stored under.
constexpr std::uint32_t kVix = 60;
// Stands for a member that is left out. The tables below tell it from null: a missing "oi" gives a
// quote without open interest, a null one gives 0.
const json kGone(json::value_t::discarded);

// The number in the symbol is the contract's token: index 0 gives NSE:NIFTY11CE and is read back
// with quote(11), index 2 gives NSE:NIFTY13CE and quote(13).
std::string call_symbol(int strike_index) {
  return "NSE:NIFTY" + std::to_string(11 + strike_index) + "CE";
}

// Joins three things: a catalog that maps symbols to tokens, a fake service that answers with
// scripted expiries and rows, and a state that holds the resulting quotes. A test scripts chain_,
// calls fetch(), then looks at the requests sent, the cached quotes and the drained events.
class FyersChainFetch : public FyersMarketRig {
 protected:
  FyersChainFetch() {
    store_session();
    auto records = nifty_catalog();
    records.push_back(index_record(kVix, "INDIAVIX"));
    install_catalog(std::move(records));
    // The subscribed expiry (2026-03-10) is listed first, a later one second.
    chain_.set_expiries({json{{"date", "10-03-2026"}, {"expiry", "1773136800"}},
                         json{{"date", "17-03-2026"}, {"expiry", 1773741600}}});
    // fetch() is given its subscription as an argument, but snapshots are built from this list in
    // the state, so it has to hold the NIFTY chain before a test can expect a snapshot event.
    std::lock_guard lk(state().chain_subscriptions_mu);
    state().chain_subscriptions = {subscription()};
  }

  static json subscription(std::string expiry = kExpiry) {
    return json{{"expiry", std::move(expiry)}, {"underlying", "NIFTY"}};
  }

  // Runs the coroutine to its end and hands back its result, with the error text on failure. The
  // clock step comes before the call because the table tests fetch many times in a row: two
  // requests every 3 s are at most 40 a minute.
  std::expected<void, std::string> fetch(json s = subscription()) {
    // Past Fyers' data limits (5 a second, 50 a minute) for the two requests of a fetch.
    steady_->advance(3s);
    return rt_.block_on(fyers_fetch_option_chain(state_, std::move(s)));
  }

  // Copies the tick while the lock is held, so the caller can read it after the lock is gone. It
  // takes quotes_mu itself, so tests call it before they lock that mutex.
  std::optional<Tick> quote(std::uint32_t token) {
    std::lock_guard lk(state().quotes_mu);
    const Tick* t = state().quotes.tick(token);
    return t ? std::optional<Tick>(*t) : std::nullopt;
  }

  // The timestamp is empty because the expiry codes are learned from the reply to this very
  // request.
  static Query first_query() {
    return {
        {"greeks", "1"}, {"strikecount", "20"}, {"symbol", "NSE:NIFTY-INDEX"}, {"timestamp", ""}};
  }

  FakeOptionChain chain_{fake_};
};

// The reply to the first request already carries the rows of the first listed expiry, so asking
// for that expiry needs no second one.
TEST_F(FyersChainFetch, TheFirstListedExpiryTakesOneRequest) {
  chain_.set_chain("1773136800", {fyers_chain_row(call_symbol(0), {{"ltp", 101.5}, {"oi", 7}})});
  ASSERT_TRUE(fetch());
  EXPECT_EQ(chain_.requests(), std::vector<Query>{first_query()});
  const auto q = quote(11);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->last_price, 101.5);
  EXPECT_EQ(q->oi, std::optional<std::uint32_t>(7));
  // The test sets no volume; 500 is what the row helper fills in.
  EXPECT_EQ(q->volume, std::optional<std::uint32_t>(500));
  // A price from the chain is a seed, not a live tick: it can be shown, but it counts neither as
  // tradable nor as fresh.
  EXPECT_FALSE(q->tradable);
  EXPECT_FALSE(state().quotes.is_quote_fresh(11));
  const auto events = names(drain());
  EXPECT_NE(std::find(events.begin(), events.end(), "option_chain_snapshot"), events.end());
}

TEST_F(FyersChainFetch, AnotherListedExpiryTakesASecondRequestWithItsCode) {
  chain_.set_chain("1773741600", {fyers_chain_row(call_symbol(1), {{"ltp", 55}})});
  ASSERT_TRUE(fetch(subscription("2026-03-17")));
  Query second = first_query();
  // The code was listed as a number for this expiry and as text for the other; it is sent as text
  // in both forms.
  second["timestamp"] = "1773741600";
  EXPECT_EQ(chain_.requests(), (std::vector<Query>{first_query(), second}));
  ASSERT_TRUE(quote(12));
  EXPECT_EQ(quote(12)->last_price, 55.0);
}

// Each case fetches 2026-03-10. A second request goes out when the code of the chosen entry
// differs from that of the first listed entry. In the last case "9" belongs to the first readable
// date, yet two requests are expected, so an entry with an unreadable date still counts as the
// first.
TEST_F(FyersChainFetch, ExpiryCodesAndDates) {
  struct Case {
    std::vector<json> expiries;
    std::size_t requests;
    std::string second_code;
  };
  const std::vector<Case> cases = {
      // No "expiry" in the first entry nor in the chosen one: both codes are empty.
      {{json{{"date", "10-03-2026"}}, json{{"date", "17-03-2026"}, {"expiry", 5}}}, 1, ""},
      // The chosen one without "expiry" sends the empty code after a first with one.
      {{json{{"date", "03-03-2026"}, {"expiry", 4}}, json{{"date", "10-03-2026"}}}, 2, ""},
      // Dates that are no day-month-year are passed over.
      {{json{{"date", "2026-03-10"}, {"expiry", 1}}, json{{"date", 20260310}, {"expiry", 2}},
        json{{"date", "31-02-2026"}, {"expiry", 3}}, json{{"date", "10-03-2026"}, {"expiry", "9"}}},
       2,
       "9"},
  };
  for (const Case& c : cases) {
    // A new fake for each case starts with an empty request log, so the count below is this case's
    // own.
    FakeOptionChain chain(fake_);
    chain.set_expiries(c.expiries);
    ASSERT_TRUE(fetch()) << json(c.expiries).dump();
    const auto sent = chain.requests();
    // Stops the test on a wrong count, since back() on an empty list is undefined.
    ASSERT_EQ(sent.size(), c.requests) << json(c.expiries).dump();
    EXPECT_EQ(sent.back().at("timestamp"), c.requests == 1 ? "" : c.second_code);
  }
}

// A row needs a numeric price above zero, given as a number or as text. Counts are cut to whole
// numbers within 32 bits: "12.9" gives 12, -3 gives 0 and 5e12 gives 4294967295. Null or
// unreadable text gives 0, and a missing member gives no value.
TEST_F(FyersChainFetch, WhichRowsBecomeQuotes) {
  struct Case {
    json members;
    std::optional<double> price;  // none: no quote
    std::optional<std::uint32_t> oi;
    std::optional<std::uint32_t> volume;
  };
  const std::vector<Case> cases = {
      {{{"ltp", 0}}, std::nullopt, {}, {}},
      {{{"ltp", "0"}}, std::nullopt, {}, {}},
      {{{"ltp", -2.5}}, std::nullopt, {}, {}},
      {{{"ltp", kGone}}, std::nullopt, {}, {}},
      {{{"ltp", true}}, std::nullopt, {}, {}},
      {{{"ltp", "abc"}}, std::nullopt, {}, {}},
      {{{"ltp", "123.45"}, {"oi", 10}, {"volume", 20}}, 123.45, 10, 20},
      {{{"ltp", 5}, {"oi", nullptr}, {"volume", kGone}}, 5.0, 0, std::nullopt},
      {{{"ltp", 5}, {"oi", kGone}, {"volume", 5e12}}, 5.0, std::nullopt, 4294967295u},
      {{{"ltp", 5}, {"oi", "12.9"}, {"volume", -3}}, 5.0, 12, 0},
      {{{"ltp", 5}, {"oi", "x"}, {"volume", "1e3"}}, 5.0, 0, 1000},
  };
  for (const Case& c : cases) {
    {
      // Without the clearing, a quote from the case before would pass for one of this case. The
      // inner block releases the lock before fetch() fills the same cache.
      std::lock_guard lk(state().quotes_mu);
      state().quotes.clear();
    }
    // Three rows that must be passed over without failing the fetch follow the row under test: a
    // symbol outside the catalog, a row that is no object, and a symbol that is a number, even
    // though it equals the token.
    chain_.set_chain("1773136800",
                     {fyers_chain_row(call_symbol(2), c.members), fyers_chain_row("NSE:UNKNOWN-EQ"),
                      json("row"), fyers_chain_row(call_symbol(2), {{"symbol", 13}})});
    ASSERT_TRUE(fetch()) << c.members.dump();
    const auto q = quote(13);
    ASSERT_EQ(q.has_value(), c.price.has_value()) << c.members.dump();
    if (!q) continue;
    EXPECT_EQ(q->last_price, *c.price) << c.members.dump();
    EXPECT_EQ(q->oi, c.oi) << c.members.dump();
    EXPECT_EQ(q->volume, c.volume) << c.members.dump();
    std::lock_guard lk(state().quotes_mu);
    // One quote in the whole cache shows that the three extra rows stored nothing.
    EXPECT_EQ(state().quotes.size(), 1U);
  }
}

// The live tick says 250 and the chain says 90: the price stays 250, open interest becomes 4321,
// and the quote is still fresh because the fetch did not replace it.
TEST_F(FyersChainFetch, ALiveQuoteKeepsItsPriceAndOnlyItsOpenInterestFollows) {
  fyers_backend::market::fyers_publish_ticks(state(), full_tick(11, 250.0));
  chain_.set_chain("1773136800", {fyers_chain_row(call_symbol(0), {{"ltp", 90}, {"oi", 4321}})});
  ASSERT_TRUE(fetch());
  EXPECT_EQ(quote(11)->last_price, 250.0);
  EXPECT_EQ(quote(11)->oi, std::optional<std::uint32_t>(4321));
  EXPECT_TRUE(state().quotes.is_quote_fresh(11));
}

TEST_F(FyersChainFetch, AnEmptyChainStillPublishesTheAnalytics) {
  chain_.set_chain("1773136800", {});
  // Discards earlier events, so that the snapshot found below comes from this fetch.
  drain();
  ASSERT_TRUE(fetch());
  std::lock_guard lk(state().quotes_mu);
  EXPECT_EQ(state().quotes.size(), 0U);
  const auto events = names(drain());
  EXPECT_NE(std::find(events.begin(), events.end(), "option_chain_snapshot"), events.end());
}

// The row that is no object goes first, while the cache has no quote for the index yet; after the
// second fetch its absence could no longer be shown.
TEST_F(FyersChainFetch, TheVolatilityIndexRowSeedsItsQuoteWhenItIsARecord) {
  chain_.set_chain("1773136800", {}, json("not a row"));
  ASSERT_TRUE(fetch());
  EXPECT_FALSE(quote(kVix));
  chain_.set_chain("1773136800", {},
                   fyers_chain_row("NSE:INDIAVIX-INDEX", {{"ltp", 13.25}, {"oi", kGone}}));
  ASSERT_TRUE(fetch());
  ASSERT_TRUE(quote(kVix));
  EXPECT_EQ(quote(kVix)->last_price, 13.25);
  EXPECT_FALSE(quote(kVix)->oi);
}

// The request count tells how far a fetch got: 0 means it was refused before anything was sent, 1
// that the first reply ended it.
TEST_F(FyersChainFetch, FailuresStoreNothingAndPublishNothing) {
  struct Case {
    std::string name;
    json subscription;
    std::function<void()> script;
    std::string text;
    std::size_t requests;
  };
  // Puts off the set_data call until the case runs. It reaches chain_ through this, because the
  // loop replaces chain_ before it runs the script.
  const auto data = [this](json d) { return [this, d] { chain_.set_data(d); }; };
  const std::vector<Case> cases = {
      {"no underlying", json{{"expiry", kExpiry}}, [] {}, "Missing underlying", 0},
      {"underlying no text", json{{"expiry", kExpiry}, {"underlying", 5}}, [] {},
       "Missing underlying", 0},
      {"no index", json{{"expiry", kExpiry}, {"underlying", "BANKNIFTY"}}, [] {},
       "Fyers underlying index absent from catalog", 0},
      {"no expiry", json{{"underlying", "NIFTY"}}, [] {}, "Missing chain expiry", 0},
      {"unlisted expiry", subscription("2026-03-24"), [] {},
       "Fyers option-chain expiry not available", 1},
      {"no expiryData", subscription(), data(json{{"optionsChain", json::array()}}),
       "Fyers option-chain expiry not available", 1},
      {"empty expiryData", subscription(),
       data(json{{"expiryData", json::array()}, {"optionsChain", json::array()}}),
       "Fyers option-chain expiry not available", 1},
      {"no chain", subscription(),
       data(json{{"expiryData", {{{"date", "10-03-2026"}, {"expiry", 1}}}},
                 {"optionsChain", json::object()}}),
       "Fyers option chain missing", 1},
  };
  for (const Case& c : cases) {
    chain_ = FakeOptionChain(fake_);
    // A good expiry and a priced contract are set up first and the script then spoils them, so
    // rows stored despite the failure would show up as quote(11).
    chain_.set_expiries({json{{"date", "10-03-2026"}, {"expiry", 1}}});
    chain_.set_chain("1", {fyers_chain_row(call_symbol(0))});
    c.script();
    drain();
    const auto result = fetch(c.subscription);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    EXPECT_EQ(chain_.requests().size(), c.requests) << c.name;
    EXPECT_FALSE(quote(11)) << c.name;
    EXPECT_TRUE(drain().empty()) << c.name;
  }
  // The REST client's own text, unchanged.
  fake_.revoke_access_tokens();
  // The refusal ends the fetch before the reply's contents matter, so what the last case left in
  // chain_ plays no part.
  const auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Fyers authentication expired. Sign in again.");
  EXPECT_FALSE(quote(11));
}

}  // namespace chain_fetch
}  // namespace fyers_test
