/*
 * Moves a position book by order fills and price ticks, and compares Kite's positions with the
 * fills of its orders. Orders enter through order_fill_record, which reduces them to a key, a
 * side, a cumulative quantity and a value. Book and baselines belong together:
 * build_position_ledger creates both, and apply_order_fill then counts just what an order gained
 * since its baseline, so a fill is not booked twice. That change is worked out on a copy and
 * stored at the end.
 */
#include "zerodha-backend/src/trading/fills.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zerodha_backend::trading {

namespace {

std::unexpected<ApiError> sync_error(const char* text) {
  return std::unexpected(ApiError::sync(text));
}

// The builtin writes the wrapped sum into target even when it overflows, so after false the target
// must be discarded; the callers here work on local copies and return at once.
bool add_checked(std::int64_t& target, std::int64_t delta) {
  return !__builtin_add_overflow(target, delta, &target);
}

int sign_of(std::int64_t v) {
  return (v > 0) - (v < 0);
}

// Exchanges whose contracts have a multiplier of 1, so a first fill can open a position
// without a broker snapshot.
bool unit_multiplier_exchange(const std::string& exchange) {
  return exchange == "NSE" || exchange == "NFO" || exchange == "BSE" || exchange == "BFO";
}

}  // namespace

std::expected<OrderFill, ApiError> order_fill_record(const KiteOrder& order) {
  const bool side_ok = order.transaction_type == "BUY" || order.transaction_type == "SELL";
  const double avg = order.average_price;
  // An unfilled order may carry an average of 0, so a zero average is refused only once something
  // is filled.
  if (order.order_id.empty() || order.exchange.empty() || order.tradingsymbol.empty() ||
      order.product.empty() || !side_ok || order.filled_quantity < 0 || !std::isfinite(avg) ||
      avg < 0.0 || (order.filled_quantity > 0 && avg == 0.0)) {
    return sync_error("Invalid cumulative order fill");
  }
  const double value = static_cast<double>(order.filled_quantity) * avg;
  if (!std::isfinite(value)) return sync_error("Cumulative fill value overflow");
  return OrderFill{position_key_of_order(order), order.transaction_type, order.filled_quantity,
                   value};
}

std::expected<FillApplied, ApiError> apply_order_fill(PositionBook& book, FillBaselines& baselines,
                                                      const KiteOrder& order) {
  auto fill = order_fill_record(order);
  if (!fill) return std::unexpected(std::move(fill.error()));
  const OrderFill& f = *fill;

  std::int64_t base_quantity = 0;
  double base_value = 0.0;
  if (auto it = baselines.find(order.order_id); it != baselines.end()) {
    if (it->second.key != f.key || it->second.transaction_type != f.transaction_type) {
      return sync_error("Order identity changed; refresh positions manually");
    }
    base_quantity = it->second.filled_quantity;
    base_value = it->second.fill_value;
  }

  // Both fills are non-negative, so the difference cannot overflow.
  const std::int64_t dq = f.filled_quantity - base_quantity;
  // A late update reports less than is already booked. It must not lower the baseline, or the next
  // update would count the same units again.
  if (dq < 0) return FillApplied{FillApplied::Outcome::Stale, std::nullopt};
  if (dq == 0) {
    if (std::fabs(f.fill_value - base_value) > 0.01) {
      return sync_error(
          "Cumulative fill value changed without a quantity change; refresh positions manually");
    }
    baselines.insert_or_assign(order.order_id, f);
    return FillApplied{FillApplied::Outcome::Unchanged, std::nullopt};
  }
  // Value of the new units alone. With 40 at 10.00 booked and 100 at 10.60 reported, dv is 1060 -
  // 400 = 660 for 60 units, so fp below becomes 11.00 and not the order's average.
  const double dv = f.fill_value - base_value;
  if (!std::isfinite(dv) || !(dv > 0.0)) {
    return sync_error("Invalid incremental fill value; refresh positions manually");
  }

  KitePosition p;
  if (auto it = book.find(f.key); it != book.end()) {
    p = it->second;
  } else {
    if (!unit_multiplier_exchange(order.exchange)) {
      return sync_error(
          "New currency/commodity position requires a broker snapshot to establish its "
          "multiplier");
    }
    p.exchange = f.key.exchange;
    p.tradingsymbol = f.key.tradingsymbol;
    p.product = f.key.product;
    p.instrument_token = order.instrument_token;
    p.multiplier = 1.0;
  }

  const bool buy = f.transaction_type == "BUY";
  const std::int64_t s = buy ? dq : -dq;
  const double fp = dv / static_cast<double>(dq);
  const std::int64_t q = p.quantity;
  const double e = p.average_price;
  const double m = p.multiplier;

  // The price at which the position stood before these fills.
  double reference = 0.0;
  // An open position without a last price gets one by solving unrealised = (price - average) *
  // quantity * multiplier: average 10, unrealised 200 and 100 units at multiplier 1 give 12. A
  // flat one without a last price takes the fill price, so the trade itself adds no profit.
  if (q != 0) {
    if (!(e > 0.0)) return sync_error("Missing position cost basis; refresh positions manually");
    reference = p.last_price > 0.0 ? p.last_price : e + p.unrealised / (static_cast<double>(q) * m);
  } else {
    reference = p.last_price > 0.0 ? p.last_price : fp;
  }

  std::int64_t n = q;
  if (!add_checked(n, s)) return sync_error("Position quantity overflow");
  // Profit changes by the gap between mark and fill price on the signed quantity. Long 100 from
  // 10, marked at 12 with pnl 200, selling 40 at 13: 200 + (12 - 13) * -40 = 240.
  const double total = p.pnl + (reference - fp) * static_cast<double>(s) * m;

  p.quantity = n;
  // Opening or adding blends the entry price: 100 at 10 plus 50 at 13 gives (1000 + 650) / 150 =
  // 11. The divisor n cannot be 0 here, since q is 0 or has the sign of s.
  if (q == 0 || sign_of(q) == sign_of(s)) {
    p.average_price =
        (std::fabs(static_cast<double>(q)) * e + dv) / std::fabs(static_cast<double>(n));
  } else {
    // Only the units that offset the old position are booked, and the sign of q makes a falling
    // price a gain for a short. Long 100 from 10, selling 150 at 12, books 2 * 100 = 200 and
    // leaves -50 at 12. A partial close keeps the old average.
    const double closed =
        std::min(std::fabs(static_cast<double>(s)), std::fabs(static_cast<double>(q)));
    p.realised += static_cast<double>(sign_of(q)) * (fp - e) * closed * m;
    if (n == 0) {
      p.average_price = 0.0;
    } else if (sign_of(n) != sign_of(q)) {
      p.average_price = fp;  // the reversed remainder opened at the new fills' price
    }
  }

  if (buy) {
    if (!add_checked(p.buy_quantity, dq)) return sync_error("Buy quantity overflow");
    if (!add_checked(p.day_buy_quantity, dq)) return sync_error("Day quantity overflow");
    p.buy_value += dv * m;
    p.day_buy_value += dv * m;
  } else {
    if (!add_checked(p.sell_quantity, dq)) return sync_error("Sell quantity overflow");
    if (!add_checked(p.day_sell_quantity, dq)) return sync_error("Day quantity overflow");
    p.sell_value += dv * m;
    p.day_sell_value += dv * m;
  }

  // Keeps the mark from before the fill, because total was worked out at that price. Unrealised is
  // then the remainder: after selling 40 at 13 as above, 240 - 120 = 120, which is 60 units at 12
  // - 10.
  p.last_price = reference;
  p.pnl = total;
  p.unrealised = p.pnl - p.realised;
  if (!std::isfinite(p.buy_value) || !std::isfinite(p.sell_value) || !std::isfinite(p.pnl)) {
    return sync_error("Position value overflow");
  }

  // Book and baseline must change together: a baseline without its position change would lose the
  // fill, and the reverse would book it again.
  book.insert_or_assign(f.key, p);
  baselines.insert_or_assign(order.order_id, f);
  return FillApplied{FillApplied::Outcome::Changed, std::move(p)};
}

std::expected<PositionLedger, ApiError> build_position_ledger(
    const std::vector<KitePosition>& positions, const std::vector<KiteOrder>& orders) {
  PositionLedger ledger;
  for (const auto& p : positions) {
    if (!std::isfinite(p.multiplier) || !(p.multiplier > 0.0) || !std::isfinite(p.average_price) ||
        !std::isfinite(p.buy_value) || !std::isfinite(p.sell_value)) {
      return sync_error("Invalid broker position baseline");
    }
    if (!ledger.positions.emplace(position_key_of_position(p), p).second) {
      return sync_error("Duplicate position baseline");
    }
  }
  // Fills already reported become baselines without moving the positions, which are taken as
  // including them; a later update then counts only what was added.
  for (const auto& o : orders) {
    auto fill = order_fill_record(o);
    if (!fill) return std::unexpected(std::move(fill.error()));
    if (!ledger.fill_baselines.emplace(o.order_id, std::move(*fill)).second) {
      return sync_error("Duplicate order baseline");
    }
  }
  return ledger;
}

void mark_positions_to_market(PositionBook& book, std::uint32_t token, double price) {
  if (!std::isfinite(price) || price < 0.0) return;
  for (auto& [key, p] : book) {
    if (p.instrument_token != token) continue;
    const double q = static_cast<double>(p.quantity);
    // With neither a last price nor a usable average, previous equals price, so the first mark
    // records the price and moves no profit.
    double previous = price;
    if (p.last_price > 0.0) {
      previous = p.last_price;
    } else if (p.quantity != 0 && p.average_price > 0.0) {
      previous = p.average_price + p.unrealised / (q * p.multiplier);
    }
    // The signed quantity makes a fall a gain for a short: -50 units from 100 to 98 at multiplier
    // 1 gives -50 * -2 = 100. A flat position gets 0 and only takes the new price.
    const double h = q * (price - previous) * p.multiplier;
    if (!std::isfinite(h) || !std::isfinite(p.pnl + h)) continue;
    p.last_price = price;
    p.unrealised += h;
    p.pnl += h;
  }
}

std::vector<std::uint32_t> open_position_tokens(const PositionBook& book) {
  std::vector<std::uint32_t> out;
  for (const auto& [key, p] : book) {
    if (p.quantity != 0) out.push_back(p.instrument_token);
  }
  return out;
}

std::expected<FillBaselines, ApiError> index_orders_by_id(const std::vector<KiteOrder>& orders) {
  FillBaselines index;
  for (const auto& o : orders) {
    auto fill = order_fill_record(o);
    if (!fill) return std::unexpected(std::move(fill.error()));
    if (!index.emplace(o.order_id, std::move(*fill)).second) {
      return sync_error("Duplicate broker orders");
    }
  }
  return index;
}

std::expected<bool, ApiError> positions_match_fills(const std::vector<KiteOrder>& orders,
                                                    const std::vector<KitePosition>& positions) {
  struct Totals {
    std::int64_t buy_quantity = 0;
    std::int64_t sell_quantity = 0;
    double buy_value = 0.0;
    double sell_value = 0.0;
  };
  std::map<PositionKey, Totals> totals;
  for (const auto& o : orders) {
    auto fill = order_fill_record(o);
    if (!fill) return std::unexpected(std::move(fill.error()));
    // Creates the entry even for an order with nothing filled, which is why the last loop tests
    // quantities and not mere presence.
    Totals& t = totals[fill->key];
    if (fill->transaction_type == "BUY") {
      if (!add_checked(t.buy_quantity, fill->filled_quantity)) {
        return sync_error("Fill quantity overflow");
      }
      t.buy_value += fill->fill_value;
    } else {
      if (!add_checked(t.sell_quantity, fill->filled_quantity)) {
        return sync_error("Fill quantity overflow");
      }
      t.sell_value += fill->fill_value;
    }
  }

  for (const auto& p : positions) {
    Totals t;
    // Taken out, so a second row of the same key sees zero fills.
    if (auto node = totals.extract(position_key_of_position(p))) t = node.mapped();
    // With 10 carried overnight, 5 bought and 3 sold today, the net must be 12. An overflow here
    // counts as a mismatch, not as an error.
    std::int64_t expected = p.overnight_quantity;
    if (!add_checked(expected, p.day_buy_quantity)) return false;
    if (__builtin_sub_overflow(expected, p.day_sell_quantity, &expected)) return false;
    if (expected != p.quantity || t.buy_quantity != p.day_buy_quantity ||
        t.sell_quantity != p.day_sell_quantity) {
      return false;
    }
    if (!std::isfinite(p.multiplier) || !(p.multiplier > 0.0)) return false;
    if (!std::isfinite(p.day_buy_value) || !std::isfinite(p.day_sell_value)) return false;
    const double traded =
        static_cast<double>(t.buy_quantity) + static_cast<double>(t.sell_quantity);
    // At multiplier 1, 1000 traded units allow a difference of 11, and the floor of 0.05 applies
    // up to 4 units. The negated comparisons below also reject NaN.
    const double tolerance = std::max(0.05, traded * p.multiplier * 0.011);
    if (!(std::fabs(t.buy_value * p.multiplier - p.day_buy_value) <= tolerance) ||
        !(std::fabs(t.sell_value * p.multiplier - p.day_sell_value) <= tolerance)) {
      return false;
    }
  }

  for (const auto& [key, t] : totals) {
    if (t.buy_quantity != 0 || t.sell_quantity != 0) return false;  // fills without a position
  }
  return true;
}

}  // namespace zerodha_backend::trading
