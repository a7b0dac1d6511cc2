/*
 * Runs fyers_build_payoff on a small catalog, a position book and a quote cache, and compares its
 * reply with what broker core's compute_payoff gives for a request put together by hand. The
 * fixture installs the catalog, and each test then fills the quotes and the book before calling
 * build(). Replies are compared as dumped text, so spot, forward, expiry, the order of the legs
 * and the stale flags all have to agree. The remaining tests cover refusals: an unsynced book,
 * open rows without a catalog record, quantities that are no integer and bad multipliers.
 */
#include "fyers-backend/src/state/payoff.h"

#include "broker-core/src/payoff/payoff.h"
#include "fyers-backend/tests/backend_rig.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

namespace payoff = broker_core::payoff;
using fyers_backend::state::fyers_build_payoff;
using nlohmann::json;

// ISO dates, whose text order is also their date order; kNear is the one picked when no expiry is
// asked for.
constexpr const char* kNear = "2026-03-26";
constexpr const char* kFar = "2026-04-30";

Instrument index_record() {
  Instrument r;
  r.token = 1;
  r.segment = "IDX_I";
  r.exchange = "NSE";
  r.symbol = "NSE:NIFTY50-INDEX";
  r.underlying = "NIFTY";
  r.kind = "INDEX";
  r.lot = 1;
  return r;
}

// kind is moved only after segment, exchange and symbol have been derived from it. Token 104 with
// "FUT" gives NSE_FO, NFO and NSE:NIFTY104FUT.
Instrument plain_record(std::uint32_t token, std::string kind, std::optional<std::string> expiry) {
  Instrument r;
  r.token = token;
  r.segment = kind == "FUT" ? "NSE_FO" : "NSE_CM";
  r.exchange = kind == "FUT" ? "NFO" : "NSE";
  r.symbol = "NSE:NIFTY" + std::to_string(token) + kind;
  r.underlying = "NIFTY";
  r.kind = std::move(kind);
  r.expiry = std::move(expiry);
  r.lot = 75;
  return r;
}

// net is raw JSON, so tests can pass texts, floats or null as well as integers.
json row(std::uint32_t token, json net, double realized = 0.0) {
  return {{"exchange_instrument_id", token},
          {"net_qty", std::move(net)},
          {"multiplier", 1.0},
          {"entry_price", 100.0},
          {"realized_mtm", realized},
          {"product_type", "NRML"}};
}

class FyersPayoff : public FyersRig {
 protected:
  FyersPayoff() {
    // Tests pick records by position: catalog[1] is token 101, [4] the future 104 and [6] the
    // BANKNIFTY option 201. New records therefore belong at the end. BANKNIFTY has no index
    // record, which SpotForwardAndStaleness depends on.
    install_catalog({index_record(), option_record(101, "NIFTY", kNear, 22000),
                     option_record(102, "NIFTY", kNear, 22000, "PE"),
                     option_record(103, "NIFTY", kFar, 22100), plain_record(104, "FUT", kNear),
                     plain_record(105, "EQ", std::nullopt),
                     option_record(201, "BANKNIFTY", kNear, 48000)});
  }

  // Replaces the whole book, so rows from an earlier call in the same test do not linger.
  void book(std::vector<json> rows, bool synced = true) {
    std::lock_guard lock(state().trading_mu);
    state().trading.positions = std::move(rows);
    state().trading.synced = synced;
  }
  // A live tick (fresh) or one only seeded (never fresh).
  void quote(std::uint32_t token, double price, bool fresh = true) {
    broker_core::market::Tick tick;
    tick.instrument_token = token;
    tick.last_price = price;
    std::lock_guard lock(state().quotes_mu);
    if (fresh) {
      state().quotes.store_tick(tick);
    } else {
      state().quotes.replace_tick(tick);
    }
  }
  std::expected<nlohmann::ordered_json, std::string> build(std::string underlying = "NIFTY",
                                                           std::optional<std::string> expiry = {}) {
    return fyers_build_payoff(state(), underlying, std::move(expiry));
  }

  // The leg a row of `token` at `net` makes, quoted or not.
  payoff::PayoffPosition leg(const Instrument& r, std::int64_t net, std::optional<double> ltp,
                             bool stale, double realized = 0.0) {
    payoff::PayoffPosition p;
    p.symbol = r.symbol;
    p.exchange = r.exchange;
    p.product = "NRML";
    p.expiry = r.expiry.value_or("");
    p.strike = r.strike.value_or(0.0);
    // An option that is not "PE" is taken as a call.
    p.kind = r.kind == "FUT" ? payoff::LegKind::Fut
                             : (r.option == "PE" ? payoff::LegKind::Pe : payoff::LegKind::Ce);
    p.net_qty = net;
    p.multiplier = 1.0;
    p.avg_price = 100.0;
    p.booked_pnl = realized;
    p.lot_size = r.lot;
    p.quote = ltp;
    p.quote_stale = stale;
    return p;
  }
  // The reply broker core's model gives for `request`.
  std::string expected(payoff::PayoffRequest request) {
    // Must equal the interval count fyers_build_payoff uses, because the two replies are compared
    // as text.
    request.intervals = 1000;
    // Uses the rig's clock and not the system's, so the expected reply is computed for the same
    // moment as the one under test.
    auto result = payoff::compute_payoff(std::move(request), wall_->now());
    EXPECT_TRUE(result) << result.error();
    return result ? payoff::payoff_response_to_json(*result).dump() : std::string();
  }
};

// The sync check comes before any look at the rows: an empty book and one with only a closed row
// are refused alike.
TEST_F(FyersPayoff, UnsyncedPositionsAreRefusedEvenWhenNoneIsOpen) {
  book({}, false);
  EXPECT_EQ(build().error(), "Refresh Fyers positions before calculating payoff");
  book({row(101, 0)}, false);
  EXPECT_EQ(build().error(), "Refresh Fyers positions before calculating payoff");
}

TEST_F(FyersPayoff, TheEarlierExpiryIsChosenAndTheReplyIsTheModels) {
  quote(1, 22050.0);
  quote(101, 120.0);
  quote(102, 80.0);
  quote(103, 90.0);
  // The later expiry stands first in the book, so picking the first row's expiry would give the
  // wrong chain.
  book({row(103, 75), row(101, 75), row(102, -75, 250.0), row(104, 0, 400.0)});
  const auto reply = build();
  ASSERT_TRUE(reply) << reply.error();
  payoff::PayoffRequest request;
  request.spot = 22050.0;
  // The forward comes from put-call parity at the 22000 strike: strike plus call minus put, 22000
  // + 120 - 80 = 22040. It stays separate from the index spot of 22050.
  request.model_underlying = 22000.0 + 120.0 - 80.0;
  request.underlying = "NIFTY";
  request.expiry = kNear;
  const auto& catalog = fyers_backend::state::fyers_catalog_snapshot(state())->records;
  // The closed future still makes a leg: its booked P&L counts.
  request.positions = {leg(catalog[1], 75, 120.0, false), leg(catalog[2], -75, 80.0, false, 250.0),
                       leg(catalog[4], 0, std::nullopt, true, 400.0)};
  EXPECT_EQ(reply->dump(), expected(request));
  EXPECT_EQ((*reply)["expiry"], kNear);
  // 250 booked on the short put plus 400 on the closed future.
  EXPECT_EQ((*reply)["booked_pnl"], 650.0);
  // The reply is an ordered_json, which keeps insertion order; a plain json would sort
  // "booked_pnl" ahead of "success".
  EXPECT_EQ(reply->begin().key(), "success");

  // Asked for the later expiry, only its row counts.
  const auto far = build("NIFTY", kFar);
  ASSERT_TRUE(far) << far.error();
  ASSERT_EQ((*far)["legs"].size(), 1u);
  EXPECT_EQ((*far)["legs"][0]["symbol"], catalog[3].symbol);
}

// An open row without a record blocks the reply for any underlying, as nothing tells which chain
// it belongs to; a closed one is skipped. The text "-5" counts as open, and the id "101" as text
// does not match token 101.
TEST_F(FyersPayoff, RowsOutsideTheCatalog) {
  struct Case {
    const char* name;
    json rows;
    std::string underlying;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"open, another underlying asked", json::array({row(101, 75), row(999, 10)}), "BANKNIFTY",
       "Payoff position metadata missing; refresh Fyers catalog"},
      {"open as a text", json::array({row(999, "-5")}), "NIFTY",
       "Payoff position metadata missing; refresh Fyers catalog"},
      {"closed", json::array({row(999, 0), row(101, 75)}), "NIFTY", std::nullopt},
      {"an id that is no integer",
       json::array({{{"exchange_instrument_id", "101"}, {"net_qty", 5}}}), "NIFTY",
       "Payoff position metadata missing; refresh Fyers catalog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    book(c.rows.get<std::vector<json>>());
    const auto reply = build(c.underlying);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.error);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["legs"].size(), 1u);
    }
  }
}

// A bad quantity stops only the chain it belongs to. The row of token 101 fails the near NIFTY
// expiry, yet the far expiry still builds, and a bad BANKNIFTY row leaves NIFTY unaffected.
TEST_F(FyersPayoff, QuantitiesThatAreNoIntegerFailOnlyForTheAskedChain) {
  for (const json net : {json(50.0), json("50"), json(nullptr)}) {
    SCOPED_TRACE(net.dump());
    book({row(101, net)});
    EXPECT_EQ(build("NIFTY", kNear).error(), "Invalid Fyers payoff quantity");
    book({row(101, net), row(103, 75)});
    EXPECT_TRUE(build("NIFTY", kFar));
    book({row(201, net), row(101, 75)});
    EXPECT_TRUE(build("NIFTY"));
  }
}

// Both rows are open and known to the catalog, yet they are passed over without an error and the
// reply succeeds with no legs.
TEST_F(FyersPayoff, EquityAndIndexRowsMakeNoLeg) {
  quote(1, 22050.0);
  book({row(105, 10), row(1, 5)});
  const auto reply = build("NIFTY");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE((*reply)["legs"].empty());
}

TEST_F(FyersPayoff, SpotForwardAndStaleness) {
  const auto& catalog = fyers_backend::state::fyers_catalog_snapshot(state())->records;
  struct Case {
    const char* name;
    std::function<void()> quotes;
    std::string underlying;
    std::optional<double> spot;
    std::optional<double> forward;
    // This is about the index quote, not the legs. It is true when the index record has no fresh
    // tick, and false for an underlying without an index record, even though that case's leg is
    // itself stale.
    bool stale;
  };
  const std::vector<Case> cases = {
      {"no index tick", [] {}, "NIFTY", std::nullopt, std::nullopt, true},
      {"a stale index tick", [this] { quote(1, 22050.0, false); }, "NIFTY", 22050.0, std::nullopt,
       true},
      {"a stale put does not feed the forward",
       [this] {
         quote(1, 22050.0);
         quote(101, 120.0);
         // With only the call fresh, no forward is derived. The put's price of 80 still reaches
         // its leg, marked stale.
         quote(102, 80.0, false);
       },
       "NIFTY", 22050.0, std::nullopt, false},
      {"no index instrument", [] {}, "BANKNIFTY", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cache is emptied so that ticks do not leak between cases, and the lock ends with this
      // block because quote() takes quotes_mu itself.
      std::lock_guard lock(state().quotes_mu);
      state().quotes.clear();
    }
    c.quotes();
    const bool nifty = c.underlying == "NIFTY";
    book({nifty ? row(102, 75) : row(201, 75)});
    const auto reply = build(c.underlying);
    ASSERT_TRUE(reply) << reply.error();
    payoff::PayoffRequest request;
    request.spot = c.spot;
    request.model_underlying = c.forward;
    request.underlying = c.underlying;
    request.expiry = kNear;
    request.quotes_stale = c.stale;
    // Reads the case's name: only the case with "put" in it expects a leg priced at 80. Renaming a
    // case can therefore change what is expected.
    const bool put_quoted = std::string(c.name).find("put") != std::string::npos;
    request.positions = {
        nifty ? leg(catalog[2], 75, put_quoted ? std::optional(80.0) : std::nullopt, true)
              : leg(catalog[6], 75, std::nullopt, true)};
    EXPECT_EQ(reply->dump(), expected(request));
  }
}

// A multiplier that is absent or a text does not stop the leg from being built; the refusal comes
// from the model and names the leg's symbol.
TEST_F(FyersPayoff, AMissingMultiplierIsRefusedByTheModel) {
  for (const json multiplier : {json(nullptr), json("x")}) {
    json r = row(101, 75);
    if (multiplier.is_null()) {
      r.erase("multiplier");
    } else {
      r["multiplier"] = multiplier;
    }
    book({r});
    EXPECT_EQ(build().error(), "Invalid payoff metadata for NSE:NIFTY101CE");
  }
}

}  // namespace
}  // namespace fyers_test
