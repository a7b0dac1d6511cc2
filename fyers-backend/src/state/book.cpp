/*
 * Reads the trading book for replies and order checks, and swaps its position rows after a fetch.
 * Small helpers turn JSON members into whole numbers, token matches or compact texts, and the book
 * functions build on them. New rows are accepted only while `fill_generation` equals the value the
 * caller passes, so the caller must read that value before it fetches. The exit check finds the
 * position and sums the working orders under one hold of `trading_mu`, so both belong to the same
 * moment.
 */
#include "fyers-backend/src/state/book.h"

#include "broker-core/src/orders/report_memo.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/state/lookups.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace fyers_backend::state {

namespace {

using foundation::json::find_member;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The whole part of a finite `value`, saturating at the ends of the signed 64-bit range.
std::int64_t whole_saturating(double value) {
  const double whole = std::trunc(value);
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  if (whole >= 9223372036854775808.0) return kMax;
  // Strict, because -2^63 itself fits in the signed range while +2^63 does not.
  if (whole < -9223372036854775808.0) return kMin;
  // A NaN would pass both tests above and make this cast undefined, so the argument must not be
  // one; infinities have already saturated.
  return static_cast<std::int64_t>(whole);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A difference can only run past the top when `b` is negative and past the bottom when it is
  // positive, so the sign of `b` picks the end.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

// A JSON integer, not negative, equal to `token` (a text or a float never matches).
bool token_is(const nlohmann::json* value, std::uint32_t token) {
  if (value == nullptr) return false;
  // Tested first because nlohmann's is_number_integer is also true for unsigned values, and one
  // above the signed maximum would be misread through int64.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == token;
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == token;
  }
  return false;
}

bool text_is(const nlohmann::json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A missing member and an explicit null give the same text, so a row that gains or loses a null
// does not count as changed.
void write_or_null(std::string& out, const nlohmann::json* value) {
  if (value == nullptr) {
    out += "null";
  } else {
    foundation::json::write_to(out, *value);
  }
}

// Whether two lists have one fingerprint. Rows that are alike one by one (each read member
// absent from both or identical in both, so written alike) have it without writing any text;
// lists that are not alike are told by their fingerprints.
bool same_fingerprint(std::span<const nlohmann::json> a, std::span<const nlohmann::json> b) {
  // The same rows in another order fail the first test, yet with distinct keys their fingerprints
  // are still equal.
  return broker_core::orders::rows_alike(a, b, broker_core::orders::kPositionProjectionMembers) ||
         fyers_position_fingerprint(a) == fyers_position_fingerprint(b);
}

}  // namespace

double fyers_number_or_zero(const nlohmann::json* value) {
  return value == nullptr ? 0.0 : foundation::json::json_finite_number(*value);
}

std::map<std::string, std::string> fyers_position_fingerprint(
    std::span<const nlohmann::json> rows) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) {
    // The texts are written straight from the row: the writer already writes a number that is
    // not finite as null.
    std::string key;
    write_or_null(key, find_member(row, "exchange_segment"));
    key += ':';
    write_or_null(key, find_member(row, "exchange_instrument_id"));
    key += ':';
    write_or_null(key, find_member(row, "product_type"));
    std::string value = "[";
    for (const char* name : {"buy_qty", "sell_qty", "net_qty", "entry_price"}) {
      // The opening bracket is the first character, so a longer text means a value is already
      // there. A row may end up as [10,0,10,101.5].
      if (value.size() > 1) value += ',';
      write_or_null(value, find_member(row, name));
    }
    value += ']';
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // Stable, so rows with equal keys keep their list order and the later one overwrites the earlier
  // below.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, std::string> out;
  for (auto& [key, value] : pairs)
    out.insert_or_assign(out.end(), std::move(key), std::move(value));
  return out;
}

std::int64_t fyers_reserved_open_quantity(const broker_core::orders::OrderCache& orders,
                                          std::optional<std::string_view> leave_out,
                                          const execution::ValidatedOrder& order) {
  std::int64_t total = 0;
  for (const auto& [id, record] : orders) {
    const nlohmann::json& cached = *record;
    // Without this, an order being modified would count its own open quantity against its
    // replacement.
    if (leave_out && lib::fyers_json_text(find_member(cached, "order_id")) == *leave_out) continue;
    if (!token_is(find_member(cached, "instrument_token"), order.instrument_token)) continue;
    if (!text_is(find_member(cached, "product"), order.product)) continue;
    if (!text_is(find_member(cached, "transaction_type"), order.transaction_type)) continue;
    // A cancelled order of 100 with 40 filled would otherwise go on reserving 60 that can no
    // longer fill.
    if (fyers_order_is_terminal(cached)) continue;
    const double open = fyers_number_or_zero(find_member(cached, "quantity")) -
                        fyers_number_or_zero(find_member(cached, "filled_quantity"));
    const std::int64_t part = whole_saturating(std::max(open, 0.0));
    // Both numbers are at least 0, so `kMax - total` cannot overflow, whereas adding first could.
    total = part > kMax - total ? kMax : total + part;
  }
  return total;
}

nlohmann::json fyers_positions_reply(const FyersState& state) {
  nlohmann::json positions = nlohmann::json::array();
  std::uint64_t revision = 0;
  bool synced = false;
  {
    // Rows, revision and flag are copied in one hold so that they describe the same book; the
    // reply is built after release to keep the lock short.
    std::lock_guard lock(state.trading_mu);
    for (const auto& row : state.trading.positions) positions.push_back(row);
    revision = state.trading.positions_revision;
    synced = state.trading.synced;
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["success"] = true;
  // `data` takes a copy first, since the next line moves the rows away.
  reply["data"] = positions;
  reply["positions"] = std::move(positions);
  reply["positions_revision"] = revision;
  reply["synced"] = synced;
  reply["synchronizing"] = !synced;
  return reply;
}

std::expected<void, std::string> fyers_replace_positions(FyersState& state,
                                                         std::vector<nlohmann::json> rows,
                                                         std::uint64_t generation,
                                                         std::uint64_t expected_fill_generation) {
  std::lock_guard lock(state.trading_mu);
  FyersTradingBook& book = state.trading;
  // If the fetch began at generation 7 and a fill has since made it 8, the rows may lack that
  // fill: they are dropped and the old positions stay.
  if (book.fill_generation != expected_fill_generation) {
    book.synced = false;
    return std::unexpected(std::string(
        "Fyers fills changed while positions were being reconciled; refresh reports again"));
  }
  // Must run before the move below, which empties `rows`. Raising the generation also makes a
  // replacement that still carries the old value fail.
  if (!same_fingerprint(book.positions, rows)) {
    ++book.fill_generation;
  }
  book.positions = std::move(rows);
  book.positions_revision = fyers_next_positions_revision();
  book.reconciled_generation = generation;
  book.synced = state.order_feed_live.load();
  return {};
}

std::vector<std::string> fyers_unknown_outcome_ids(const FyersState& state) {
  std::lock_guard lock(state.trading_mu);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : state.trading.pending_intents) {
    if (!state.trading.in_flight.contains(id)) ids.push_back(id);
  }
  return ids;
}

std::expected<void, std::string> fyers_check_exit_intent(
    const FyersState& state, const execution::ValidatedOrder& intent,
    std::optional<std::string_view> replaced_order_id) {
  // Only exit legs are tied to a position, so others skip the lock and the search.
  if (!intent.exit_position) return {};
  std::lock_guard lock(state.trading_mu);
  const FyersTradingBook& book = state.trading;
  const auto row = std::find_if(book.positions.begin(), book.positions.end(), [&](const auto& r) {
    return token_is(find_member(r, "exchange_instrument_id"), intent.instrument_token) &&
           text_is(find_member(r, "product_type"), intent.product);
  });
  if (row == book.positions.end()) return std::unexpected(std::string("Position no longer exists"));
  const std::int64_t net = whole_saturating(fyers_number_or_zero(find_member(*row, "net_qty")));
  // A net of 0 also yields "BUY" here, which is why the next test rejects 0 separately.
  const std::string_view closing_side = net > 0 ? "SELL" : "BUY";
  if (net == 0 || intent.transaction_type != closing_side) {
    return std::unexpected(std::string("Exit side must oppose the current net position"));
  }
  const std::int64_t reserved =
      fyers_reserved_open_quantity(book.orders, replaced_order_id, intent);
  // Negating the lowest 64-bit value would overflow, so it becomes the highest.
  const std::int64_t size = net == kMin ? kMax : (net < 0 ? -net : net);
  // Long 100 with working SELL orders open for 60 leaves 40: an exit of 40 passes and 41 fails.
  // When that order of 60 is the one being replaced, the whole 100 is available.
  if (intent.quantity > saturating_sub(size, reserved)) {
    return std::unexpected(std::string("Exit quantity exceeds the unreserved open position"));
  }
  return {};
}

}  // namespace fyers_backend::state
