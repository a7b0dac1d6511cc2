// The fake market as the terminal meets it: its list read by the back end's master reader and
// chain selection, its prices read back by the back end's volatility solver, and its ticker over a
// real socket.
#include "testing/fakes/kite/fake_market.h"

#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/kite/fake_kite.h"
#include "testing/fakes/kite/fake_ticker.h"
#include "zerodha-backend/src/market/protocol.h"
#include "zerodha-backend/src/market/selection.h"
#include "zerodha-backend/src/market/storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace testing::fakes::kite {
namespace {

namespace ftime = foundation::time;
namespace market = zerodha_backend::market;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;
using namespace std::chrono_literals;

SystemTime ist(int y, unsigned m, unsigned d, int hour, int minute) {
  return ftime::start_of_day(*ftime::make_date(y, m, d), ftime::kIstOffset) +
         std::chrono::hours(hour) + std::chrono::minutes(minute);
}

std::vector<market::MasterInstrument> read_list(const MarketModel& model) {
  auto rows = market::parse_master_csv(model.csv());
  const auto* refused =
      rows ? nullptr : rows.error().get_if<zerodha_backend::error::ApiError::Input>();
  EXPECT_TRUE(rows.has_value()) << (refused ? refused->text : "");
  return rows ? std::move(*rows) : std::vector<market::MasterInstrument>{};
}

std::vector<std::string> expiries_of(const std::vector<market::MasterInstrument>& rows,
                                     std::string_view name, std::string_view type) {
  std::set<std::string> out;
  for (const auto& r : rows) {
    if (r.name == name && r.instrument_type == type && r.expiry) out.insert(*r.expiry);
  }
  return {out.begin(), out.end()};
}

TEST(FakeMarketList, ExpiriesCountFromTheDayWhoseCutoffIsAhead) {
  struct Case {
    SystemTime day;
    std::vector<std::string> nifty;
    std::vector<std::string> banknifty;
  };
  const Case cases[] = {
      // A Wednesday: the next three Tuesdays; the month's last two Tuesdays.
      {ist(2026, 12, 16, 12, 0),
       {"2026-12-22", "2026-12-29", "2027-01-05"},
       {"2026-12-29", "2027-01-26"}},
      // An expiry Tuesday before its 15:30 cutoff keeps that day ...
      {ist(2026, 12, 22, 15, 29),
       {"2026-12-22", "2026-12-29", "2027-01-05"},
       {"2026-12-29", "2027-01-26"}},
      // ... and drops it after.
      {ist(2026, 12, 22, 15, 30),
       {"2026-12-29", "2027-01-05", "2027-01-12"},
       {"2026-12-29", "2027-01-26"}},
      {ist(2026, 12, 29, 18, 0),
       {"2027-01-05", "2027-01-12", "2027-01-19"},
       {"2027-01-26", "2027-02-23"}},
  };
  for (const Case& c : cases) {
    const MarketModel model(c.day);
    const auto rows = read_list(model);
    EXPECT_EQ(expiries_of(rows, "NIFTY", "CE"), c.nifty);
    EXPECT_EQ(expiries_of(rows, "NIFTY", "PE"), c.nifty);
    EXPECT_EQ(expiries_of(rows, "BANKNIFTY", "CE"), c.banknifty);
    // Futures run to the two nearest monthly expiries of either index.
    EXPECT_EQ(expiries_of(rows, "BANKNIFTY", "FUT"), c.banknifty);
    EXPECT_EQ(expiries_of(rows, "NIFTY", "FUT"), c.banknifty);
    // The terminal's default chain: NIFTY at its nearest current expiry, all 41 strikes.
    const auto selection = market::default_nifty_selection(rows, c.day);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->expiry, c.nifty.front());
    auto tokens = market::resolve_selection_tokens(rows, *selection);
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->size(), 82u);
  }
}

TEST(FakeMarketList, HasTheIndexRowsAndKiteShapedContracts) {
  const MarketModel model(ist(2026, 12, 16, 12, 0));
  const auto rows = read_list(model);
  ASSERT_EQ(rows.size(), 8u + 3 * 82 + 2 * 82 + 4);
  std::map<std::string, std::uint32_t> index_tokens;
  for (const auto& r : rows) {
    if (r.segment != "INDICES") continue;
    const auto u = market::underlying_of_instrument(r);
    ASSERT_TRUE(u.has_value()) << r.tradingsymbol;
    index_tokens[std::string(*u)] = r.instrument_token;
    EXPECT_EQ(r.instrument_token & 0xffu, 9u) << r.tradingsymbol;
  }
  EXPECT_EQ(index_tokens, (std::map<std::string, std::uint32_t>{{"BANKEX", 274441},
                                                                {"BANKNIFTY", 260105},
                                                                {"FINNIFTY", 257801},
                                                                {"INDIAVIX", 264969},
                                                                {"MIDCPNIFTY", 288009},
                                                                {"NIFTY", 256265},
                                                                {"NIFTYNEXT50", 270857},
                                                                {"SENSEX", 265}}));
  struct Contract {
    const char* symbol;
    const char* expiry;
    double strike;
    std::uint32_t lot;
    const char* type;
    const char* segment;
  };
  const Contract contracts[] = {
      {"NIFTY26D2224000CE", "2026-12-22", 24000, 75, "CE", "NFO-OPT"},
      {"NIFTY26DEC23000PE", "2026-12-29", 23000, 75, "PE", "NFO-OPT"},
      {"NIFTY2710525000CE", "2027-01-05", 25000, 75, "CE", "NFO-OPT"},
      {"BANKNIFTY27JAN50000PE", "2027-01-26", 50000, 35, "PE", "NFO-OPT"},
      {"BANKNIFTY26DECFUT", "2026-12-29", 0, 35, "FUT", "NFO-FUT"},
  };
  for (const Contract& c : contracts) {
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const auto& r) { return r.tradingsymbol == c.symbol; });
    ASSERT_NE(it, rows.end()) << c.symbol;
    EXPECT_EQ(it->expiry, std::optional<std::string>(c.expiry)) << c.symbol;
    EXPECT_EQ(it->strike, std::optional<double>(c.strike)) << c.symbol;
    EXPECT_EQ(it->lot_size, c.lot) << c.symbol;
    EXPECT_EQ(it->tick_size, 0.05) << c.symbol;
    EXPECT_EQ(it->instrument_type, c.type) << c.symbol;
    EXPECT_EQ(it->segment, c.segment) << c.symbol;
    EXPECT_EQ(it->exchange, "NFO") << c.symbol;
    EXPECT_EQ(it->instrument_token, (it->exchange_token << 8) | 2) << c.symbol;
  }
  // The same day gives the same tokens.
  EXPECT_EQ(read_list(MarketModel(ist(2026, 12, 16, 9, 0))), read_list(model));
}

TEST(FakeMarketPrices, OptionsInvertToTheModelsVolatility) {
  const SystemTime t = ist(2026, 12, 16, 11, 7);
  const MarketModel model(t);
  const double spot = model.spot(0, t);
  const double years =
      std::chrono::duration<double>(ist(2026, 12, 22, 15, 30) - t).count() / 31'536'000.0;
  int checked = 0;
  for (const auto& row : model.instruments()) {
    if (row.name != "NIFTY" || row.expiry != "2026-12-22" || std::fabs(row.strike - spot) > 300) {
      continue;
    }
    const bool put = row.instrument_type == "PE";
    const double price = *model.price(row.instrument_token, t);
    EXPECT_EQ(std::round(price * 20), price * 20) << row.tradingsymbol << " on the 0.05 tick";
    auto iv =
        broker_core::payoff::implied_volatility(price, spot, row.strike, years, kMarketRate, put);
    ASSERT_TRUE(iv.has_value()) << row.tradingsymbol << " " << price;
    EXPECT_NEAR(*iv, model.volatility(row, spot, t), 0.005) << row.tradingsymbol;
    ++checked;
  }
  EXPECT_EQ(checked, 24);  // 12 strikes within 300 points, a call and a put each
  // The spot moves between ticks, but stays near its level.
  std::set<double> seen;
  for (int i = 0; i < 8; ++i) seen.insert(model.spot(0, t + i * 250ms));
  EXPECT_GT(seen.size(), 4u);
  EXPECT_LT(std::fabs(spot / 24000 - 1), 0.03);
}

// A fake Kite with the market on it, a runtime and a logged-in client of the ticker.
struct Live {
  FakeKite kite;
  FakeTicker ticker{kite.options().api_key, ""};
  FakeMarket market{kite, ticker, {.tick_period = 100ms}};
  rt::Runtime runtime{2};
  std::string token = kite.create_session();

  Live() {
    ticker.set_token_check([this](std::string_view t) { return kite.session_valid(t); });
  }

  net::WebSocket connect() {
    auto ws = runtime.block_on(net::connect_websocket(
        ticker.url() + "/?api_key=" + kite.options().api_key + "&access_token=" + token));
    EXPECT_TRUE(ws.has_value());
    return *ws;
  }

  // The next frame of `kind`, skipping others; none after two seconds.
  std::optional<net::Message> next(const net::WebSocket& ws, net::FrameKind kind) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
      auto got = runtime.block_on(rt::timeout(2s, ws.receive()));
      if (!got || !*got) return std::nullopt;
      if ((**got).kind == kind) return **got;
    }
    return std::nullopt;
  }
};

TEST(FakeMarketLive, StreamsSubscribedTokensInTheirModeWithMovingPrices) {
  Live live;
  const MarketInstrument* option = &live.market.model().instruments()[8 + 40];  // 24,000 CE
  const std::uint32_t index = 256265;
  const std::uint32_t call = option->instrument_token;
  auto ws = live.connect();
  ASSERT_TRUE(ws.try_send(net::Message::text(json{{"a", "subscribe"}, {"v", {index, call}}}.dump()))
                  .has_value());
  ASSERT_TRUE(ws.try_send(net::Message::text(json{{"a", "mode"}, {"v", {"full", {call}}}}.dump()))
                  .has_value());
  std::map<std::uint32_t, std::set<double>> prices;
  market::TickBatch batch;
  for (int i = 0; i < 30 && (prices[index].size() < 3 || prices[call].size() < 2); ++i) {
    auto m = live.next(ws, net::FrameKind::Binary);
    ASSERT_TRUE(m.has_value());
    auto ticks = market::decode_kite_message(std::as_bytes(std::span(m->data)), batch);
    ASSERT_TRUE(ticks.has_value());
    for (const auto& t : *ticks) {
      prices[t.instrument_token].insert(t.last_price);
      if (t.instrument_token == call && t.mode == market::TickMode::Full) {
        ASSERT_TRUE(t.oi.has_value());
        EXPECT_GT(*t.oi, 0u);
      }
      EXPECT_TRUE(t.instrument_token == index || t.instrument_token == call);
    }
  }
  EXPECT_GE(prices[index].size(), 3u);
  EXPECT_GE(prices[call].size(), 2u);
  for (double p : prices[index]) EXPECT_NEAR(p, 24000, 24000 * 0.03);
}

}  // namespace
}  // namespace testing::fakes::kite
