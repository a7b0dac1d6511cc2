/*
 * Simulates a broker account in memory for tests and renders it as JSON. Seeding adds orders, and
 * filling, finishing or modifying them changes their state, with each fill also recorded as a
 * trade. Order, trade, position and alert replies are built from those two lists at the time of
 * the call, so they reflect the latest state. Public methods take the same mutex, while the
 * private row builders rely on the caller holding it. Configurable faults distort the replies
 * without touching the stored orders and trades.
 */
#include "testing/fakes/dhan/fake_account.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

namespace testing::fakes::dhan {

using nlohmann::json;

namespace {

// Reported in place of the account's own client id while the other_client fault is on.
constexpr std::string_view kOtherClient = "1000000777";

// "2026-12-18 09:15:00" plus `seconds`, so later changes carry later times.
std::string stamp(std::uint64_t seconds) {
  // Counts from 09:15:00, which is 33300 seconds into the day: 61 gives 33361, printed as
  // 09:16:01. Hours wrap at 24 while the date stays fixed.
  const std::uint64_t t = 9 * 3600 + 15 * 60 + seconds;
  char text[32];
  std::snprintf(text, sizeof text, "2026-12-18 %02llu:%02llu:%02llu",
                static_cast<unsigned long long>(t / 3600 % 24),
                static_cast<unsigned long long>(t / 60 % 60),
                static_cast<unsigned long long>(t % 60));
  return text;
}

// The order-update socket's exchange and segment codes of a REST segment.
std::pair<std::string, std::string> feed_codes(std::string_view segment) {
  if (segment == "NSE_EQ") return {"NSE", "E"};
  if (segment == "BSE_EQ") return {"BSE", "E"};
  if (segment == "NSE_FNO") return {"NSE", "D"};
  if (segment == "BSE_FNO") return {"BSE", "D"};
  if (segment == "NSE_CURRENCY") return {"NSE", "C"};
  if (segment == "MCX_COMM") return {"MCX", "M"};
  // An unlisted segment passes through unchanged with an empty segment code.
  return {std::string(segment), ""};
}

std::string feed_product(std::string_view product) {
  if (product == "INTRADAY") return "I";
  if (product == "MARGIN") return "M";
  if (product == "CNC") return "C";
  return std::string(product);
}

}  // namespace

FakeDhanBook::FakeDhanBook(std::string client_id) : client_id_(std::move(client_id)) {}

// Stores a new order and returns its generated id, which the other methods use to find it. The
// clock is a counter that moves one second per change, so times don't depend on the real clock.
std::string FakeDhanBook::seed(FakeDhanOrderSeed seed) {
  std::lock_guard lock(mu_);
  Order o;
  o.seed = std::move(seed);
  o.id = std::to_string(next_order_++);
  o.update_time = stamp(++clock_);
  orders_.push_back(std::move(o));
  return orders_.back().id;
}

// Seeds an order from a REST-style row. Keys the row lacks keep the seed's defaults, while a value
// of the wrong type makes the JSON library throw. Status and filled quantity are not read from the
// row, so the order starts as any newly seeded one does.
std::string FakeDhanBook::seed_row(const json& row) {
  FakeDhanOrderSeed seed;
  seed.exchange_segment = row.value("exchangeSegment", seed.exchange_segment);
  seed.security_id = row.value("securityId", seed.security_id);
  seed.trading_symbol = row.value("tradingSymbol", seed.trading_symbol);
  seed.product_type = row.value("productType", seed.product_type);
  seed.transaction_type = row.value("transactionType", seed.transaction_type);
  seed.order_type = row.value("orderType", seed.order_type);
  seed.quantity = row.value("quantity", seed.quantity);
  seed.price = row.value("price", seed.price);
  seed.correlation_id = row.value("correlationId", seed.correlation_id);
  std::lock_guard lock(mu_);
  Order o;
  o.seed = std::move(seed);
  // The fallback is evaluated even when the row brings its own id, so a number is used up either
  // way.
  o.id = row.value("orderId", std::to_string(next_order_++));
  o.update_time = stamp(++clock_);
  orders_.push_back(std::move(o));
  return orders_.back().id;
}

// Executes part or all of what is left of an order, at its own price unless another is given.
// Returns false, changing nothing, for an unknown or ended order.
bool FakeDhanBook::fill(std::string_view order_id, std::optional<std::int64_t> quantity,
                        std::optional<double> price) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(orders_, order_id, &Order::id);
  if (it == orders_.end() || it->status == "CANCELLED" || it->status == "REJECTED" ||
      it->status == "EXPIRED") {
    return false;
  }
  const std::int64_t left = it->seed.quantity - it->filled;
  // Caps the fill at the open quantity: asking for 100 when 60 are left fills 60. A fully traded
  // order has nothing left, so it is refused by the next check rather than by the status test
  // above.
  const std::int64_t q = std::min(quantity.value_or(left), left);
  if (q <= 0) return false;
  const double p = price.value_or(it->seed.price);
  // Average weighted by quantity, computed before filled is raised. With 40 filled at 10.0 and 60
  // more at 12.0 it is (400 + 720) / 100 = 11.2.
  it->average = (it->average * static_cast<double>(it->filled) + p * static_cast<double>(q)) /
                static_cast<double>(it->filled + q);
  it->filled += q;
  it->status = it->filled == it->seed.quantity ? "TRADED" : "PART_TRADED";
  it->update_time = stamp(++clock_);
  // The trade keeps its own quantity and price, which positions are later summed from; the order
  // holds only the running average.
  trades_.push_back({it->id, std::to_string(next_trade_++), q, p, it->update_time});
  return true;
}

// Ends an order that is still open, with the status and reason given. The status is stored as
// passed, so it must be spelled CANCELLED, REJECTED or EXPIRED for the other methods to treat the
// order as ended. Earlier partial fills and their trades stay in place.
bool FakeDhanBook::finish(std::string_view order_id, std::string status, std::string reason) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(orders_, order_id, &Order::id);
  if (it == orders_.end() || it->status == "TRADED" || it->status == "CANCELLED" ||
      it->status == "REJECTED" || it->status == "EXPIRED") {
    return false;
  }
  it->status = std::move(status);
  it->reason = std::move(reason);
  it->update_time = stamp(++clock_);
  return true;
}

// Changes type, price and open quantity of an order that has not ended; its status and existing
// trades are left alone.
bool FakeDhanBook::modify(std::string_view order_id, std::string order_type, std::int64_t remaining,
                          double price) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(orders_, order_id, &Order::id);
  if (it == orders_.end() || it->status == "TRADED" || it->status == "CANCELLED" ||
      it->status == "REJECTED" || it->status == "EXPIRED") {
    return false;
  }
  it->seed.order_type = std::move(order_type);
  it->seed.price = price;
  // The caller passes the quantity still open, but the order stores its total. With 40 filled and
  // 25 remaining the total becomes 65, and rows then report 25 as remaining.
  it->seed.quantity = it->filled + remaining;
  it->update_time = stamp(++clock_);
  return true;
}

std::optional<std::string> FakeDhanBook::find_by_correlation(
    std::string_view correlation_id) const {
  std::lock_guard lock(mu_);
  // Searches in insertion order, so the earliest order wins when several share a correlation id.
  auto it = std::ranges::find(orders_, correlation_id, [](const Order& o) -> const std::string& {
    return o.seed.correlation_id;
  });
  if (it == orders_.end()) return std::nullopt;
  return it->id;
}

// False also covers an unknown id, so it doesn't prove that the order is open.
bool FakeDhanBook::ended(std::string_view order_id) const {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(orders_, order_id, &Order::id);
  return it != orders_.end() && (it->status == "TRADED" || it->status == "CANCELLED" ||
                                 it->status == "REJECTED" || it->status == "EXPIRED");
}

// Both lists must be cleared together, because the trade and position replies look up each trade's
// order without checking that it was found. The id counters and clock carry on, so generated ids
// are not handed out again.
void FakeDhanBook::new_day() {
  std::lock_guard lock(mu_);
  orders_.clear();
  trades_.clear();
}

// Replaces the whole set of faults, so any not set in the new value are switched off.
void FakeDhanBook::set_faults(FakeDhanAccountFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

// The id isn't stored per order, so rows for existing orders also show the new one from here on.
void FakeDhanBook::set_client_id(std::string client_id) {
  std::lock_guard lock(mu_);
  client_id_ = std::move(client_id);
}

// Takes no lock itself; callers must already hold the mutex.
std::string FakeDhanBook::row_client() const {
  return faults_.other_client ? std::string(kOtherClient) : client_id_;
}

// Builds the REST row of one order, with the mutex held by the caller. Creation time is the same
// fixed start for each order, while exchange and update time both show the last change.
json FakeDhanBook::order_row(const Order& o) const {
  const auto& s = o.seed;
  return json{{"afterMarketOrder", false},
              {"algoId", ""},
              {"averageTradedPrice", o.average},
              {"boProfitValue", 0.0},
              {"boStopLossValue", 0.0},
              {"correlationId", s.correlation_id},
              {"createTime", stamp(0)},
              {"dhanClientId", row_client()},
              {"disclosedQuantity", 0},
              {"drvExpiryDate", ""},
              {"drvOptionType", ""},
              {"drvStrikePrice", 0.0},
              {"exchangeSegment", s.exchange_segment},
              {"exchangeTime", o.update_time},
              {"filledQty", o.filled},
              {"legName", "ENTRY_LEG"},
              {"omsErrorCode", ""},
              {"omsErrorDescription", o.reason},
              {"orderId", o.id},
              {"orderStatus", o.status},
              {"orderType", s.order_type},
              {"price", s.price},
              {"productType", s.product_type},
              {"quantity", s.quantity},
              {"remainingQuantity", s.quantity - o.filled},
              {"securityId", s.security_id},
              {"tradingSymbol", s.trading_symbol},
              {"transactionType", s.transaction_type},
              {"triggerPrice", 0.0},
              {"updateTime", o.update_time},
              {"validity", "DAY"}};
}

json FakeDhanBook::orders() const {
  std::lock_guard lock(mu_);
  // This fault answers with an empty object where callers expect an array.
  if (faults_.object_reply == FakeDhanBookKind::Orders) return json::object();
  json rows = json::array();
  for (const auto& o : orders_) rows.push_back(order_row(o));
  return rows;
}

// Looks up one order; the object_reply fault has no effect here, though the client id fault still
// does.
std::optional<json> FakeDhanBook::order(std::string_view order_id) const {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(orders_, order_id, &Order::id);
  if (it == orders_.end()) return std::nullopt;
  return order_row(*it);
}

json FakeDhanBook::trades() const {
  std::lock_guard lock(mu_);
  if (faults_.object_reply == FakeDhanBookKind::Trades) return json::object();
  json rows = json::array();
  // Joins a trade with its order: quantity, price and time come from the trade, the rest from the
  // order as it stands now. A later change of order type therefore shows in the rows of earlier
  // trades too.
  auto row = [&](const Order& o, const Trade& t) {
    return json{{"createTime", stamp(0)},
                {"dhanClientId", row_client()},
                {"drvExpiryDate", ""},
                {"drvOptionType", ""},
                {"drvStrikePrice", 0.0},
                {"exchangeOrderId", "1" + t.order_id},
                {"exchangeSegment", o.seed.exchange_segment},
                {"exchangeTime", t.time},
                {"exchangeTradeId", t.trade_id},
                {"orderId", t.order_id},
                {"orderType", o.seed.order_type},
                {"productType", o.seed.product_type},
                {"securityId", o.seed.security_id},
                {"tradedPrice", t.price},
                {"tradedQuantity", t.quantity},
                {"tradingSymbol", o.seed.trading_symbol},
                {"transactionType", o.seed.transaction_type},
                {"updateTime", t.time}};
  };
  for (const auto& t : trades_) {
    rows.push_back(row(*std::ranges::find(orders_, t.order_id, &Order::id), t));
  }
  // Repeats the last real trade with the same trade id. It runs before the orphan is added, so the
  // orphan is never the row that gets doubled.
  if (faults_.duplicate_execution && !rows.empty()) rows.push_back(rows.back());
  if (faults_.orphan_trade) {
    // The order exists only in this scope, so the trade row names an id that the order list
    // doesn't contain. The row is added even when there are no real trades, and reading the clock
    // here doesn't advance it.
    Order ghost;
    ghost.id = "5299999999";
    ghost.seed.quantity = 1;
    rows.push_back(row(ghost, Trade{ghost.id, "9199999999", 1, 1.0, stamp(clock_)}));
  }
  return rows;
}

// Derives positions from trades alone, so an order with no fill yields no row. Trades are grouped
// by segment, security and product, which keeps the same security under two products apart.
json FakeDhanBook::positions() const {
  std::lock_guard lock(mu_);
  if (faults_.object_reply == FakeDhanBookKind::Positions) return json::object();
  struct Day {
    std::string symbol;
    std::int64_t buy = 0, sell = 0;
    double buy_value = 0.0, sell_value = 0.0;
  };
  // An ordered map, so rows come out sorted by key and not in trading order.
  std::map<std::tuple<std::string, std::string, std::string>, Day> days;
  // The lag fault leaves out the newest trade: with three trades only two count, and with one the
  // reply is an empty array.
  const std::size_t counted =
      faults_.positions_lag && !trades_.empty() ? trades_.size() - 1 : trades_.size();
  for (std::size_t i = 0; i < counted; ++i) {
    const auto& t = trades_[i];
    const auto& o = *std::ranges::find(orders_, t.order_id, &Order::id);
    auto& d = days[{o.seed.exchange_segment, o.seed.security_id, o.seed.product_type}];
    d.symbol = o.seed.trading_symbol;
    const double value = t.price * static_cast<double>(t.quantity);
    // Anything other than SELL counts as a buy.
    if (o.seed.transaction_type == "SELL") {
      d.sell += t.quantity;
      d.sell_value += value;
    } else {
      d.buy += t.quantity;
      d.buy_value += value;
    }
  }
  json rows = json::array();
  for (const auto& [key, d] : days) {
    const auto& [segment, security, product] = key;
    const std::int64_t net = d.buy - d.sell;
    // A side without trades reports 0.0 instead of dividing by zero. Buying 100 at 10.0 and
    // selling 40 at 12.0 gives averages of 10.0 and 12.0, a net of 60, LONG, and a cost price of
    // 10.0.
    const double buy_avg = d.buy > 0 ? d.buy_value / static_cast<double>(d.buy) : 0.0;
    const double sell_avg = d.sell > 0 ? d.sell_value / static_cast<double>(d.sell) : 0.0;
    rows.push_back(json{{"buyAvg", buy_avg},
                        {"buyQty", d.buy},
                        {"carryForwardBuyQty", 0},
                        {"carryForwardBuyValue", 0.0},
                        {"carryForwardSellQty", 0},
                        {"carryForwardSellValue", 0.0},
                        {"costPrice", net >= 0 ? buy_avg : sell_avg},
                        {"crossCurrency", false},
                        {"dayBuyQty", d.buy},
                        {"dayBuyValue", d.buy_value},
                        {"daySellQty", d.sell},
                        {"daySellValue", d.sell_value},
                        {"dhanClientId", row_client()},
                        {"drvExpiryDate", "0001-01-01"},
                        {"drvOptionType", ""},
                        {"drvStrikePrice", 0.0},
                        {"exchangeSegment", segment},
                        {"multiplier", 1},
                        {"netQty", net},
                        {"positionType", net > 0   ? "LONG"
                                         : net < 0 ? "SHORT"
                                                   : "CLOSED"},
                        {"productType", product},
                        {"rbiReferenceRate", 1.0},
                        {"realizedProfit", 0.0},
                        {"securityId", security},
                        {"sellAvg", sell_avg},
                        {"sellQty", d.sell},
                        {"tradingSymbol", d.symbol},
                        {"unrealizedProfit", 0.0}});
  }
  return rows;
}

// Renders an order's current state as an order-update socket message, or nothing for an unknown
// id. It is built on request rather than queued, so two changes before a call give one message
// with the final state.
std::optional<json> FakeDhanBook::alert(std::string_view order_id) const {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(orders_, order_id, &Order::id);
  if (it == orders_.end()) return std::nullopt;
  const auto& s = it->seed;
  const auto [exchange, segment] = feed_codes(s.exchange_segment);
  return json{{"Data",
               {{"AvgTradedPrice", it->average},
                {"CorrelationId", s.correlation_id},
                {"ClientId", row_client()},
                {"Exchange", exchange},
                {"LastUpdatedTime", it->update_time},
                {"OrderDateTime", stamp(0)},
                {"OrderNo", it->id},
                {"Price", s.price},
                {"Product", feed_product(s.product_type)},
                {"Quantity", s.quantity},
                {"RemainingQuantity", s.quantity - it->filled},
                {"SecurityId", s.security_id},
                {"Segment", segment},
                {"Status", it->status == "TRADED" ? "Traded" : it->status},
                {"Symbol", s.trading_symbol},
                {"TradedQty", it->filled},
                {"TxnType", s.transaction_type == "SELL" ? "S" : "B"},
                {"Validity", "DAY"}}},
              {"Type", "order_alert"}};
}

}  // namespace testing::fakes::dhan
