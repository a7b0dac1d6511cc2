/*
 * Checks that trades, orders and positions report the same fills by building sums from the trade
 * book and using them up. The first loop adds each distinct trade to two maps, one by order id and
 * one by segment, security, product and side. The orders loop then takes sums out of the first map
 * and the positions loop out of the second, comparing each with the reported quantity. Because
 * take erases what it returns, whatever remains after a loop is a trade the other report lacks.
 * All working state is local to the call.
 */
#include "dhan-backend/src/state/fills.h"

#include "dhan-backend/src/normalize/orders.h"
#include "foundation/src/json/members.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace dhan_backend::state {

namespace {

using nlohmann::json;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The members `names` (in ascending byte order) of `row`, found in one walk over its members,
// which an object keeps in that order too; nullptr for a missing one or when `row` is no object.
template <std::size_t N>
std::array<const json*, N> members(const json& row, const std::array<std::string_view, N>& names) {
  std::array<const json*, N> found{};
  if (!row.is_object()) return found;
  const auto& object = row.get_ref<const json::object_t&>();
  auto it = object.begin();
  // Both sides must be sorted, or names are passed over. For row keys a, c and names b, c: a is
  // below b, so the row advances; c is above b, so b stays null; then c matches c.
  for (std::size_t i = 0; i < N && it != object.end();) {
    const int order = std::string_view(it->first).compare(names[i]);
    if (order < 0) {
      ++it;
    } else if (order > 0) {
      ++i;
    } else {
      found[i++] = &it->second;
      ++it;
    }
  }
  return found;
}

// A value as dhan_json_text gives it: a string's own text in place, anything else through
// `scratch`, which must outlive the view.
std::string_view text_of(const json* value, std::string& scratch) {
  // A missing value and an empty text look the same to the caller. When scratch is used, its next
  // use invalidates the view returned here.
  if (value == nullptr) return {};
  if (value->is_string()) return value->get_ref<const std::string&>();
  scratch = normalize::dhan_json_text(*value);
  return scratch;
}

// A key of several texts that no two different lists of texts share: each text behind its length.
void add_part(std::string& key, std::string_view part) {
  // Without the lengths, the parts AB, C and A, BC would both give ABC; with 2, 1 and 1, 2 in
  // front they differ. The bytes are in the machine's own order, which suffices for keys that stay
  // in memory.
  const auto size = static_cast<std::uint32_t>(part.size());
  char length[sizeof size];
  std::memcpy(length, &size, sizeof size);
  key.append(length, sizeof size);
  key += part;
}

void instrument_key(std::string& key, std::string_view segment, std::string_view security,
                    std::string_view product, std::string_view side) {
  // The key is reused to save allocations, so none of the views passed in may point into it. The
  // product is mapped first, so a trade marked INTRADAY meets a position marked MIS.
  key.clear();
  add_part(key, segment);
  add_part(key, security);
  add_part(key, normalize::dhan_product_code(product));
  add_part(key, side);
}

using Sums = std::unordered_map<std::string, std::int64_t>;

bool add_to(Sums& sums, const std::string& key, std::int64_t quantity) {
  auto found = sums.find(key);
  if (found == sums.end()) found = sums.emplace(key, 0).first;
  // False means overflow; the stored sum has then wrapped, so the caller has to give up the check.
  return !__builtin_add_overflow(found->second, quantity, &found->second);
}

std::int64_t take(Sums& sums, const std::string& key) {
  const auto found = sums.find(key);
  // An absent key counts as 0, which lets an order without trades agree with a fill of 0. A second
  // take of the same key also gives 0.
  if (found == sums.end()) return 0;
  const std::int64_t sum = found->second;
  sums.erase(found);
  return sum;
}

std::expected<std::int64_t, std::string> whole(const json* value) {
  // A missing member goes in as JSON null, leaving the verdict on it to dhan_whole_quantity.
  return normalize::dhan_whole_quantity(value == nullptr ? json() : *value);
}

// Today's quantity of one side: the day key, else the total less the carry.
std::expected<std::int64_t, std::string> day_quantity(const json* day, const json* total,
                                                      const json* carry) {
  // A day value wins whenever present, even when it is 0. Without one, a total of 150 and a carry
  // of 100 give 50, and a total without a carry is taken whole.
  if (day != nullptr) return whole(day);
  auto bought = whole(total);
  if (!bought || carry == nullptr) return bought;
  auto carried = whole(carry);
  if (!carried) return carried;
  std::int64_t today = 0;
  // A difference beyond 64 bits is no quantity either.
  if (__builtin_sub_overflow(*bought, *carried, &today)) return whole(nullptr);
  return today;
}

// Names stay in ascending byte order for members(), and the enum below indexes its result, so a
// new name needs its enumerator at the same place. The same holds for the position keys.
constexpr std::array<std::string_view, 8> kTradeKeys = {
    "dhanClientId", "exchangeSegment", "exchangeTradeId", "orderId",
    "productType",  "securityId",      "tradedQuantity",  "transactionType"};
enum TradeKey {
  kClient,
  kTradeSegment,
  kTradeId,
  kOrderId,
  kTradeProduct,
  kTradeSecurity,
  kTraded,
  kSide
};

constexpr std::array<std::string_view, 9> kPositionKeys = {
    "buyQty",          "carryForwardBuyQty", "carryForwardSellQty", "dayBuyQty", "daySellQty",
    "exchangeSegment", "productType",        "securityId",          "sellQty"};
enum PositionKey {
  kBuy,
  kCarryBuy,
  kCarrySell,
  kDayBuy,
  kDaySell,
  kSegment,
  kProduct,
  kSecurity,
  kSell
};

}  // namespace

// The array has static storage, so the span stays valid; being the array the check itself uses, it
// cannot drift from what is read.
std::span<const std::string_view> dhan_fill_trade_members() {
  return kTradeKeys;
}

std::span<const std::string_view> dhan_fill_position_members() {
  return kPositionKeys;
}

std::expected<void, std::string> dhan_reconcile_fills(const json& positions, const json& trades,
                                                      std::span<const lib::SharedJson> orders,
                                                      std::string_view client_id) {
  if (!trades.is_array()) return fail("Dhan trade snapshot was not an array");
  std::unordered_set<std::string> seen;
  Sums by_order;
  Sums by_key;
  seen.reserve(trades.size());
  by_order.reserve(trades.size());
  by_key.reserve(trades.size());
  std::string key;
  // One slot for each text whose view is alive at the same time; the side has its own string
  // below. Sharing a slot would overwrite a view still in use.
  std::array<std::string, 6> scratch;
  for (const json& trade : trades) {
    const auto m = members(trade, kTradeKeys);
    if (m[kClient] == nullptr || text_of(m[kClient], scratch[0]) != client_id) {
      return fail("Dhan trade belongs to another client account");
    }
    const std::string_view order_id = text_of(m[kOrderId], scratch[1]);
    const std::string_view trade_id = text_of(m[kTradeId], scratch[2]);
    if (order_id.empty() || trade_id.empty()) return fail("Dhan trade identity missing");
    const std::string_view segment = text_of(m[kTradeSegment], scratch[3]);
    key.clear();
    add_part(key, segment);
    add_part(key, trade_id);
    // A repeat is skipped before its quantity is read, so it can neither count twice nor fail on
    // it. The same trade id in another segment is a different trade.
    if (!seen.insert(key).second) continue;
    auto quantity = whole(m[kTraded]);
    if (!quantity) return std::unexpected(std::move(quantity.error()));
    if (*quantity < 1) return fail("Invalid Dhan traded quantity");
    std::string side_scratch;
    instrument_key(key, segment, text_of(m[kTradeSecurity], scratch[4]),
                   text_of(m[kTradeProduct], scratch[5]), text_of(m[kSide], side_scratch));
    if (!add_to(by_key, key, *quantity)) return fail("Dhan trade quantity overflow");
    // The key can be overwritten because the maps and the set hold copies, and order_id does not
    // point into it.
    key.assign(order_id);
    if (!add_to(by_order, key, *quantity)) return fail("Dhan order fill overflow");
  }

  for (const auto& value : orders) {
    std::int64_t fill = 0;
    if (const json* filled = foundation::json::find_member(*value, "filled_quantity")) {
      auto counted = normalize::dhan_whole_quantity(*filled);
      if (!counted) return std::unexpected(std::move(counted.error()));
      fill = *counted;
    }
    key.assign(text_of(foundation::json::find_member(*value, "order_id"), scratch[0]));
    // Trades of 30 and 20 under one order need a filled_quantity of exactly 50; an order without
    // that member counts as 0.
    if (take(by_order, key) != fill) {
      return fail(
          "Dhan order fills and trade book differ; waiting for authoritative reconciliation");
    }
  }
  if (!by_order.empty()) {
    return fail("Dhan trade book contains fills missing from the order snapshot");
  }

  if (!positions.is_array()) return fail("Dhan position snapshot was not an array");
  for (const json& position : positions) {
    const auto m = members(position, kPositionKeys);
    const std::string_view segment = text_of(m[kSegment], scratch[0]);
    const std::string_view security = text_of(m[kSecurity], scratch[1]);
    const std::string_view product = text_of(m[kProduct], scratch[2]);
    struct Side {
      std::string_view name;
      const json* day;
      const json* total;
      const json* carry;
    };
    const std::array<Side, 2> sides = {{{"BUY", m[kDayBuy], m[kBuy], m[kCarryBuy]},
                                        {"SELL", m[kDaySell], m[kSell], m[kCarrySell]}}};
    for (const Side& side : sides) {
      auto today = day_quantity(side.day, side.total, side.carry);
      if (!today) return std::unexpected(std::move(today.error()));
      instrument_key(key, segment, security, product, side.name);
      // Both sides are compared even when nothing was traded, where 0 must meet 0. Rows that map
      // to the same key are not added up: the first takes the whole sum and the next is compared
      // with 0.
      if (take(by_key, key) != *today) {
        return fail(
            "Dhan positions lag executed trades; trading remains disarmed until reports agree");
      }
    }
  }
  if (!by_key.empty()) {
    return fail("Dhan positions are missing an executed trade; waiting for reconciliation");
  }
  return {};
}

}  // namespace dhan_backend::state
