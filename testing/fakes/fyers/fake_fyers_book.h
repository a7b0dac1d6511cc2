// The fake Fyers' account: one model of orders, fills and positions from which it answers the
// order book (GET /api/v3/orders, `orderBook`), the net positions (GET /api/v3/positions,
// `netPositions` with `dayBuyQty` and `daySellQty`) and the trade book (GET /api/v3/tradebook,
// `tradeBook`), GET /api/v3/orders with `id` that one order's book, and into which POST
// /api/v3/orders/sync places, PATCH modifies and DELETE cancels (an order no longer open is
// refused). POST /api/v3/multiorder/margin estimates a list of order bodies (`margin`).
//
// A fill makes one trade and moves the order's `filledQty` and the position's quantities
// together, so the three reports agree unless a test makes them disagree: by editing one report's
// records alone (`edit_orders`, `edit_positions`, `edit_trades`), or per call, by a step run on
// the model when the next request of a path arrives (a fill between the order book and the
// positions) or a reply served in place of the model's for it (a delay, a drop, a fault).
// Fyers publishes no sample replies: the records carry the field names of Fyers' published key
// maps (fixtures/order_socket_key_maps.json).
//
// A FakeFyersBook is a handle: copies share one model, and the fake's routes hold one, so the
// model lives as long as either.
//
// Thread safety: every member may be called from any thread while the fake runs; a step runs
// with the model's lock released.
#pragma once

#include "testing/fakes/fake_server.h"
#include "testing/fakes/fyers/fake_fyers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testing::fakes::fyers {

inline constexpr std::string_view kFakeOrderBookPath = "/api/v3/orders";
inline constexpr std::string_view kFakePositionsPath = "/api/v3/positions";
inline constexpr std::string_view kFakeTradeBookPath = "/api/v3/tradebook";
inline constexpr std::string_view kFakeOrderSyncPath = "/api/v3/orders/sync";
inline constexpr std::string_view kFakeMarginPath = "/api/v3/multiorder/margin";
// What the account has free for new orders unless a test says otherwise.
inline constexpr double kFakeMarginAvailable = 500000.0;

// One order as POST /orders/sync takes it (Fyers' body keys).
struct FakeFyersOrder {
  std::string symbol;
  std::int64_t qty = 0;
  int side = 1;  // 1 buy, -1 sell
  int type = 2;  // 1 limit, 2 market, 3 stop, 4 stop-limit
  std::string product = "INTRADAY";
  double limit_price = 0;
  std::string tag;
};

class FakeFyersBook {
 public:
  explicit FakeFyersBook(std::string client_id);

  // Serves the three reports, POST, PATCH and DELETE /orders/sync and POST /multiorder/margin
  // from this model on `fake`.
  void serve(FakeFyers& fake);

  // A new open order (status 6, nothing filled); yields its id.
  std::string place(const FakeFyersOrder& order);
  // `qty` of order `id` traded at `price`: a trade, the order's filledQty (status 2 once whole),
  // the position of its symbol and product. False when no such order is open or qty is too big.
  bool fill(std::string_view id, std::int64_t qty, double price);
  // The order cancelled (status 1) when it is open.
  bool cancel(std::string_view id);
  // The members of a PATCH body laid over the open order `id`, its status unchanged: `qty` (a
  // whole number not below what is filled; `remainingQuantity` follows), `limitPrice`,
  // `stopPrice`, `type`, `disclosedQty` and `validity` (as `orderValidity`), each when present
  // and not null. 0 when done; else, changing nothing, Fyers' refusal code: -52 when no such
  // order is open, -50 for a quantity that is not one.
  int modify(std::string_view id, const nlohmann::json& change);

  // The margin service's reply members for a request body: {"data": {"margin_avail",
  // "margin_new_order", "margin_total"}}, the total (and the new order's) the sum over the body's
  // `data` legs of qty x price, the price the leg's `limitPrice` when above 0, else the symbol's
  // price (`price_by`), else 100.0; the available amount `set_margin_available`'s
  // (kFakeMarginAvailable unless set). None for a body that is not {"data": [legs]} with each leg
  // an object with a text `symbol` and a whole `qty` above 0 (Fyers then refuses it, -50).
  [[nodiscard]] std::optional<nlohmann::json> margin(const nlohmann::json& request) const;
  // The price a margin estimate gives a leg without a limit price (none: 100.0).
  void price_by(std::function<std::optional<double>(std::string_view symbol)> price);
  void set_margin_available(double amount);

  // The reply members of each report, as the fake answers them now.
  [[nodiscard]] nlohmann::json order_book() const;     // {"orderBook": [...]}
  [[nodiscard]] nlohmann::json net_positions() const;  // {"netPositions": [...], "overall": {}}
  [[nodiscard]] nlohmann::json trade_book() const;     // {"tradeBook": [...]}

  // One report's records changed alone (arrays in report order).
  void edit_orders(const std::function<void(nlohmann::json&)>& edit);
  void edit_positions(const std::function<void(nlohmann::json&)>& edit);
  void edit_trades(const std::function<void(nlohmann::json&)>& edit);

  // When the next request of `path` arrives, `step` runs on the model before it is answered.
  void before_next(std::string path, std::function<void(FakeFyersBook&)> step);
  // The next request of `path` is answered with `reply` in place of the model's, or, with
  // `keep_body`, with the model's body and reply's status and faults (a delay, a hold, a drop).
  void answer_next(std::string path, FakeReply reply, bool keep_body = false);

  // Requests served per path so far.
  [[nodiscard]] std::size_t served(std::string_view path) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace testing::fakes::fyers
