// Helpers for the trading routes' tests: the trading rig with a stored instrument master, the
// router over its state, and stand-ins for the order services that the order batch's module
// provides in the program (readiness, leg rules, exit check, batch, cancel-all), each with the
// behaviour the routes rely on.
#pragma once

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/trading/order_services.h"
#include "zerodha-backend/src/trading/state.h"
#include "zerodha-backend/tests/test_support.h"
#include "zerodha-backend/tests/trading/trading_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zerodha_backend::routes_testing {

using namespace trading_testing;
namespace net = foundation::net;
using trading::OrderServices;
using trading::ValidatedLeg;

inline constexpr std::uint32_t kNiftyIndex = 256265;
inline constexpr std::uint32_t kCall = 9604354;  // NIFTY25DEC26000CE, the orders' instrument

// Expiry, strike, tick size and lot size are not set for the index and keep the defaults of the
// record.
inline app::MasterInstrument nifty_index() {
  app::MasterInstrument r;
  r.instrument_token = kNiftyIndex;
  r.exchange_token = 1001;
  r.tradingsymbol = "NIFTY 50";
  r.name = "NIFTY 50";
  r.segment = "INDICES";
  r.exchange = "NSE";
  r.instrument_type = "EQ";
  return r;
}

inline app::MasterInstrument nifty_option(std::uint32_t token, std::string symbol,
                                          std::string expiry, double strike, std::string type) {
  app::MasterInstrument r;
  r.instrument_token = token;
  // The exchange token is the instrument token without its lowest eight bits: 9604354 / 256 gives
  // 37517. The index row fits the same rule, as 256265 / 256 gives 1001.
  r.exchange_token = token / 256;
  r.tradingsymbol = std::move(symbol);
  r.name = "NIFTY";
  r.expiry = std::move(expiry);
  r.strike = strike;
  r.tick_size = 0.05;
  r.lot_size = 75;
  r.instrument_type = std::move(type);
  r.segment = "NFO-OPT";
  r.exchange = "NFO";
  return r;
}

// A call and a put with the same strike and expiry, and a call with a later expiry, so a lookup
// has to tell rows apart by type and by expiry.
inline std::vector<app::MasterInstrument> small_master() {
  return {nifty_index(), nifty_option(kCall, "NIFTY25DEC26000CE", "2025-12-30", 26000, "CE"),
          nifty_option(9604610, "NIFTY25DEC26000PE", "2025-12-30", 26000, "PE"),
          nifty_option(9700000, "NIFTY26JAN26000CE", "2026-01-27", 26000, "CE")};
}

// The program's placement rules as far as these tests need them: exchange of the row, a known
// order type, a quantity in whole lots.
inline std::expected<ValidatedLeg, ApiError> stand_in_validation(trading::OrderIntent intent,
                                                                 const app::MasterInstrument& row) {
  // The checks run in a fixed order and the first failure gives the message, so an intent with a
  // wrong exchange and a wrong quantity reports the exchange.
  if (intent.exchange != row.exchange) return std::unexpected(ApiError::input("Exchange mismatch"));
  if (intent.order_type != "MARKET" && intent.order_type != "LIMIT" && intent.order_type != "SL" &&
      intent.order_type != "SL-M") {
    return std::unexpected(ApiError::input("Unsupported order type"));
  }
  // The test for a zero lot size has to stand before the remainder, which would otherwise divide
  // by zero. With a lot of 75, 150 passes and 100 is refused because 25 is left over.
  if (intent.quantity <= 0 || row.lot_size == 0 || intent.quantity % row.lot_size != 0) {
    return std::unexpected(
        ApiError::input("Quantity must be a positive multiple of the instrument lot size"));
  }
  // What describes the instrument (exchange, symbol, name, tick size, token, lot size) comes from
  // the master row, and the rest from the intent. The caller's wording therefore cannot change
  // which instrument the leg names.
  ValidatedLeg leg;
  leg.trigger_price = intent.trigger_price;
  leg.disclosed_quantity = intent.disclosed_quantity;
  leg.market_protection = intent.market_protection_pct;
  leg.freeze_limits = intent.freeze_limits;
  leg.exchange = row.exchange;
  leg.tradingsymbol = row.tradingsymbol;
  leg.product = intent.product;
  leg.transaction_type = intent.transaction_type;
  leg.order_type = intent.order_type;
  leg.validity = intent.validity;
  leg.variety = intent.variety;
  leg.name = row.name;
  leg.quantity = intent.quantity;
  leg.price = intent.price;
  leg.tick_size = row.tick_size;
  leg.instrument_token = row.instrument_token;
  leg.lot_size = row.lot_size;
  leg.exit_position = intent.exit_position;
  return leg;
}

// Several of the services capture this rig's address, so it has to stay where it was built and
// outlive the requests sent through the handler.
struct RoutesRig : TradingRig {
  RoutesRig() {
    // Must be set before set_master(), which opens the store at this path.
    state.instruments_path = dir.path() / "instruments.sqlite";
    set_master(small_master());
    auto services = std::make_shared<OrderServices>();
    services->require_trading_ready =
        [](const app::ZerodhaState& s) -> std::expected<std::uint64_t, ApiError> {
      // The login is checked first, so a missing one gives the unauthorized error even when the
      // feed is down as well.
      auto token = s.kite_session->session_access_token();
      if (!token) return std::unexpected(ApiError::unauthorized());
      std::lock_guard lk(s.trading->mu);
      const auto& t = s.trading->value;
      // Three conditions share one message: feed connected, books synchronised, and books read
      // under this very login. The generation comparison refuses books left over from an earlier
      // login although they are still marked as synchronised.
      if (!s.trading_connected->load() || !t.synced || t.book_generation != token->generation) {
        return std::unexpected(ApiError::sync(
            "Trading feed must be connected and positions synchronized for the current session "
            "before placing orders"));
      }
      return token->generation;
    };
    services->validate_order_intent = &stand_in_validation;
    // An exit leg may not exceed the open net quantity of its instrument.
    services->reconcile_exit_quantity =
        [this](const app::ZerodhaState& s, const ValidatedLeg& leg, std::uint64_t,
               std::optional<std::string_view> excluded) -> std::expected<void, ApiError> {
      // Recorded before any decision, so legs that are not exits and legs that are refused show up
      // too. A missing excluded order is stored as an empty string.
      exit_checks.push_back({leg.quantity, excluded ? std::string(*excluded) : std::string()});
      if (!leg.exit_position) return {};
      std::lock_guard lk(s.trading->mu);
      // The book can hold several entries for one instrument, so their quantities are added up
      // with their signs. A net of -150 allows an exit of 150 and refuses 151.
      std::int64_t net = 0;
      for (const auto& [key, p] : s.trading->value.positions) {
        if (p.instrument_token == leg.instrument_token) net += p.quantity;
      }
      if (leg.quantity > std::abs(net)) {
        return std::unexpected(
            ApiError::input("Exit quantity exceeds current net quantity after pending exits"));
      }
      return {};
    };
    services->cancel_open_orders =
        [this](app::ZerodhaState) -> rt::Task<std::expected<nlohmann::ordered_json, ApiError>> {
      return cancel_all_outcome();
    };
    // Not a coroutine itself: the batch is stored when the service is called, and the returned
    // task only has to produce the fixed reply. No order reaches the fake from here.
    services->place_order_batch = [this](app::ZerodhaState,
                                         trading::PlaceOrders body) -> rt::Task<net::Response> {
      batches.push_back(std::move(body));
      return batch_reply();
    };
    // Has to happen before the router is built, otherwise the routes' copies of the state would
    // lack these services.
    state.order_services = std::move(services);
    // After the state is complete: every route keeps its own copy.
    handler = lib::build_zerodha_router(state).handler();
  }

  rt::Task<std::expected<nlohmann::ordered_json, ApiError>> cancel_all_outcome() {
    // Counted before the error is looked at, so a cancel-all that fails is counted too.
    ++cancel_all_calls;
    // The error is copied and stays set, so later calls fail as well until the test resets it.
    if (cancel_all_error) co_return std::unexpected(*cancel_all_error);
    // An ordered object keeps the keys in the order of insertion, which shows when a test compares
    // the body as text.
    nlohmann::ordered_json outcome = nlohmann::ordered_json::object();
    outcome["success"] = true;
    outcome["data"] = {
        {"total", 0}, {"succeeded", 0}, {"failed", 0}, {"results", nlohmann::json::array()}};
    outcome["order_ids"] = nlohmann::json::array();
    outcome["message"] = "0 accepted, 0 failed or uncertain";
    outcome["error"] = nullptr;
    co_return outcome;
  }
  static rt::Task<net::Response> batch_reply() {
    co_return net::Response::json(200, nlohmann::json{{"placed", true}});
  }

  // Returns void because the ASSERT macros need that. A failed ASSERT leaves this function but not
  // its caller. A test may call it again to replace the rows.
  void set_master(const std::vector<app::MasterInstrument>& rows) {
    auto store = market::open_instrument_store(state.instruments_path);
    ASSERT_TRUE(store.has_value());
    market::MasterGeneration g{"2026-12-16T03:00:00+00:00", std::string(64, 'a'), rows.size()};
    ASSERT_TRUE(market::replace_master(*store, rows, g).has_value());
  }

  // Logged in, the trading stream connected and the books synchronised from the fake's orders.
  std::uint64_t ready() {
    // The login comes first because the synchronisation is tied to its generation. The positions
    // are derived from the orders the fake holds at this moment, and the synchronisation runs to
    // its end before the generation is returned.
    const auto generation = log_in();
    kite.fake.derive_positions_from_fills();
    state.trading_connected->store(true);
    const auto epoch = connect();
    auto synced = kite.run(trading::run_position_sync(state, epoch, generation, {}));
    EXPECT_TRUE(synced.has_value());
    return generation;
  }

  // Waits for the complete reply. An empty body means that neither a body nor a Content-Type
  // header is set.
  net::Response call(std::string method, std::string target, std::string body = {}) {
    auto request = testing::local_request(std::move(method), std::move(target));
    if (!body.empty()) {
      request.headers.add("Content-Type", "application/json");
      request.body = std::move(body);
    }
    return kite.run(handler(std::move(request)));
  }

  struct ExitCheck {
    std::int64_t quantity = 0;
    std::string excluded;
  };

  testing::TempDir dir;
  net::Handler handler;
  std::vector<ExitCheck> exit_checks;
  std::vector<trading::PlaceOrders> batches;
  std::atomic<int> cancel_all_calls{0};
  std::optional<ApiError> cancel_all_error;
};

inline nlohmann::json body_of(const net::Response& r) {
  // With exceptions switched off, text that is not JSON gives a discarded value, so the test's own
  // checks fail in place of a parse exception.
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Compared with the raw body, so key order and spacing count.
inline constexpr const char* kLoginRequired =
    R"({"error":"Kite login required","error_type":null,"success":false})";

}  // namespace zerodha_backend::routes_testing
