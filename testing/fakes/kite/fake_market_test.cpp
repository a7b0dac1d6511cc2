// The fake market as the terminal meets it: its list read by the back end's master reader and
// chain selection, its prices read back by the back end's volatility solver, its candles, and its
// ticker and order book over real sockets.
#include "testing/fakes/kite/fake_market.h"

#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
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
#include <thread>

namespace testing::fakes::kite {
namespace {

namespace ftime = foundation::time;
namespace market = zerodha_backend::market;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;
using namespace std::chrono_literals;

// Turns an Indian wall-clock time into an instant: midnight of that date at the IST offset, plus
// the hours and minutes. India keeps one offset all year, so the plain addition holds on every
// date. The date is dereferenced unchecked, so callers must pass one that exists.
SystemTime ist(int y, unsigned m, unsigned d, int hour, int minute) {
  return ftime::start_of_day(*ftime::make_date(y, m, d), ftime::kIstOffset) +
         std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// Sends the model's CSV through the back end's own parser, so a list the terminal could not read
// fails here. A refusal is recorded as a non-fatal failure and gives an empty list, which the
// callers' size and expiry checks then meet.
std::vector<market::MasterInstrument> read_list(const MarketModel& model) {
  auto rows = market::parse_master_csv(model.csv());
  // Stays null both when the list parsed and when the error is not an Input error; only an Input
  // error has its text printed.
  const auto* refused =
      rows ? nullptr : rows.error().get_if<zerodha_backend::error::ApiError::Input>();
  EXPECT_TRUE(rows.has_value()) << (refused ? refused->text : "");
  return rows ? std::move(*rows) : std::vector<market::MasterInstrument>{};
}

// Gathers the distinct expiries of one name and type. The set drops the repeats from the many
// strikes, and YYYY-MM-DD text sorts in date order, so the result compares directly with a list
// written nearest first.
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
  // The 15:29 and 15:30 cases pin the edge: an expiry is still listed a minute before the cutoff
  // and gone at the cutoff itself. On 22 December only the weekly list rolls, as the monthly
  // expiry is a week away; by the evening of the 29th, a weekly and monthly expiry at once, both
  // lists have rolled.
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
    // Fatal, because the selection is dereferenced just below; the expiry comparisons above are
    // non-fatal, so one run shows all the lists that differ.
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->expiry, c.nifty.front());
    auto tokens = market::resolve_selection_tokens(rows, *selection);
    ASSERT_TRUE(tokens.has_value());
    // 41 strikes with a call and a put each make 82 tokens; neither the index row nor a future is
    // counted.
    EXPECT_EQ(tokens->size(), 82u);
  }
}

TEST(FakeMarketList, HasTheIndexRowsAndKiteShapedContracts) {
  const MarketModel model(ist(2026, 12, 16, 12, 0));
  const auto rows = read_list(model);
  // 8 index rows, three NIFTY expiries and two BANKNIFTY expiries of 82 options each, and 4
  // futures (two indices, two months): 8 + 246 + 164 + 4 = 422.
  ASSERT_EQ(rows.size(), 8u + 3 * 82 + 2 * 82 + 4);
  std::map<std::string, std::uint32_t> index_tokens;
  for (const auto& r : rows) {
    if (r.segment != "INDICES") continue;
    // The back end must be able to name the underlying from the row alone. That name becomes the
    // map key, so two rows resolving to the same one would leave the map short and fail the
    // comparison below.
    const auto u = market::underlying_of_instrument(r);
    ASSERT_TRUE(u.has_value()) << r.tradingsymbol;
    index_tokens[std::string(*u)] = r.instrument_token;
    // Index tokens end in the byte 9, where the derivative tokens checked further down end in 2.
    // For example 256265 is 1001 * 256 + 9.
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
  // The symbols cover both spellings. A weekly has the year, one character for the month and a
  // two-digit day: 26D22 is 22 December 2026 and 27105 is 5 January 2027. An expiry on the month's
  // last Tuesday has the month's three letters instead, so the NIFTY options of 29 December read
  // 26DEC although they also belong to the weekly series.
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
    // Fatal, since the iterator is dereferenced in all the checks that follow.
    ASSERT_NE(it, rows.end()) << c.symbol;
    EXPECT_EQ(it->expiry, std::optional<std::string>(c.expiry)) << c.symbol;
    // A future's strike must be read as a present 0, not as a missing value: the expected optional
    // always holds a number.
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

// Takes the model's rounded option prices, solves them back to a volatility with the back end's
// pricing code and compares that with the volatility the model says it used. The two agree only if
// spot, rate, expiry cutoff and year length mean the same on both sides.
TEST(FakeMarketPrices, OptionsInvertToTheModelsVolatility) {
  const SystemTime t = ist(2026, 12, 16, 11, 7);
  const MarketModel model(t);
  const double spot = model.spot(0, t);
  // Time to the 15:30 cutoff in 365-day years of 31,536,000 seconds. From 16 December 11:07 that
  // is 6 days, 4 hours and 23 minutes, or 534,180 seconds, about 0.0169 years.
  const double years =
      std::chrono::duration<double>(ist(2026, 12, 22, 15, 30) - t).count() / 31'536'000.0;
  int checked = 0;
  for (const auto& row : model.instruments()) {
    // Keeps to strikes near the money, where a price responds strongly to volatility, so rounding
    // it to the tick disturbs the solved value little. Index rows drop out here too, as their
    // expiry is empty.
    if (row.name != "NIFTY" || row.expiry != "2026-12-22" || std::fabs(row.strike - spot) > 300) {
      continue;
    }
    const bool put = row.instrument_type == "PE";
    const double price = *model.price(row.instrument_token, t);
    // A multiple of 0.05 times 20 is a whole number: 101.35 gives 2027, while 101.37 would give
    // 2027.4 and fail.
    EXPECT_EQ(std::round(price * 20), price * 20) << row.tradingsymbol << " on the 0.05 tick";
    auto iv =
        broker_core::payoff::implied_volatility(price, spot, row.strike, years, kMarketRate, put);
    ASSERT_TRUE(iv.has_value()) << row.tradingsymbol << " " << price;
    EXPECT_NEAR(*iv, model.volatility(row, spot, t), 0.005) << row.tradingsymbol;
    ++checked;
  }
  // Guards against a filter that matches nothing, which would let the loop pass without checking a
  // price. Strikes are 50 apart, so a window 600 wide holds 12 of them: with the spot at 24,010
  // they run from 23,750 to 24,300.
  EXPECT_EQ(checked, 24);  // 12 strikes within 300 points, a call and a put each
  // The spot moves between ticks, but stays near its level.
  std::set<double> seen;
  // Eight samples 250 ms apart, one for each step of the jitter. The set counts distinct values,
  // and asking for five of the eight leaves room for a few repeats.
  for (int i = 0; i < 8; ++i) seen.insert(model.spot(0, t + i * 250ms));
  EXPECT_GT(seen.size(), 4u);
  // 3% of 24,000 is 720 points, which keeps the spot inside the listed strikes, 23,000 to 25,000.
  EXPECT_LT(std::fabs(spot / 24000 - 1), 0.03);
}

TEST(FakeMarketCandles, DaysCloseWhereTheirMinutesDoAndThePreviousDayIsThere) {
  // A Monday morning: Friday is the previous trading day.
  const SystemTime now = ist(2026, 12, 14, 10, 0);
  const MarketModel model(now);
  const std::uint32_t nifty = 256265;
  // The range ends late on Sunday, yet the last candle must be Friday's: the weekend between adds
  // none. Daily candles are stamped with Indian midnight, not with the session's open.
  const auto days =
      model.candles(nifty, 1440, ist(2026, 12, 1, 0, 0), ist(2026, 12, 13, 23, 59), now);
  ASSERT_FALSE(days.empty());
  EXPECT_EQ(days.back().time, ist(2026, 12, 11, 0, 0));
  for (const auto& d : days) {
    EXPECT_TRUE(ftime::is_weekday(ftime::ist_date(d.time)));
  }
  const auto minutes =
      model.candles(nifty, 1, ist(2026, 12, 11, 0, 0), ist(2026, 12, 11, 23, 59), now);
  // 09:15 to 15:30 is 375 minutes. A candle carries the time it starts, so the last one is 15:29
  // and none is stamped 15:30.
  ASSERT_EQ(minutes.size(), 375u);
  EXPECT_EQ(minutes.front().time, ist(2026, 12, 11, 9, 15));
  EXPECT_EQ(minutes.back().time, ist(2026, 12, 11, 15, 29));
  EXPECT_EQ(days.back().open, minutes.front().open);
  EXPECT_EQ(days.back().close, minutes.back().close);
  double high = 0, low = 1e18;
  for (const auto& m : minutes) {
    EXPECT_LE(m.low, std::min(m.open, m.close));
    EXPECT_GE(m.high, std::max(m.open, m.close));
    high = std::max(high, m.high);
    low = std::min(low, m.low);
  }
  // The daily range may be slightly narrower than that of the minutes but never wider. The high
  // may fall short by at most 0.05%, about 12 points at 24,000.
  EXPECT_LE(days.back().high, high);
  EXPECT_GE(days.back().low, low);
  EXPECT_NEAR(days.back().high, high, high * 0.0005);
  // Today runs until now: its last minute is the running one.
  const auto today = model.candles(nifty, 1, ist(2026, 12, 14, 0, 0), now, now);
  // 09:15 to 10:00 gives 45 minutes. Although the range reaches 10:00, no candle starting at that
  // very moment is expected.
  ASSERT_EQ(today.size(), 45u);
  EXPECT_EQ(today.back().time, ist(2026, 12, 14, 9, 59));
  // An option's candles carry its open interest.
  const auto* option = model.find("NFO", "NIFTY26D2224000CE");
  ASSERT_NE(option, nullptr);
  const auto option_minutes = model.candles(option->instrument_token, 5, ist(2026, 12, 11, 9, 15),
                                            ist(2026, 12, 11, 9, 30), now);
  // Both ends of the range count: 09:15, 09:20, 09:25 and 09:30.
  ASSERT_EQ(option_minutes.size(), 4u);
  for (const auto& m : option_minutes) {
    EXPECT_GT(m.oi, 0u);
    EXPECT_GT(m.volume, 0u);
    // Open interest comes in whole lots of 75.
    EXPECT_EQ(m.oi % 75, 0u);
  }
}

// A fake Kite with the market on it, a runtime and a logged-in client of both sockets.
struct Live {
  // The order of the members matters. The market holds on to the Kite and the ticker, so it is
  // declared after them and destroyed before them; the ticker, the session token and the market
  // all need the Kite to be built already.
  FakeKite kite;
  FakeTicker ticker{kite.options().api_key, ""};
  // Shorter periods than the defaults of 250 ms and 500 ms, to keep the tests quick. Waits further
  // down, such as the 600 ms one, are chosen against this 200 ms fill delay.
  FakeMarket market{kite, ticker, {.tick_period = 100ms, .fill_delay = 200ms}};
  rt::Runtime runtime{2};
  std::string token = kite.create_session();
  // Ignores a proxy set in the environment, so requests go straight to the fake's own address.
  net::HttpClient client = *net::HttpClient::create({.use_environment_proxy = false});

  Live() {
    // The ticker asks the Kite whether a token is valid, so one session opens both the HTTP calls
    // and the socket. The check captures this object, which therefore has to stay where it was
    // built.
    ticker.set_token_check([this](std::string_view t) { return kite.session_valid(t); });
  }

  // Sends one authorised request and waits for it on the calling thread. The HTTP status is not
  // looked at, so an error reply comes back as its JSON body for the test to inspect. With no
  // reply or a body that is not JSON the result is a plain string, and indexing that by key throws
  // instead of passing for an empty answer.
  json call(std::string method, const std::string& path, const net::QueryPairs& form = {}) {
    net::HttpRequest req(std::move(method), kite.base_url() + path);
    req.header("Authorization", "token " + kite.options().api_key + ":" + token);
    if (!form.empty()) req.form(form);
    auto reply = runtime.block_on(client.send(std::move(req)));
    if (!reply) return json("no reply");
    auto body = foundation::json::parse(reply->body);
    return body ? *body : json(reply->body);
  }

  net::WebSocket connect() {
    // The socket takes its credentials in the query string, unlike the HTTP calls, which send them
    // in a header.
    auto ws = runtime.block_on(net::connect_websocket(
        ticker.url() + "/?api_key=" + kite.options().api_key + "&access_token=" + token));
    EXPECT_TRUE(ws.has_value());
    return *ws;
  }

  // The next frame of `kind`, skipping others; none after two seconds.
  std::optional<net::Message> next(const net::WebSocket& ws, net::FrameKind kind) {
    // The overall deadline is needed because prices keep streaming: the timeout on a single
    // receive would never run out while frames of another kind go on arriving.
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
      auto got = runtime.block_on(rt::timeout(2s, ws.receive()));
      // A timeout and a socket error look the same to the caller: both give no frame.
      if (!got || !*got) return std::nullopt;
      if ((**got).kind == kind) return **got;
    }
    return std::nullopt;
  }

  // Order updates until one of `order_id` has `status`; its data, or null.
  json update_until(const net::WebSocket& ws, const std::string& order_id,
                    std::string_view status) {
    // Updates for other orders or statuses are read and thrown away, so callers must ask for
    // statuses in the order they are pushed: waiting for COMPLETE first would swallow the OPEN.
    // The count bounds the loop if the wanted update never comes.
    for (int i = 0; i < 200; ++i) {
      auto m = next(ws, net::FrameKind::Text);
      if (!m) break;
      auto v = foundation::json::parse(m->data);
      if (!v || v->value("type", "") != "order") continue;
      const json& d = (*v)["data"];
      if (d.value("order_id", "") == order_id && d.value("status", "") == status) return d;
    }
    return nullptr;
  }

  json order(const std::string& id) {
    const json orders = call("GET", "/orders");
    for (const auto& o : orders["data"]) {
      if (o["order_id"] == id) return o;
    }
    // An empty object for an unknown id lets callers still look up a status and find it missing,
    // so a polling loop can simply go on.
    return json::object();
  }
};

TEST(FakeMarketLive, StreamsSubscribedTokensInTheirModeWithMovingPrices) {
  Live live;
  // The list starts with the 8 index rows, followed by the nearest NIFTY expiry with a call and a
  // put per strike from 23,000 up. 24,000 is the strike at position 20, so its call is at 8 + 40
  // and its put at 8 + 41.
  const MarketInstrument* option = &live.market.model().instruments()[8 + 40];  // 24,000 CE
  const std::uint32_t index = 256265;
  const std::uint32_t call = option->instrument_token;
  auto ws = live.connect();
  ASSERT_TRUE(ws.try_send(net::Message::text(json{{"a", "subscribe"}, {"v", {index, call}}}.dump()))
                  .has_value());
  // Only the option is switched to full mode; the index keeps the mode that subscribing gave it.
  ASSERT_TRUE(ws.try_send(net::Message::text(json{{"a", "mode"}, {"v", {"full", {call}}}}.dump()))
                  .has_value());
  std::map<std::uint32_t, std::set<double>> prices;
  market::TickBatch batch;
  // Stops as soon as enough distinct prices are seen, with 30 frames as the limit. The option
  // needs fewer than the index because its price is rounded to 0.05 and so may repeat while the
  // spot moves.
  for (int i = 0; i < 30 && (prices[index].size() < 3 || prices[call].size() < 2); ++i) {
    auto m = live.next(ws, net::FrameKind::Binary);
    ASSERT_TRUE(m.has_value());
    auto ticks = market::decode_kite_message(std::as_bytes(std::span(m->data)), batch);
    ASSERT_TRUE(ticks.has_value());
    for (const auto& t : *ticks) {
      prices[t.instrument_token].insert(t.last_price);
      // Frames sent before the mode change took effect may still arrive, so open interest is
      // required only of ticks already in full mode.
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

TEST(FakeMarketLive, FillsMarketableOrdersAtTheSimulatedPriceAndPushesTheUpdates) {
  Live live;
  auto ws = live.connect();
  // Order updates are pushed, not stored for later reading here, so the socket has to be live
  // before the first order or its OPEN could be missed.
  ASSERT_TRUE(live.ticker.wait_for_live_sessions(1, 2s));
  const std::string symbol = live.market.model().instruments()[8 + 40].tradingsymbol;
  const std::uint32_t token = live.market.model().instruments()[8 + 40].instrument_token;
  auto place = [&](const char* side, const char* type, const char* price) {
    auto r = live.call("POST", "/orders/regular",
                       {{"exchange", "NFO"},
                        {"tradingsymbol", symbol},
                        {"transaction_type", side},
                        {"order_type", type},
                        {"quantity", "150"},
                        {"price", price},
                        {"product", "NRML"},
                        {"validity", "DAY"}});
    return r["data"].value("order_id", "");
  };

  // A market buy: OPEN at once, COMPLETE after the delay at the price of the moment.
  const std::string bought = place("BUY", "MARKET", "0");
  ASSERT_FALSE(bought.empty());
  const json opened = live.update_until(ws, bought, "OPEN");
  ASSERT_TRUE(opened.is_object());
  EXPECT_EQ(opened["pending_quantity"], 150);
  EXPECT_EQ(opened["unfilled_quantity"], 150);
  EXPECT_EQ(opened["instrument_token"], token);
  // Read after the OPEN has arrived and again after the fill, so the two prices bracket the moment
  // of filling.
  const auto before = live.market.model().price(token, std::chrono::system_clock::now());
  const json filled = live.update_until(ws, bought, "COMPLETE");
  const auto after = live.market.model().price(token, std::chrono::system_clock::now());
  ASSERT_TRUE(filled.is_object());
  EXPECT_EQ(filled["filled_quantity"], 150);
  const double average = filled["average_price"].get<double>();
  // The average must lie near the midpoint of the two prices, within 2 points or their whole
  // difference if that is larger. With 100 before and 106 after, 97 to 109 passes; with 100 and
  // 101, 98.5 to 102.5.
  EXPECT_NEAR(average, (*before + *after) / 2, std::max(2.0, std::fabs(*after - *before)));
  EXPECT_EQ(live.order(bought)["status"], "COMPLETE");

  // A limit sell far below the market is marketable: it fills at the market, not at its limit.
  const std::string sold = place("SELL", "LIMIT", "0.05");
  const json sold_fill = live.update_until(ws, sold, "COMPLETE");
  ASSERT_TRUE(sold_fill.is_object());
  // An average above 1 shows that the limit of 0.05 only decided whether to fill, not at what
  // price.
  EXPECT_GT(sold_fill["average_price"].get<double>(), 1.0);

  // A limit buy far below the market waits, and can be modified and cancelled while it does.
  const std::string waiting = place("BUY", "LIMIT", "0.05");
  ASSERT_TRUE(live.update_until(ws, waiting, "OPEN").is_object());
  // Three times the fill delay, so an order wrongly taken as marketable would have been filled by
  // now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(live.order(waiting)["status"], "OPEN");
  // The new limit of 0.10 is still far below the market, so the order stays open for the cancel
  // that follows.
  EXPECT_EQ(live.call("PUT", "/orders/regular/" + waiting, {{"price", "0.10"}})["status"],
            "success");
  EXPECT_EQ(live.order(waiting)["price"], 0.1);
  EXPECT_EQ(live.call("DELETE", "/orders/regular/" + waiting)["status"], "success");
  ASSERT_TRUE(live.update_until(ws, waiting, "CANCELLED").is_object());

  // The two fills are the day's trades and make one flat position with its booked profit.
  const json trades = live.call("GET", "/trades")["data"];
  // The cancelled order leaves no trade.
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0]["order_id"], bought);
  EXPECT_EQ(trades[0]["quantity"], 150);
  EXPECT_EQ(trades[0]["average_price"], average);
  EXPECT_EQ(live.call("GET", "/orders/" + sold + "/trades")["data"].size(), 1u);
  const json net = live.call("GET", "/portfolio/positions")["data"]["net"];
  // The closed position stays in the list with quantity 0, which is where its profit can still be
  // read.
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0]["quantity"], 0);
  // Sale price less purchase price, times 150: bought at 200.00 and sold at 199.50 books -75. With
  // nothing left open, the total and the realised profit are the same.
  const double booked = (sold_fill["average_price"].get<double>() - average) * 150;
  EXPECT_NEAR(net[0]["pnl"].get<double>(), booked, 1e-6);
  EXPECT_NEAR(net[0]["realised"].get<double>(), booked, 1e-6);
}

TEST(FakeMarketLive, MarksAnOpenPositionAtTheSimulatedPrice) {
  Live live;
  const MarketInstrument& row = live.market.model().instruments()[8 + 41];  // an ATM put
  auto placed = live.call("POST", "/orders/regular",
                          {{"exchange", "NFO"},
                           {"tradingsymbol", row.tradingsymbol},
                           {"transaction_type", "SELL"},
                           {"order_type", "MARKET"},
                           {"quantity", "75"},
                           {"product", "MIS"},
                           {"validity", "DAY"}});
  const std::string id = placed["data"].value("order_id", "");
  json o = json::object();
  // Polls the order book for up to two seconds (40 times 50 ms) instead of listening on a socket;
  // this test opens none.
  for (int i = 0; i < 40 && o.value("status", "") != "COMPLETE"; ++i) {
    std::this_thread::sleep_for(50ms);
    o = live.order(id);
  }
  ASSERT_EQ(o["status"], "COMPLETE");
  const json p = live.call("GET", "/portfolio/positions")["data"]["net"][0];
  EXPECT_EQ(p["quantity"], -75);
  EXPECT_EQ(p["average_price"], o["average_price"]);
  // Taken from the same reply as the profit. The market moves on between calls, so a price fetched
  // separately could not match to 1e-6.
  const double last = p["last_price"].get<double>();
  EXPECT_GT(last, 0);
  // What was received less what it costs to buy back now.
  EXPECT_NEAR(p["pnl"].get<double>(), (o["average_price"].get<double>() - last) * 75, 1e-6);
  EXPECT_EQ(p["m2m"], p["pnl"]);
  EXPECT_EQ(p["realised"], 0.0);
}

TEST(FakeMarketLive, AnswersQuotesAndHistoryOfItsOwnInstruments) {
  Live live;
  const MarketInstrument& row = live.market.model().instruments()[8 + 40];
  const std::string key = "NFO:" + row.tradingsymbol;
  // The key "i" repeats once per instrument, so the query is built from a list of pairs and not
  // from a map.
  const json q = live.call(
      "GET", "/quote?" + net::form_encode_pairs(
                             {{"i", key}, {"i", "NSE:NIFTY 50"}, {"i", "NSE:INFY"}}))["data"];
  ASSERT_EQ(q.size(), 2u);  // nothing for what the market does not list
  EXPECT_EQ(q[key]["instrument_token"], row.instrument_token);
  EXPECT_GT(q[key]["oi"].get<std::uint64_t>(), 0u);
  EXPECT_GT(q[key]["last_price"].get<double>(), 0.0);
  EXPECT_EQ(q[key]["depth"]["buy"].size(), 5u);
  EXPECT_NEAR(q["NSE:NIFTY 50"]["last_price"].get<double>(), 24000, 24000 * 0.03);

  const std::string path = "/instruments/historical/256265/day?";
  const std::string today = ftime::format_date(ftime::ist_date(std::chrono::system_clock::now()));
  const json days =
      live.call("GET", path + net::form_encode_pairs({{"from", "2026-01-01 00:00:00"},
                                                      {"to", today + " 23:59:59"}}))["data"];
  ASSERT_GE(days["candles"].size(), 2u);
  // The last daily candle is today's whatever the weekday, stamped with Indian midnight and its
  // offset.
  EXPECT_EQ(days["candles"].back()[0], today + "T00:00:00+0530");
  // Time, open, high, low, close and volume; asking for "oi" below adds open interest as a seventh
  // value.
  EXPECT_EQ(days["candles"].back().size(), 6u);
  // A range that ends before it starts is refused with a message, not answered with an empty list.
  const json bad = live.call("GET", path + net::form_encode_pairs({{"from", "2026-02-01 00:00:00"},
                                                                   {"to", "2026-01-01 00:00:00"}}));
  EXPECT_EQ(bad["message"], "Invalid `from` or `to` date.");
  const json with_oi = live.call(
      "GET", "/instruments/historical/" + std::to_string(row.instrument_token) + "/minute?" +
                 net::form_encode_pairs(
                     {{"from", today + " 00:00:00"}, {"to", today + " 23:59:59"}, {"oi", "1"}}));
  ASSERT_FALSE(with_oi["data"]["candles"].empty());
  EXPECT_EQ(with_oi["data"]["candles"][0].size(), 7u);
}

}  // namespace
}  // namespace testing::fakes::kite
