/*
 * Proves that three broker reports agree by tallying and subtracting. One walk over the trades
 * adds each quantity to two tallies, one by order number and one by symbol, product and side. The
 * orders and then the position rows look up their own tally, compare it and erase it, so whatever
 * remains afterwards is a fill that its report leaves out. The tallies' keys are views into the
 * JSON arguments or into a local store of converted texts, so the arguments must stay unchanged
 * until the check returns.
 */
#include "fyers-backend/src/state/trade_book.h"

#include "foundation/src/json/members.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fyers_backend::state {

namespace {

using foundation::json::find_member;
using nlohmann::json;

// Every member of a trade the check reads, in byte order, for one walk of each trade.
enum TradeKey {
  kClientId,
  kClientIdSnake,
  kExchange,
  kOrderNumber,
  kProductType,
  kSide,
  kSymbol,
  kTradeNumber,
  kTradedQty,
  kTradeKeys
};
// Entry i is the name of enumerator i of TradeKey. A new member therefore needs its name and its
// enumerator at the same place, before kTradeKeys, which sizes both this table and the array of
// found members.
constexpr std::string_view kTradeKeyNames[kTradeKeys] = {"clientId",    "client_id",   "exchange",
                                                         "orderNumber", "productType", "side",
                                                         "symbol",      "tradeNumber", "tradedQty"};

// The text fyers_json_text gives of a member, viewing the reply's own string when it is one (the
// usual case); the text of any other kind is kept in `spill`, whose elements never move.
std::string_view text_view(const json* value, std::deque<std::string>& spill) {
  if (value != nullptr && value->is_string()) return value->get_ref<const std::string&>();
  // A missing member and a null one both read as empty text, so the callers' test for empty covers
  // both.
  if (value == nullptr || value->is_null()) return {};
  // A vector here would relocate short strings as it grows and leave earlier map keys dangling.
  return spill.emplace_back(lib::fyers_json_text(value));
}

struct TextPairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const {
    // Shifted copies of the first hash are mixed in so that (a, b) and (b, a) normally differ; a
    // plain xor would give both the same value.
    const std::size_t a = std::hash<std::string_view>()(key.first);
    return a ^ (std::hash<std::string_view>()(key.second) + 0x9e3779b97f4a7c15ull + (a << 6) +
                (a >> 2));
  }
};

using TradeIdentity = std::pair<std::string_view, std::string_view>;  // (exchange, tradeNumber)
struct SideKey {                                                      // (symbol, productType, side)
  std::string_view symbol;
  std::string_view product;
  int side;
  bool operator==(const SideKey&) const = default;
};
struct SideKeyHash {
  std::size_t operator()(const SideKey& key) const {
    // Side -1 adds 0 and side 1 adds 2, so buys and sells of one symbol and product hash apart and
    // the cast never meets a negative number.
    return TextPairHash()({key.symbol, key.product}) * 31 + static_cast<std::size_t>(key.side + 1);
  }
};

std::unexpected<std::string> fail(const char* text) {
  return std::unexpected(std::string(text));
}

// The members of a position row the check reads.
constexpr std::string_view kPositionKeyNames[] = {"dayBuyQty", "daySellQty", "productType",
                                                  "symbol"};

}  // namespace

std::span<const std::string_view> fyers_trade_book_trade_members() {
  return kTradeKeyNames;
}

std::span<const std::string_view> fyers_trade_book_position_members() {
  return kPositionKeyNames;
}

std::expected<void, std::string> fyers_check_trade_book(
    const json& positions, const json& trade_book,
    std::span<const broker_core::orders::SharedJson> orders, std::string_view client_id) {
  if (!trade_book.is_array()) return fail("Invalid Fyers trade book");
  // Keys view the replies' texts, which outlive the check; only the order of the sums is
  // unordered, and the check reads nothing of it but whether some are left.
  std::deque<std::string> spill;
  std::unordered_set<TradeIdentity, TextPairHash> seen;
  std::unordered_map<std::string_view, std::int64_t> order_fills;
  std::unordered_map<SideKey, std::int64_t, SideKeyHash> side_fills;
  seen.reserve(trade_book.size());
  order_fills.reserve(orders.size());
  std::array<const json*, kTradeKeys> found;
  for (const auto& trade : trade_book) {
    foundation::json::find_members(trade, kTradeKeyNames, found);
    for (const json* owner : {found[kClientId], found[kClientIdSnake]}) {
      if (owner == nullptr) continue;
      const std::string_view owner_text = text_view(owner, spill);
      // The test for empty is needed on its own: a null owner would otherwise match an empty
      // `client_id`.
      if (owner_text.empty() || owner_text != client_id) {
        return fail("Fyers trade belongs to another account");
      }
    }
    const std::string_view order_number = text_view(found[kOrderNumber], spill);
    const std::string_view trade_number = text_view(found[kTradeNumber], spill);
    if (order_number.empty() || trade_number.empty()) return fail("Fyers trade identity missing");
    // The first copy decides: if a trade of 50 is repeated with a quantity of 75, 50 is counted.
    if (!seen.emplace(text_view(found[kExchange], spill), trade_number).second) continue;
    const auto quantity = normalize::fyers_whole_quantity(found[kTradedQty]);
    if (!quantity) return std::unexpected(quantity.error());
    if (*quantity < 1) return fail("Invalid Fyers trade quantity");
    const auto side = normalize::fyers_whole_quantity(found[kSide]);
    if (!side) return std::unexpected(side.error());
    if (*side != 1 && *side != -1) return fail("Invalid Fyers trade side");
    // Sums of real trade quantities stay far inside the range; saturate rather than wrap.
    auto add = [q = *quantity](std::int64_t& sum) {
      // The builtin stores the wrapped result even when it reports overflow, so the sum must be
      // overwritten. Quantities are at least 1 here, so an overflow can only be upwards.
      if (__builtin_add_overflow(sum, q, &sum)) sum = INT64_MAX;
    };
    // A key not seen before starts at 0; trades of 25 and 50 on one order leave 75.
    add(order_fills[order_number]);
    add(side_fills[SideKey{text_view(found[kSymbol], spill), text_view(found[kProductType], spill),
                           static_cast<int>(*side)}]);
  }
  for (const auto& shared : orders) {
    const json& order = *shared;
    std::int64_t filled = 0;
    if (const json* value = find_member(order, "filled_quantity")) {
      const auto read = normalize::fyers_whole_quantity(value);
      if (!read) return std::unexpected(read.error());
      filled = *read;
    }
    std::int64_t traded = 0;
    // An order without an id looks up the empty text, which is never a key because trades without
    // an order number were refused above; it is compared with 0.
    if (auto it = order_fills.find(text_view(find_member(order, "order_id"), spill));
        it != order_fills.end()) {
      traded = it->second;
      // Erasing marks the fills as claimed, so a second order with the same id is compared with 0.
      order_fills.erase(it);
    }
    if (filled != traded) return fail("Fyers order fills and trade book differ; reconcile again");
  }
  if (!order_fills.empty()) return fail("Fyers trades contain orders absent from order book");
  if (!positions.is_array()) return fail("Invalid Fyers positions");
  for (const auto& position : positions) {
    for (const auto& [key, side] : {std::pair{"dayBuyQty", 1}, std::pair{"daySellQty", -1}}) {
      const json* value = find_member(position, key);
      // The tally of an absent member is left unclaimed, so trades on that side still fail the
      // last check.
      if (value == nullptr) continue;
      const auto day = normalize::fyers_whole_quantity(value);
      if (!day) return std::unexpected(day.error());
      std::int64_t traded = 0;
      auto it =
          side_fills.find(SideKey{text_view(find_member(position, "symbol"), spill),
                                  text_view(find_member(position, "productType"), spill), side});
      if (it != side_fills.end()) {
        traded = it->second;
        side_fills.erase(it);
      }
      if (*day != traded) return fail("Fyers positions do not yet reflect trades");
    }
  }
  if (!side_fills.empty())
    return fail("Fyers trade book contains fills missing from position report");
  return {};
}

}  // namespace fyers_backend::state
