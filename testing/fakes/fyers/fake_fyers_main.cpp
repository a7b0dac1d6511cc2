// fake-fyers: the fake Fyers as a program of its own, for trying the terminal without a Fyers
// account and for tests that drive the real program from outside. One loopback port carries
// everything the terminal speaks to for the fake's default account:
//   app id XC4EOD1ZB6-100, app secret test-app-secret, client id XY01234, registered redirect URI
//   http://127.0.0.1:3000/api/auth/fyers/callback (the program's own callback listener;
//   `--redirect-uri URI` registers another).
//   - the browser sign-in: GET /api/v3/generate-authcode is the login page, which signs in at once
//     and redirects to the registered URI with a fresh `auth_code` and the `state` it was given;
//     POST /api/v3/validate-authcode exchanges the code for an access token carrying an
//     `hsm_key`;
//   - the REST paths under /api/v3 (profile, funds, holdings, the order book, positions and trade
//     book of one account model, placements, modifications and cancellations on
//     /api/v3/orders/sync, margin estimates on /api/v3/multiorder/margin priced from the live
//     market, 500,000.00 available) and the
//     quotes and the candle history under /data (candles walking from 100, not the market's
//     path), each behind Fyers' own `Authorization` check;
//   - the option-chain service at /data/options-chain-v3 (expiries of the index asked for, and
//     the chain of one around the moving spot, priced from the live market);
//   - the six symbol masters and the index mapping under /sym_details (generated, options and
//     futures expiring from a week ahead, so the nearest expiry is always still to come);
//   - the HSM market socket at /hsm/v1-5/prod, streaming every subscribed topic once a second;
//   - the order socket at /trade/v3.
// Market orders, and limit orders marketable at the quote price (100.00, as /data/quotes answers),
// fill within a tenth of a second after they are placed (a limit order modified into the market
// too), and each change of an order (its status, fills and modified terms) is pushed on the order
// socket with its trade and position messages.
//
// It prints its base URL ("http://127.0.0.1:<port>") as the first line on stdout, then the
// `export HALVEX_FYERS_...=...` lines that point the program at it, and runs until SIGTERM,
// SIGINT or SIGHUP arrives or its standard input is closed, so that it ends with the test that
// started it even when the test dies.
//
// Control routes on the same port, each answering what it did:
//   GET /_fake/status   {"login_page_refusals", "login_refusals", "logins", "margin_requests",
//                       "market_sessions", "market_login_refusals", "market_subscribed",
//                       "mutations", "order_socket_sessions", "orders_received"}: tokens issued,
//                       the login pages and token exchanges refused, live market sessions and the
//                       topics of the latest, market-socket logins refused for their key,
//                       order-socket sessions accepted so far, placements received, REST calls by
//                       method on the order paths (POST, PUT, PATCH, DELETE); margin estimates
//                       asked.
//   GET /_fake/orders   {"orders": [{"arrived_ms", "at_ms", "body"}]}: every placement body
//                       received, in arrival order, with its arrival (Unix milliseconds, and
//                       milliseconds of the steady clock a test beside the program reads too).
//   GET /_fake/cancellations   {"cancellations": [{"asked_ms", "effective_ms", "order_id"}]}:
//                       every cancellation of an open order, in the order asked, when it was
//                       asked for and when it took effect (null until then), on the steady clock.
//   GET /_fake/market_socket/quoted   {"quoted": [{"fyToken", "symbol", "topic"}]}: the options
//                       the latest market session subscribed, in topic order.
//   POST /_fake/market_socket/quotes   the body's [{"topic", "ltp"}] sent at once, one data frame
//                       per session with a record for each at its price (rupees), in the order
//                       given; {"pushed": records}.
//   POST /_fake/market_socket/drop   every market session torn down without a close frame (and
//                       silence ended); {"dropped": n}.
//   POST /_fake/market_socket/silence   nothing is sent on the market socket, pings and answers
//                       included, until the next drop; {"silent": true}.
//   POST /_fake/order_socket/drop[?fill_open=1]   every order session torn down without a close
//                       frame; with fill_open=1 every open order fills while the socket is down
//                       (the fills show only in the reports); {"dropped": true, "filled": n}.
//   POST /_fake/next_order/lose_answer   the next placement is placed and its connection dropped
//                       before the answer (the account model arms the next order request, so a
//                       modification sent first takes it); {"armed": "lose_answer"}.
//   POST /_fake/next_order/partial_reject?filled=N[&id=ID]   the next placement (or the open
//                       order ID) fills N, then is rejected for insufficient margin;
//                       {"armed": "partial_reject", "filled": N}.
//   POST /_fake/cancel_delay?ms=N   cancellations are confirmed (answered, and pushed) only after
//                       N ms from now on; {"cancel_delay_ms": N}.
//   POST /_fake/seed_order   the order of the JSON body ({"symbol", "qty", "side" (1, -1),
//                       "type" (1 limit unless given), "productType" ("MARGIN"), "limitPrice"})
//                       placed in the account as if sent from elsewhere, open until it is due
//                       to fill; {"id": the order id}.
//   GET /_fake/order_book   the account's order book as GET /api/v3/orders answers it
//                       ({"orderBook": [...]}), without the token.
//   POST /_fake/login/refuse   the next token exchange answers "s": "error"; {"armed": "refuse"}.
#include "foundation/src/net/url.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/fake_controls.h"
#include "testing/fakes/fake_program.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_history.h"
#include "testing/fakes/fyers/fake_hsm.h"
#include "testing/fakes/fyers/fake_option_chain.h"
#include "testing/fakes/fyers/fake_order_socket.h"
#include "testing/fakes/fyers/fake_quotes.h"
#include "testing/fakes/fyers/fake_symbol_master.h"
#include "testing/fakes/market_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fyers = testing::fakes::fyers;
namespace market_path = testing::fakes::market_path;
using nlohmann::json;
using testing::fakes::control_query_number;
using testing::fakes::FakeReply;

// What the quote service answers, and a fill trades at, for a symbol the market does not price.
constexpr double kQuotePrice = 100.0;
constexpr int kOpenStatus = 6;
constexpr int kRejectedStatus = 5;
constexpr std::string_view kMarginRefusal =
    "RMS:Margin Shortfall, Insufficient funds to place the order";

std::int64_t number_of(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string id_of(const json& o) {
  const auto it = o.find("id");
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The live market: the indices of the masters' chains on their bounded paths, their options at
// their value of the moving spot. Immutable once made.
class Market {
 public:
  explicit Market(const std::vector<fyers::SymbolMaster>& masters) {
    const json names = json::parse(fyers::fixture("index_hsm_mapping.json"));
    for (std::size_t u = 0; u < kIndices.size(); ++u) {
      paths_[u] = market_path::IndexPath(fyers::kIndexLevels[u], kIndices[u].scale,
                                         market_path::mix(0x66796572735fULL, u));
      const std::string ticker(kIndices[u].ticker);
      index_symbols_.emplace(ticker, u);
      index_topics_.emplace("if|nse_cm|" + names.value(ticker, ""), u);
    }
    for (const auto& master : masters) {
      if (master.segment != "NSE_FO") continue;
      const json records = json::parse(master.json);
      for (const auto& [ticker, e] : records.items()) {
        const auto u = index_of(e.value("underSym", ""));
        const std::string fy_token = e.value("fyToken", "");
        const std::string opt = e.value("optType", "");
        if (!u || fy_token.size() <= 10 || (opt != "CE" && opt != "PE")) continue;
        const Contract c{*u, e.value("strikePrice", 0.0), opt == "PE",
                         std::stoll(e.value("expiryDate", "0"))};
        symbol_contracts_.emplace(ticker, c);
        const std::string topic = "sf|nse_fo|" + fy_token.substr(10);
        topic_contracts_.emplace(topic, c);
        chains_[*u][c.expiry].push_back(Listed{ticker, fy_token, c.strike, c.put});
        topic_options_.emplace(topic, chains_[*u][c.expiry].back());
      }
    }
  }

  // The price of a market-socket topic, or of a symbol, now; none for one it does not list.
  [[nodiscard]] std::optional<double> topic_price(std::string_view topic) const {
    // A contract's depth topic moves with its quote topic.
    if (topic.starts_with("dp|")) {
      return price(index_topics_, topic_contracts_, "sf|" + std::string(topic.substr(3)));
    }
    return price(index_topics_, topic_contracts_, topic);
  }
  [[nodiscard]] std::optional<double> symbol_price(std::string_view symbol) const {
    return price(index_symbols_, symbol_contracts_, symbol);
  }
  // The option-chain service's `data` for an index symbol, as Fyers answers it: every expiry
  // of the index in expiryData, and for the expiry whose code is `code` (the nearest when
  // empty) the index's own row, then both legs of the `strikes` strikes on either side of the
  // one nearest the spot, priced now. None for a symbol that is no index of the market or a
  // code it does not list.
  [[nodiscard]] std::optional<json> option_chain(std::string_view index_symbol,
                                                 std::string_view code, int strikes) const {
    const auto index = index_symbols_.find(index_symbol);
    if (index == index_symbols_.end() || chains_[index->second].empty()) return std::nullopt;
    const auto& expiries = chains_[index->second];
    json listed = json::array();
    for (const auto& [expiry, legs] : expiries) {
      listed.push_back({{"date", ist_date(expiry)}, {"expiry", std::to_string(expiry)}});
    }
    auto chosen = expiries.begin();
    if (!code.empty()) {
      while (chosen != expiries.end() && std::to_string(chosen->first) != code) ++chosen;
      if (chosen == expiries.end()) return std::nullopt;
    }
    const double spot = *symbol_price(index_symbol);
    std::vector<double> strike_list;
    for (const Listed& leg : chosen->second) strike_list.push_back(leg.strike);
    std::sort(strike_list.begin(), strike_list.end());
    strike_list.erase(std::unique(strike_list.begin(), strike_list.end()), strike_list.end());
    const auto nearest = std::min_element(
        strike_list.begin(), strike_list.end(),
        [spot](double a, double b) { return std::abs(a - spot) < std::abs(b - spot); });
    const auto at = static_cast<std::ptrdiff_t>(nearest - strike_list.begin());
    const double low =
        strike_list[static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, at - strikes))];
    const double high = strike_list[static_cast<std::size_t>(std::min<std::ptrdiff_t>(
        static_cast<std::ptrdiff_t>(strike_list.size()) - 1, at + strikes))];
    json rows = json::array();
    rows.push_back(fyers::fyers_chain_row(std::string(index_symbol), {{"ltp", spot}}));
    std::vector<const Listed*> legs;
    for (const Listed& leg : chosen->second) {
      if (leg.strike >= low && leg.strike <= high) legs.push_back(&leg);
    }
    std::sort(legs.begin(), legs.end(), [](const Listed* a, const Listed* b) {
      return a->strike != b->strike ? a->strike < b->strike : a->put < b->put;
    });
    for (const Listed* leg : legs) {
      rows.push_back(fyers::fyers_chain_row(
          leg->symbol, {{"fyToken", leg->fy_token},
                        {"ltp", std::round(*symbol_price(leg->symbol) * 20.0) / 20.0},
                        {"option_type", leg->put ? "PE" : "CE"},
                        {"strike_price", leg->strike}}));
    }
    return json{{"callOi", 0},
                {"expiryData", std::move(listed)},
                {"optionsChain", std::move(rows)},
                {"putOi", 0}};
  }
  // The option a quote topic streams: its symbol and fyToken; none for any other topic.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> option_of(
      std::string_view topic) const {
    const auto it = topic_options_.find(topic);
    if (it == topic_options_.end()) return std::nullopt;
    return std::pair{it->second.symbol, it->second.fy_token};
  }
  // Every symbol it prices.
  [[nodiscard]] std::vector<std::string> symbols() const {
    std::vector<std::string> out;
    for (const auto& [s, u] : index_symbols_) out.push_back(s);
    for (const auto& [s, c] : symbol_contracts_) out.push_back(s);
    return out;
  }

 private:
  struct Index {
    std::string_view underlying;
    std::string_view ticker;
    double scale;
    double volatility;
  };
  // In the order of the masters' index levels.
  static constexpr std::array<Index, 3> kIndices = {
      {{"NIFTY", "NSE:NIFTY50-INDEX", 1.0, 0.12},
       {"BANKNIFTY", "NSE:NIFTYBANK-INDEX", 1.2, 0.14},
       {"FINNIFTY", "NSE:FINNIFTY-INDEX", 1.1, 0.13}}};
  struct Contract {
    std::size_t index = 0;
    double strike = 0;
    bool put = false;
    std::int64_t expiry = 0;  // Unix seconds
  };
  struct Listed {
    std::string symbol;
    std::string fy_token;
    double strike = 0;
    bool put = false;
  };
  using Names = std::map<std::string, std::size_t, std::less<>>;
  using Contracts = std::map<std::string, Contract, std::less<>>;

  static std::optional<std::size_t> index_of(std::string_view underlying) {
    for (std::size_t u = 0; u < kIndices.size(); ++u) {
      if (kIndices[u].underlying == underlying) return u;
    }
    return std::nullopt;
  }

  std::optional<double> price(const Names& indices, const Contracts& contracts,
                              std::string_view key) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (auto it = indices.find(key); it != indices.end()) return paths_[it->second].at(ms);
    const auto it = contracts.find(key);
    if (it == contracts.end()) return std::nullopt;
    const Contract& c = it->second;
    const double spot = paths_[c.index].at(ms);
    const double years = std::max(static_cast<double>(c.expiry * 1000 - ms) / 1000.0, 0.0) /
                         market_path::kSecondsPerYear;
    const double sigma =
        market_path::smile_volatility(kIndices[c.index].volatility, c.strike, spot, ms);
    return market_path::option_value(spot, c.strike, years, sigma, c.put);
  }

  // An expiry's day in India ("DD-MM-YYYY"), as the service's expiryData writes it.
  static std::string ist_date(std::int64_t unix_seconds) {
    namespace ftime = foundation::time;
    return ftime::format_pattern(
        ftime::CivilTime{.date = ftime::ist_date(ftime::from_unix_seconds(unix_seconds))},
        "%d-%m-%Y");
  }

  std::array<market_path::IndexPath, kIndices.size()> paths_;
  std::array<std::map<std::int64_t, std::vector<Listed>>, kIndices.size()> chains_;
  Names index_symbols_;
  Names index_topics_;
  Contracts symbol_contracts_;
  Contracts topic_contracts_;
  std::map<std::string, Listed, std::less<>> topic_options_;
};

// The account's orders as the order socket last told them, and the fills that keep it so.
class Desk {
 public:
  Desk(fyers::FakeFyersBook book, fyers::FakeOrderSocket& socket, const Market& market)
      : book_(std::move(book)), socket_(socket), market_(market) {}

  // The next placement (or the open order `id`, when one is named) fills `filled` and is then
  // refused for margin.
  void arm_partial_reject(std::int64_t filled, std::string id = {}) {
    std::lock_guard lk(mu_);
    partial_.emplace(Partial{orders().size(), filled, std::move(id)});
  }

  // Fills what is due and pushes every order that changed since it was last told.
  void step() {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(cancels_, [&](const auto& c) {
      if (c.second > now) return false;
      cancelled(c.first);
      return true;
    });
    const json all = orders();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const json& order = all[i];
      const std::string id = id_of(order);
      const bool armed =
          partial_ && (partial_->id.empty() ? i >= partial_->from : id == partial_->id);
      if (armed && number_of(order, "status") == kOpenStatus) {
        refuse_part(order, partial_->filled);
        partial_.reset();
      } else if (const double price = price_of(order); due(order, price)) {
        (void)book_.fill(id, number_of(order, "qty") - number_of(order, "filledQty"), price);
      }
    }
    tell_changes(true);
  }

  // Every open order filled now, and taken as told (the socket is down).
  std::size_t fill_open_silently() {
    std::lock_guard lk(mu_);
    std::size_t filled = 0;
    for (const json& order : orders()) {
      if (number_of(order, "status") != kOpenStatus) continue;
      const auto left = number_of(order, "qty") - number_of(order, "filledQty");
      filled += book_.fill(id_of(order), left, price_of(order)) ? 1 : 0;
    }
    tell_changes(false);
    return filled;
  }

  // Order `id` cancelled `after` from now (by the next step then), with its change pushed; false
  // when it is not open.
  bool cancel(const std::string& id, std::chrono::milliseconds after) {
    std::lock_guard lk(mu_);
    bool open = false;
    for (const json& order : orders())
      open = open || (id_of(order) == id && number_of(order, "status") == kOpenStatus);
    if (!open) return false;
    const auto now = std::chrono::steady_clock::now();
    cancellations_.push_back(Cancellation{id, now, std::nullopt});
    if (after.count() > 0) {
      cancels_.emplace_back(id, now + after);
      return true;
    }
    cancelled(id);
    tell_changes(true);
    return true;
  }

  // Every cancellation taken, in the order asked, as `cancellation_record` writes it.
  json cancellations() const {
    std::lock_guard lk(mu_);
    json out = json::array();
    for (const auto& c : cancellations_)
      out.push_back(testing::fakes::cancellation_record(c.order_id, c.asked, c.effective));
    return out;
  }

 private:
  struct Partial {
    std::size_t from = 0;  // the first order index it may take
    std::int64_t filled = 0;
    std::string id;  // the order it takes, when named
  };
  struct Told {
    std::int64_t status = 0;
    std::int64_t filled = 0;
    // What a modification changes: quantity, type, prices, disclosed quantity, validity.
    json terms;
  };

  struct Cancellation {
    std::string order_id;
    std::chrono::steady_clock::time_point asked;
    std::optional<std::chrono::steady_clock::time_point> effective;
  };

  json orders() const { return book_.order_book()["orderBook"]; }

  // Order `id` cancelled now, its latest request's record so (under the lock).
  void cancelled(const std::string& id) {
    (void)book_.cancel(id);
    for (auto it = cancellations_.rbegin(); it != cancellations_.rend(); ++it) {
      if (it->order_id != id || it->effective) continue;
      it->effective = std::chrono::steady_clock::now();
      break;
    }
  }

  // The order's symbol at the moving price, else at the quote service's default.
  double price_of(const json& order) const {
    return market_.symbol_price(order.value("symbol", "")).value_or(kQuotePrice);
  }

  static bool due(const json& order, double price) {
    if (number_of(order, "status") != kOpenStatus) return false;
    const auto type = number_of(order, "type");
    if (type == 2) return true;
    if (type != 1) return false;  // stop orders are never triggered
    const double limit = order.value("limitPrice", 0.0);
    return number_of(order, "side") == 1 ? limit >= price : limit <= price;
  }

  void refuse_part(const json& order, std::int64_t filled) {
    const std::string id = id_of(order);
    if (filled > 0 && filled < number_of(order, "qty"))
      (void)book_.fill(id, filled, price_of(order));
    book_.edit_orders([&id](json& records) {
      for (json& r : records) {
        if (id_of(r) != id) continue;
        r["status"] = kRejectedStatus;
        r["message"] = std::string(kMarginRefusal);
        r["remainingQuantity"] = 0;
      }
    });
  }

  static json terms_of(const json& order) {
    json terms = json::object();
    for (const char* key :
         {"qty", "type", "limitPrice", "stopPrice", "disclosedQty", "orderValidity"}) {
      if (order.contains(key)) terms[key] = order[key];
    }
    return terms;
  }

  // Pushes (or, with `push` false, only records) each order whose status, fill or terms moved.
  void tell_changes(bool push) {
    for (const json& order : orders()) {
      const std::string id = id_of(order);
      Told now{number_of(order, "status"), number_of(order, "filledQty"), terms_of(order)};
      auto [it, fresh] = told_.try_emplace(id, Told{});
      if (!fresh && it->second.status == now.status && it->second.filled == now.filled &&
          it->second.terms == now.terms) {
        continue;
      }
      const bool traded = now.filled > it->second.filled;
      it->second = std::move(now);
      if (!push) continue;
      (void)socket_.push_order(id);
      if (traded) {
        (void)socket_.push_trade(id);
        (void)socket_.push_position(order.value("symbol", ""));
      }
    }
  }

  mutable std::mutex mu_;
  fyers::FakeFyersBook book_;
  fyers::FakeOrderSocket& socket_;
  const Market& market_;
  std::optional<Partial> partial_;
  std::map<std::string, Told> told_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> cancels_;
  std::vector<Cancellation> cancellations_;
};

std::int64_t unix_ms(std::chrono::steady_clock::time_point t) {
  const auto ago = std::chrono::steady_clock::now() - t;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() - ago).time_since_epoch())
      .count();
}

json status(fyers::FakeFyers& fake, fyers::FakeHsm& hsm, fyers::FakeOrderSocket& socket) {
  std::size_t page_calls = 0;
  std::size_t exchanges = 0;
  std::size_t placements = 0;
  std::size_t margin_requests = 0;
  json mutations = {{"DELETE", 0}, {"PATCH", 0}, {"POST", 0}, {"PUT", 0}};
  for (const auto& call : fake.rest_calls()) {
    page_calls += call.path == "/api/v3/generate-authcode" ? 1 : 0;
    exchanges += call.path == "/api/v3/validate-authcode" ? 1 : 0;
    placements += call.method == "POST" && call.path == fyers::kFakeOrderSyncPath ? 1 : 0;
    margin_requests += call.path == fyers::kFakeMarginPath ? 1 : 0;
    if (call.path.starts_with("/api/v3/orders") && mutations.contains(call.method)) {
      mutations[call.method] = mutations[call.method].get<int>() + 1;
    }
  }
  std::size_t market_refusals = 0;
  for (const auto& login : hsm.received(1))
    market_refusals += fake.accepts_hsm_key(login.key) ? 0 : 1;
  const auto codes = fake.issued_codes().size();
  const auto tokens = fake.issued_tokens().size();
  json subscribed = json::array();
  for (const auto& topic : hsm.subscribed()) subscribed.push_back(topic);
  return json{{"login_page_refusals", page_calls - codes},
              {"login_refusals", exchanges - tokens},
              {"logins", tokens},
              {"margin_requests", margin_requests},
              {"market_login_refusals", market_refusals},
              {"market_sessions", hsm.live_sessions()},
              {"market_subscribed", std::move(subscribed)},
              {"mutations", std::move(mutations)},
              {"order_socket_sessions", socket.sessions()},
              {"orders_received", placements}};
}

json placements(fyers::FakeFyers& fake) {
  json out = json::array();
  for (const auto& call : fake.rest_calls(fyers::kFakeOrderSyncPath)) {
    if (call.method != "POST") continue;
    auto body = json::parse(call.body, nullptr, false);
    out.push_back({{"arrived_ms", unix_ms(call.arrived)},
                   {"at_ms", testing::fakes::steady_ms(call.arrived)},
                   {"body", body.is_discarded() ? json(call.body) : std::move(body)}});
  }
  return json{{"orders", std::move(out)}};
}

// The quote service answers what the market says now.
void requote(const Market& market, fyers::FakeQuotes& quotes) {
  for (const auto& symbol : market.symbols()) {
    quotes.set_quote(symbol, fyers::fyers_quote_values(symbol, *market.symbol_price(symbol)));
  }
}

FakeReply answer(const json& body) {
  return FakeReply::json(body.dump());
}

// The cancellation Fyers confirms, `delay` after it was asked for.
FakeReply cancel_order(Desk& desk, const fyers::FyersRestCall& call,
                       std::chrono::milliseconds delay) {
  const json body = json::parse(call.body, nullptr, false);
  const std::string id = body.is_object() ? id_of(body) : std::string();
  if (id.empty() || !desk.cancel(id, delay)) {
    return fyers::fyers_error(-52, "Order is not in open state");
  }
  FakeReply reply = fyers::fyers_ok({{"id", id}, {"message", "Successfully cancelled order"}});
  reply.delay = delay;
  return reply;
}

// The options the latest market session subscribed, in topic order.
json quoted(const Market& market, const fyers::FakeHsm& hsm) {
  json out = json::array();
  for (const auto& topic : hsm.subscribed()) {
    if (auto option = market.option_of(topic)) {
      out.push_back({{"fyToken", option->second}, {"symbol", option->first}, {"topic", topic}});
    }
  }
  return json{{"quoted", std::move(out)}};
}

// The body's [{"topic", "ltp"}] pushed at once; {"pushed": records}, or 400 for another body.
FakeReply push_quotes(fyers::FakeHsm& hsm, const foundation::net::Request& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_array()) return FakeReply::json(R"({"error":"quotes missing"})", 400);
  std::vector<std::pair<std::string, double>> quotes;
  for (const json& q : body) {
    if (!q.is_object() || !q.contains("topic") || !q["topic"].is_string() || !q.contains("ltp") ||
        !q["ltp"].is_number()) {
      return FakeReply::json(R"({"error":"quote without topic or ltp"})", 400);
    }
    quotes.emplace_back(q["topic"].get<std::string>(), q["ltp"].get<double>());
  }
  return answer({{"pushed", hsm.push_quotes(quotes)}});
}

void add_control_routes(fyers::FakeFyers& fake, fyers::FakeFyersBook& book, Desk& desk,
                        const Market& market, fyers::FakeHsm& hsm, fyers::FakeOrderSocket& socket,
                        std::shared_ptr<std::atomic<std::int64_t>> cancel_delay_ms) {
  auto& server = fake.server();
  server.on("GET", "/_fake/status", [&](const auto&) { return answer(status(fake, hsm, socket)); });
  server.on("GET", "/_fake/orders", [&](const auto&) { return answer(placements(fake)); });
  server.on("POST", "/_fake/market_socket/drop", [&](const auto&) {
    const auto live = hsm.live_sessions();
    hsm.go_silent(false);
    hsm.drop();
    return answer({{"dropped", live}});
  });
  server.on("GET", "/_fake/market_socket/quoted",
            [&](const auto&) { return answer(quoted(market, hsm)); });
  server.on("POST", "/_fake/market_socket/quotes",
            [&](const foundation::net::Request& r) { return push_quotes(hsm, r); });
  server.on("GET", "/_fake/cancellations", [&](const auto&) {
    return answer({{"cancellations", desk.cancellations()}});
  });
  server.on("POST", "/_fake/market_socket/silence", [&](const auto&) {
    hsm.go_silent(true);
    return answer({{"silent", true}});
  });
  server.on("POST", "/_fake/order_socket/drop", [&](const foundation::net::Request& r) {
    std::size_t filled = 0;
    if (control_query_number(r, "fill_open") == 1) {
      socket.hold_down(true);
      filled = desk.fill_open_silently();
      socket.hold_down(false);
    } else {
      socket.drop();
    }
    return answer({{"dropped", true}, {"filled", filled}});
  });
  server.on("POST", "/_fake/next_order/lose_answer", [&](const auto&) {
    book.answer_next(std::string(fyers::kFakeOrderSyncPath), fyers::fyers_dropped(), true);
    return answer({{"armed", "lose_answer"}});
  });
  server.on("POST", "/_fake/next_order/partial_reject", [&](const foundation::net::Request& r) {
    const auto filled = control_query_number(r, "filled");
    std::string id;
    for (auto& [k, v] : foundation::net::parse_query(r.query().value_or("")))
      if (k == "id") id = v;
    desk.arm_partial_reject(filled, id);
    return answer({{"armed", "partial_reject"}, {"filled", filled}});
  });
  server.on("POST", "/_fake/cancel_delay", [cancel_delay_ms](const foundation::net::Request& r) {
    const auto ms = std::max<std::int64_t>(control_query_number(r, "ms"), 0);
    cancel_delay_ms->store(ms);
    return answer({{"cancel_delay_ms", ms}});
  });
  server.on("POST", "/_fake/seed_order", [&](const foundation::net::Request& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("symbol") || !body["symbol"].is_string()) {
      return FakeReply::json(R"({"error":"symbol missing"})", 400);
    }
    fyers::FakeFyersOrder order;
    order.symbol = body["symbol"].get<std::string>();
    order.qty = number_of(body, "qty");
    order.side = body.value("side", 1);
    order.type = body.value("type", 1);
    order.product = body.value("productType", "MARGIN");
    order.limit_price = body.value("limitPrice", 0.0);
    return answer({{"id", book.place(order)}});
  });
  server.on("GET", "/_fake/order_book", [&](const auto&) { return answer(book.order_book()); });
  server.on("POST", "/_fake/login/refuse", [&](const auto&) {
    fake.enqueue_rest("POST", "/api/v3/validate-authcode",
                      fyers::fyers_error(-413, "Invalid auth code"));
    return answer({{"armed", "refuse"}});
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto stop = testing::fakes::block_stop_signals();
  fyers::FakeFyersAccount account;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--redirect-uri" && i + 1 < argc) {
      account.redirect_uri = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--redirect-uri URI]\n", argv[0]);
      return 2;
    }
  }
  fyers::FakeFyers fake(account);
  fyers::FakeFyersBook book(account.client_id);
  book.serve(fake);
  fyers::FakeOrderSocket socket(fake, book);
  fyers::FakeHsm hsm(fake);
  fyers::FakeQuotes quotes(fake);
  fyers::FakeHistory history(fake);
  const auto masters = fyers::generate_symbol_masters({.records = 30'000, .index_chains = true});
  const Market market(masters);
  hsm.price_by([&market](std::string_view topic) { return market.topic_price(topic); });
  book.price_by([&market](std::string_view symbol) { return market.symbol_price(symbol); });
  Desk desk(book, socket, market);
  auto cancel_delay_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  // Cancellations go through the desk, so that they are pushed and can be held.
  fake.on_rest("DELETE", std::string(fyers::kFakeOrderSyncPath),
               [&desk, cancel_delay_ms](const fyers::FyersRestCall& call) {
                 return cancel_order(desk, call,
                                     std::chrono::milliseconds(cancel_delay_ms->load()));
               });
  for (const auto& master : masters) {
    fake.server().on("GET", fyers::symbol_master_path(master.segment),
                     FakeReply::json(master.json));
  }
  fake.server().on("GET", std::string(fyers::kSymbolDetailsPath) + "/index_hsm_mapping.json",
                   FakeReply::json(fyers::fixture("index_hsm_mapping.json")));
  fake.on_rest("GET", std::string(fyers::kOptionChainPath),
               [&market](const fyers::FyersRestCall& call) {
                 std::string symbol;
                 std::string code;
                 int strikes = 10;
                 for (auto& [k, v] : foundation::net::parse_query(call.query.value_or(""))) {
                   if (k == "symbol") symbol = v;
                   if (k == "timestamp") code = v;
                   if (k == "strikecount") strikes = std::clamp(std::atoi(v.c_str()), 1, 50);
                 }
                 auto data = market.option_chain(symbol, code, strikes);
                 if (!data) return fyers::fyers_error(-300, "Invalid symbol or expiry", 400);
                 return fyers::fyers_ok(json{{"data", std::move(*data)}});
               });
  add_control_routes(fake, book, desk, market, hsm, socket, cancel_delay_ms);

  const std::string base = fake.base_url();
  std::printf("%s\n", base.c_str());
  std::printf("export HALVEX_FYERS_API_URL=%s\n", fake.api_url().c_str());
  std::printf("export HALVEX_FYERS_DATA_URL=%s\n", fake.data_url().c_str());
  std::printf("export HALVEX_FYERS_SYMBOLS_URL=%s%s\n", base.c_str(),
              std::string(fyers::kSymbolDetailsPath).c_str());
  std::printf("export HALVEX_FYERS_MARKET_SOCKET_URL=%s\n", hsm.url().c_str());
  std::printf("export HALVEX_FYERS_ORDER_SOCKET_URL=%s\n", socket.url().c_str());
  std::printf("# Sign in with app id %s, app secret %s, client id %s and redirect URI %s.\n",
              account.app_id.c_str(), account.app_secret.c_str(), account.client_id.c_str(),
              account.redirect_uri.c_str());
  std::fflush(stdout);

  hsm.stream(1.0, 100);
  std::atomic<bool> stopping{false};
  requote(market, quotes);
  std::thread filler([&desk, &market, &quotes, &stopping] {
    int ticks = 0;
    while (!stopping.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      desk.step();
      if (++ticks % 10 == 0) requote(market, quotes);
    }
  });
  testing::fakes::wait_until_stopped(stop);
  stopping.store(true);
  filler.join();
  hsm.stop_stream();
  return 0;
}
