// zerodha_backend::trading records: what the Zerodha back end reads from Kite's trading replies
// and from the local API's order bodies, the keys of its books, and the order and profile
// objects it writes back out.
//
// Kite records (`KiteOrder`, `KitePosition`, `KitePositions`; `PublicProfile`, `OrderAck` and
// `KiteSession` live with the Kite link in kite/types.h) skip unknown keys: Kite sends many more
// than these hold. The order bodies refuse unknown keys. Every record also reads from an array
// of its field values in declared order. Texts are taken exactly as sent; whether a value is
// acceptable (a known side, a lot multiple, ...) is the validation's and the handlers' business,
// not the reader's.
//
// Reading rules shared by all: integers refuse a fraction or an exponent (5.0, 5e1) and values
// outside their range; floats take any number; texts take strings only; `null` is accepted only
// by the optional fields (and by the four optional texts of `KiteOrder`), never by a field that
// merely has a default. A key given twice is refused (the one JSON reader refuses repeated
// member names everywhere, Kite replies included).
//
// Thread safety: plain values; the functions are pure.
#pragma once

#include "broker-core/src/orders/intent.h"
#include "broker-core/src/orders/intent_reader.h"
#include "foundation/src/json/decode.h"
#include "zerodha-backend/src/kite/types.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::trading {

// --- Kite payload records

// One order of Kite's order book (GET /orders, GET /orders/{id}) and of the trading stream's
// order updates: the common order record of the local API. Only `order_id` is required.
struct KiteOrder {
  std::string order_id;
  std::string variety = "regular";
  std::string exchange;
  std::string tradingsymbol;
  std::uint32_t instrument_token = 0;
  std::string product;
  std::string transaction_type;
  std::string status;
  std::int64_t quantity = 0;
  std::int64_t filled_quantity = 0;
  std::int64_t pending_quantity = 0;
  std::int64_t cancelled_quantity = 0;
  double average_price = 0.0;
  double price = 0.0;
  double trigger_price = 0.0;
  std::string order_type;
  std::string validity;
  std::optional<std::string> order_timestamp;
  std::optional<std::string> exchange_update_timestamp;
  std::optional<std::string> status_message;
  std::optional<std::string> tag;
  friend bool operator==(const KiteOrder&, const KiteOrder&) = default;
};

// One row of Kite's positions. The first five fields are required; `multiplier` defaults to 1.
struct KitePosition {
  std::string exchange;
  std::string tradingsymbol;
  std::string product;
  std::uint32_t instrument_token = 0;
  std::int64_t quantity = 0;
  std::int64_t overnight_quantity = 0;
  double multiplier = 1.0;
  double average_price = 0.0;
  double last_price = 0.0;
  double close_price = 0.0;
  std::int64_t buy_quantity = 0;
  std::int64_t sell_quantity = 0;
  double buy_value = 0.0;
  double sell_value = 0.0;
  std::int64_t day_buy_quantity = 0;
  std::int64_t day_sell_quantity = 0;
  double day_buy_value = 0.0;
  double day_sell_value = 0.0;
  double pnl = 0.0;
  double realised = 0.0;
  double unrealised = 0.0;
  friend bool operator==(const KitePosition&, const KitePosition&) = default;
};

// The `data` of GET /portfolio/positions; both lists required.
struct KitePositions {
  std::vector<KitePosition> net;
  std::vector<KitePosition> day;
  friend bool operator==(const KitePositions&, const KitePositions&) = default;
};

// The order object: all 21 members always present, the four optional texts as null when absent,
// a float that is not finite as null. Cannot fail.
[[nodiscard]] nlohmann::json kite_order_to_json(const KiteOrder& order);
// {exchanges, products, user_id, user_name}, all four always present. Cannot fail.
[[nodiscard]] nlohmann::json public_profile_to_json(const kite::PublicProfile& profile);

// The open-order rule of the cancel-all step: exactly "OPEN", "TRIGGER PENDING" or
// "AMO REQ RECEIVED" (case-sensitive, no trimming).
[[nodiscard]] bool is_open_order(const KiteOrder& order);

// The key of a position, of an order's fill and of a fill total: (exchange, trading symbol,
// product), compared as bytes field by field.
struct PositionKey {
  std::string exchange;
  std::string tradingsymbol;
  std::string product;
  friend auto operator<=>(const PositionKey&, const PositionKey&) = default;
};

// The cumulative fill of one order: `fill_value` = `filled_quantity` x `average_price`, without
// the contract multiplier.
struct OrderFill {
  PositionKey key;
  std::string transaction_type;  // "BUY" or "SELL"
  std::int64_t filled_quantity = 0;
  double fill_value = 0.0;
  friend bool operator==(const OrderFill&, const OrderFill&) = default;
};

// The position book (positions in key order), the fill baselines and the order book (both by
// order id in byte order).
using PositionBook = std::map<PositionKey, KitePosition>;
using FillBaselines = std::map<std::string, OrderFill>;
using OrderBook = std::map<std::string, KiteOrder>;

[[nodiscard]] PositionKey position_key_of_order(const KiteOrder& order);
[[nodiscard]] PositionKey position_key_of_position(const KitePosition& position);

// --- order request bodies

// One order leg as the local API receives it (broker core's), its defaults and the checked leg.
using broker_core::orders::default_validity;
using broker_core::orders::default_variety;
using broker_core::orders::OrderIntent;
using broker_core::orders::ValidatedLeg;

// Body of POST /api/trading/orders. Unknown keys refused.
struct PlaceOrders {
  std::vector<OrderIntent> orders;  // required; any length here
  bool cancel_all_orders_first = false;
  std::optional<std::string> client_id;
  friend bool operator==(const PlaceOrders&, const PlaceOrders&) = default;
};

// Body of POST /api/trading/margin. Unknown keys refused.
struct MarginRequest {
  std::vector<OrderIntent> orders;  // required
  friend bool operator==(const MarginRequest&, const MarginRequest&) = default;
};

// Body of POST /api/trading/orders/:id/modify: every field optional (absent and null are none).
// Unknown keys refused; the positional form needs all six elements.
struct ModifyOrder {
  std::optional<std::int64_t> quantity;
  std::optional<double> price;
  std::optional<double> trigger_price;
  std::optional<std::int64_t> disclosed_quantity;
  std::optional<std::string> order_type;
  std::optional<std::string> validity;
  friend bool operator==(const ModifyOrder&, const ModifyOrder&) = default;
};

// One placement of this login session: the session generation it was placed in and the leg as
// sent (its quantity kept current by order updates and modifications).
struct PlacementEntry {
  std::uint64_t generation = 0;
  ValidatedLeg leg;
  friend bool operator==(const PlacementEntry&, const PlacementEntry&) = default;
};

// The orders the back end placed: those Kite acknowledged, by order id, and those whose outcome
// is unknown, in the order recorded. Never persisted.
struct PlacementLedger {
  std::map<std::string, PlacementEntry> acknowledged;
  std::vector<PlacementEntry> unknown_outcome;
};

}  // namespace zerodha_backend::trading

#define HZ_TRADING_DECODER(T)                                    \
  template <>                                                    \
  struct foundation::json::Decoder<T> {                          \
    static std::expected<T, DecodeError> decode(const Value& v); \
  }

HZ_TRADING_DECODER(zerodha_backend::trading::KiteOrder);
HZ_TRADING_DECODER(zerodha_backend::trading::KitePosition);
HZ_TRADING_DECODER(zerodha_backend::trading::KitePositions);
HZ_TRADING_DECODER(zerodha_backend::trading::PlaceOrders);
HZ_TRADING_DECODER(zerodha_backend::trading::MarginRequest);
HZ_TRADING_DECODER(zerodha_backend::trading::ModifyOrder);

#undef HZ_TRADING_DECODER
