/*
 * Reads broker position items into rows and keeps the shared map of them up to date. An item is
 * resolved against the registry, then its quantities, amounts and entry price are worked out;
 * reply-level code unwraps the envelope and rejects a reply in which an item was lost. Seeding
 * runs fetch, account stamping, replacement and snapshot in that order under the sync lock. The
 * map and its revision are shared state: both are written under the map's write lock and copied
 * together under its read lock, so a snapshot's revision belongs to its rows.
 */
#include "revud-iri-diradad/src/trading/position_context/position_context.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace revud_iri_diradad::trading::position_context {

namespace fjson = foundation::json;
namespace flog = foundation::log;
namespace rt = foundation::runtime;
using foundation::text::iequals;
using foundation::text::upper_ascii;
using market::broadcast::kotak_token_integer;
using market::routes::InstrumentDescriptor;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "revud_iri_diradad::trading::position_context";
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// An addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

// Subtracting a negative can only overflow upwards and subtracting a positive only downwards.
// Negation as 0 - kMin therefore gives kMax instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

// An integer, or Kotak's decimal text of one; 0 for anything else.
std::int64_t int_member(const json& item, std::string_view key) {
  // Once the member is a string, the string decides: unreadable text gives 0 and the numeric
  // reader is not tried.
  if (const std::string* text = fjson::string_member(item, key)) {
    return kotak_token_integer(*text).value_or(0);
  }
  return fjson::integer_member(item, key).value_or(0);
}

// A decimal float: optional sign, digits with an optional fraction and exponent, or the words
// for infinity and not-a-number in any case; no blanks.
std::optional<double> decimal_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The words are handled here because the check below admits only a body starting with a digit or
  // a dot.
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The sign is already stripped, and std::from_chars would accept a minus of its own. This check
  // refuses a second sign, as in "+-5".
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The whole text must be consumed, so "12abc" and "1,200" are refused rather than read as 12 and
  // 1.
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    v = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// A missing member, null, a boolean or unreadable text all count as 0.0, so one bad amount does
// not drop the item.
double amount_member(const json& item, std::string_view key) {
  auto it = item.find(key);
  if (it == item.end()) return 0.0;
  if (it->is_string()) return decimal_float(it->get_ref<const std::string&>()).value_or(0.0);
  if (it->is_number()) return it->get<double>();
  return 0.0;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only the two cash segments and the BSE derivatives segment are told apart; every other segment,
// an unknown one included, falls through to "OPTIDX".
std::string instrument_type(std::string_view segment) {
  if (iequals(segment, "nse_cm") || iequals(segment, "bse_cm")) return "EQUITY";
  if (iequals(segment, "bse_fo") || iequals(segment, "bsefo")) return "IO";
  return "OPTIDX";
}

InstrumentDescriptor descriptor_of(const market::registry::KotakInstrument& row) {
  InstrumentDescriptor d;
  d.strike = row.strike_price.value_or(0.0);
  // Clients compare option types as "CE"/"PE", whatever case the scrip master used.
  d.optionType = upper_ascii(row.option_type.value_or(""));
  d.expiry = row.expiry.value_or("");
  d.underlying = row.instrument_name.value_or("");
  d.instrumentType = instrument_type(row.exchange_segment);
  return d;
}

}  // namespace

std::optional<PositionRow> position_row_from_item(
    const json& item, const market::broadcast::MarketState& registry_holder) {
  // These three are required because segment and symbol form the registry lookup key and the
  // product is part of the context map's key.
  if (!item.is_object() || !fjson::non_empty_string_member(item, "exSeg") ||
      !fjson::non_empty_string_member(item, "trdSym") ||
      !fjson::non_empty_string_member(item, "prod")) {
    flog::info(kTarget,
               "skipping position item: missing exchange segment, trading symbol or product "
               "type: " +
                   foundation::json::write(item),
               {});
    return std::nullopt;
  }
  PositionRow row;
  row.account_id = fjson::string_member_or(item, "actId");
  row.trading_symbol = fjson::string_member_or(item, "trdSym");
  row.exchange_segment = fjson::string_member_or(item, "exSeg");
  row.product_type = fjson::string_member_or(item, "prod");

  // The snapshot handle must stay in scope while the instrument pointer is used, since the pointer
  // refers into it.
  const auto registry = registry_holder.kotak_registry_snapshot();
  const market::registry::KotakInstrument* instrument =
      registry ? market::registry::kotak_registry_by_symbol(*registry, row.exchange_segment,
                                                            row.trading_symbol)
               : nullptr;
  if (instrument != nullptr) {
    row.instrument_token = instrument->instrument_token;
    // The registry's lot size is taken as it stands; the floor of 1 applies only to the value from
    // the item, where a missing or unreadable "lotSz" reads as 0. The multiplier follows the same
    // rule.
    row.market_lot = instrument->lot_size ? *instrument->lot_size
                                          : std::max<std::int64_t>(1, int_member(item, "lotSz"));
    row.multiplier = instrument->multiplier
                         ? *instrument->multiplier
                         : std::max<std::int64_t>(1, int_member(item, "multiplier"));
    row.instrument = descriptor_of(*instrument);
  } else {
    // Without a registry match the item's own token is used and the instrument descriptor keeps
    // its default, so the row can still be accepted.
    row.instrument_token = fjson::string_member_or(item, "tok");
    row.market_lot = std::max<std::int64_t>(1, int_member(item, "lotSz"));
    row.multiplier = std::max<std::int64_t>(1, int_member(item, "multiplier"));
  }
  // Blanks are trimmed only for the numeric id; the row keeps the token text as it came.
  const auto id = kotak_token_integer(trim(row.instrument_token));
  if (!id || *id == 0) {
    flog::info(kTarget, "skipping position item: invalid instrument token",
               {flog::text("trading_symbol", row.trading_symbol),
                flog::text("token", row.instrument_token)});
    return std::nullopt;
  }
  row.exchange_instrument_id = *id;

  // Example: buys of 50 today and 25 carried give 75, and sells of 25 leave a net of 50. With buy
  // amounts of 5000 and 2500 and a sell amount of 3000, the net amount is 4500, the buy average
  // 100 and the break even 4500 / 50 = 90.
  row.buy_qty = saturating_add(int_member(item, "flBuyQty"), int_member(item, "cfBuyQty"));
  row.sell_qty = saturating_add(int_member(item, "flSellQty"), int_member(item, "cfSellQty"));
  row.net_qty = saturating_sub(row.buy_qty, row.sell_qty);
  row.buy_amount = amount_member(item, "buyAmt") + amount_member(item, "cfBuyAmt");
  row.sell_amount = amount_member(item, "sellAmt") + amount_member(item, "cfSellAmt");
  row.net_amount = row.buy_amount - row.sell_amount;
  row.buy_avg = row.buy_qty > 0 ? row.buy_amount / static_cast<double>(row.buy_qty) : 0.0;
  row.sell_avg = row.sell_qty > 0 ? row.sell_amount / static_cast<double>(row.sell_qty) : 0.0;
  // Unequal quantities guarantee a non-zero divisor, even when the subtraction saturates. For a
  // short position both parts are negative: selling 50 for 5000 gives -5000 / -50 = 100.
  row.bep = row.buy_qty != row.sell_qty ? row.net_amount / static_cast<double>(row.net_qty) : 0.0;
  // The break even is preferred as entry price but can be zero or negative once booked gains
  // exceed the remaining cost. Buying 100 for 10000 and selling 50 for 11000 gives -1000 / 50 =
  // -20, so the buy average of 100 is used instead. A flat position enters none of the branches
  // and keeps the row's default entry values.
  if (row.buy_qty != row.sell_qty && row.bep > 0) {
    row.entry_price = row.bep;
    // The entry quantity is a magnitude, so a short net of -50 is stored as 50.
    row.entry_quantity = row.net_qty < 0 ? saturating_sub(0, row.net_qty) : row.net_qty;
  } else if (row.buy_qty > row.sell_qty && row.buy_avg > 0) {
    row.entry_price = row.buy_avg;
    row.entry_quantity = row.net_qty;
  } else if (row.buy_qty < row.sell_qty && row.sell_avg > 0) {
    row.entry_price = row.sell_avg;
    row.entry_quantity = saturating_sub(0, row.net_qty);
  }
  row.last_updated = registry_holder.clock().now();
  return row;
}

// Skipped items leave no trace in the result except its length, which is what the reply reader
// compares to detect a loss.
std::vector<PositionRow> parse_position_result(
    const market::broadcast::MarketState& registry_holder, const json& value) {
  std::vector<PositionRow> rows;
  if (value.is_array()) {
    flog::info(kTarget,
               "parsing position result array with " + std::to_string(value.size()) + " items", {});
    rows.reserve(value.size());
    for (const auto& item : value) {
      if (auto row = position_row_from_item(item, registry_holder)) rows.push_back(std::move(*row));
    }
    return rows;
  }
  if (value.is_object()) {
    // The presence of the key is enough to choose this path. A list that is neither an array nor
    // an object ends in the last branch, with a log line and no rows.
    if (auto list = value.find("positionList"); list != value.end()) {
      flog::info(kTarget, "result is wrapper object, parsing positionList", {});
      return parse_position_result(registry_holder, *list);
    }
    flog::info(kTarget, "result is single object", {});
    if (auto row = position_row_from_item(value, registry_holder)) rows.push_back(std::move(*row));
    return rows;
  }
  flog::info(
      kTarget,
      "unexpected position result shape (expected array/object): " + foundation::json::write(value),
      {});
  return rows;
}

// Works in two steps: find the part that holds the positions and move it out of the reply, then
// parse it and compare the row count with the item count.
std::expected<std::vector<PositionRow>, KotakError> kotak_position_rows_of_reply(
    const market::broadcast::MarketState& registry_holder, json reply) {
  json part;
  if (reply.is_array()) {
    part = std::move(reply);
  } else {
    const auto data = reply.is_object() ? reply.find("data") : reply.end();
    if (!reply.is_object() || data == reply.end() || !(data->is_array() || data->is_object())) {
      return std::unexpected(KotakError::kotak("Unexpected Kotak positions response"));
    }
    const auto list = data->is_object() ? data->find("positionList") : data->end();
    part = data->is_object() && list != data->end() ? std::move(*list) : std::move(*data);
  }
  // Anything but an array counts as one expected item. A null "positionList" thus yields 0 rows
  // against 1 and is an error, while an empty array yields 0 against 0 and is a valid empty book.
  const std::size_t expected = part.is_array() ? part.size() : 1;
  auto rows = parse_position_result(registry_holder, part);
  if (rows.size() != expected) {
    return std::unexpected(KotakError::kotak("Kotak positions contained unresolved instruments"));
  }
  return rows;
}

rt::Task<std::expected<std::vector<PositionRow>, KotakError>> kotak_fetch_positions(
    kotak::KotakRestClient rest,
    std::shared_ptr<const market::broadcast::MarketState> registry_holder) {
  const std::string base = co_await kotak::kotak_session_base_url(rest);
  auto reply = co_await kotak::kotak_send_request(rest, base + std::string(kPositionsPath));
  if (!reply) {
    // The "no data" error is replaced by a reply with an empty list, which then takes the normal
    // path and passes the count check. Every other error ends the fetch here.
    if (reply.error().kind() != KotakError::Kind::NoData) co_return std::unexpected(reply.error());
    reply = json{{"data", json::array()}};
  }
  co_return kotak_position_rows_of_reply(*registry_holder, std::move(*reply));
}

// Copies the old map under the read lock, merges without a map lock, then swaps under the write
// lock. Two replacements running at once could both merge against the same old map, which is why
// the caller must hold the sync lock.
rt::Task<void> replace_position_context(std::shared_ptr<lib::KotakTradingState> trading,
                                        std::vector<PositionRow> rows) {
  auto& positions = trading->positions.positions;
  std::map<lib::KotakPositionKey, PositionRow> old;
  {
    auto guard = co_await positions.lock.read();
    old = positions.value;
  }
  std::map<lib::KotakPositionKey, PositionRow> fresh;
  for (auto& row : rows) {
    // The product is part of the key, so one instrument held under two products stays two
    // positions.
    lib::KotakPositionKey key{row.exchange_segment, row.product_type, row.exchange_instrument_id};
    if (const auto it = old.find(key); it != old.end()) {
      const auto& before = it->second;
      // Zero counts as no side, so a position that was closed or has flipped between long and
      // short starts with its newly computed entry.
      const bool same_side =
          (before.net_qty > 0 && row.net_qty > 0) || (before.net_qty < 0 && row.net_qty < 0);
      // Price and quantity are carried over as a pair. If the old row was long 50 with entry 100
      // and the new one is long 75 with a computed 104, the row keeps 100 and an entry quantity of
      // 50, while its net quantity is 75.
      if (before.entry_quantity > 0 && same_side) {
        row.entry_price = before.entry_price;
        row.entry_quantity = before.entry_quantity;
      }
    }
    // When two rows share a key, the later one wins. The key holds its own copies of the strings,
    // so moving the row does not disturb it.
    fresh.insert_or_assign(std::move(key), std::move(row));
  }
  {
    auto guard = co_await positions.lock.write();
    // The swap keeps the write lock short: the old rows end up in the local map and are destroyed
    // after the lock is released. The revision is stored before the release, so no reader holding
    // the lock can pair new rows with the old number.
    positions.value.swap(fresh);
    trading->positions.revision.store(lib::kotak_next_position_revision());
  }
  // The count is needed only for the log line, so the extra read lock is skipped when that level
  // is off.
  if (!flog::enabled(flog::Level::Info, kTarget)) co_return;
  std::size_t count = 0;
  {
    auto guard = co_await positions.lock.read();
    count = positions.value.size();
  }
  flog::info(kTarget, "position context replaced with " + std::to_string(count) + " positions");
}

rt::Task<PositionSnapshot> position_context_snapshot(
    std::shared_ptr<lib::KotakTradingState> trading) {
  PositionSnapshot snapshot;
  std::vector<PositionRow> copied;
  {
    // Rows are copied out under the lock and sorted after its release, so writers do not wait for
    // the sort.
    auto& positions = trading->positions.positions;
    auto guard = co_await positions.lock.read();
    copied.reserve(positions.value.size());
    for (const auto& [key, row] : positions.value) copied.push_back(row);
    snapshot.revision = trading->positions.revision.load();
  }
  // Sorting the rows themselves moves every large row many times; an order of indices, then one
  // move per row, costs a fraction of that.
  std::vector<std::size_t> order(copied.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Rows with equal symbols keep the map's key order, which makes the output repeatable. For
  // symbols B, A the order becomes 1, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return copied[a].trading_symbol < copied[b].trading_symbol;
  });
  snapshot.positions.reserve(copied.size());
  // Each index occurs exactly once, so no row is read after it has been moved from.
  for (std::size_t i : order) snapshot.positions.push_back(std::move(copied[i]));
  co_return snapshot;
}

rt::Task<std::expected<PositionSnapshot, KotakError>> kotak_seed_position_context(
    std::shared_ptr<lib::KotakTradingState> trading) {
  // The guard lives until the coroutine ends, so another seeding cannot replace the map between
  // this fetch and the snapshot returned below.
  auto sync = co_await trading->positions.sync.lock();
  auto rows = co_await kotak_fetch_positions(trading->rest, trading->market);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::string account;
  {
    auto guard = co_await trading->account_id.lock.read();
    account = trading->account_id.value;
  }
  // An empty account id leaves each row with the id its own item carried.
  if (!account.empty()) {
    for (auto& row : *rows) row.account_id = account;
  }
  co_await replace_position_context(trading, std::move(*rows));
  co_return co_await position_context_snapshot(trading);
}

}  // namespace revud_iri_diradad::trading::position_context
