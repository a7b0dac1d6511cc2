/*
 * Builds the JSON replies of the market routes and checks the bodies and token lists sent to them.
 * The readers stop at the first rule that fails and return its text, and they change no shared
 * state, so a refused request leaves the feed set as it was. Catalog knowledge comes in through
 * the callbacks and expiry lists passed by the caller. Contract rows are gathered by strike key in
 * a `ContractRows`, then taken out as the array that the contracts reply carries.
 */
#include "broker-core/src/routes/market_routes.h"

#include "broker-core/src/feed/chains.h"
#include "foundation/src/json/members.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace broker_core::routes {

using nlohmann::json;

namespace {

// Replies are built member by member: an initializer list builds every pair as an array first.

json finite_or_null(double value) {
  // JSON has no form for NaN or infinity, so null is written on purpose here.
  return std::isfinite(value) ? json(value) : json(nullptr);
}

std::string with_broker(std::string_view before, std::string_view broker, std::string_view after) {
  std::string text(before);
  text += broker;
  text += after;
  return text;
}

}  // namespace

json success_reply() {
  json reply(json::value_t::object);
  reply["success"] = true;
  return reply;
}

json market_status_reply(const MarketReadiness& readiness) {
  json reply(json::value_t::object);
  reply["data_active"] = readiness.data_active;
  reply["has_subscriptions"] = readiness.has_subscriptions;
  reply["instrument_count"] = readiness.instrument_count;
  // `logged_in` is a constant, not read from the readiness, so this reply fits only a signed-in
  // user.
  reply["logged_in"] = true;
  reply["ready"] = readiness.ready;
  reply["success"] = true;
  reply["user_id"] = readiness.user_id;
  reply["ws_connected"] = readiness.ws_connected;
  return reply;
}

json subscriptions_reply(std::mutex& mu, const std::vector<json>& list) {
  json copy(json::value_t::array);
  {
    // The lock covers just the copying of the elements; the reply is built after it is released,
    // so other users of the list wait less.
    std::lock_guard lock(mu);
    for (const json& sub : list) copy.push_back(sub);
  }
  json reply = success_reply();
  reply["subscriptions"] = std::move(copy);
  return reply;
}

json master_status_reply(std::size_t instrument_count) {
  json reply(json::value_t::object);
  reply["exists"] = instrument_count > 0;
  reply["instrument_count"] = instrument_count;
  reply["success"] = true;
  return reply;
}

json master_underlyings_reply() {
  json names(json::value_t::array);
  for (const std::string_view name : broker_core::feed::kChainUnderlyings) names.push_back(name);
  json reply(json::value_t::object);
  reply["success"] = true;
  reply["underlyings"] = std::move(names);
  return reply;
}

json master_expiries_reply(std::string underlying, std::vector<std::string> expiries) {
  json reply(json::value_t::object);
  reply["expiries"] = std::move(expiries);
  reply["success"] = true;
  reply["underlying"] = std::move(underlying);
  return reply;
}

json master_strikes_reply(std::span<const double> strikes) {
  // Empty optionals mark that no strike has been seen, which keeps an empty chain (null bounds)
  // apart from a strike of 0.
  std::optional<double> low;
  std::optional<double> high;
  for (const double strike : strikes) {
    low = low ? (strike < *low ? strike : *low) : strike;
    high = high ? (strike > *high ? strike : *high) : strike;
  }
  const json min = low ? finite_or_null(*low) : json(nullptr);
  const json max = high ? finite_or_null(*high) : json(nullptr);
  // Each bound goes out under two names: strikes 100, 250 and 175 give 100 as `min` and
  // `strike_min`, 250 as `max` and `strike_max`.
  json reply(json::value_t::object);
  reply["max"] = max;
  reply["min"] = min;
  reply["strike_max"] = max;
  reply["strike_min"] = min;
  reply["success"] = true;
  return reply;
}

// Strikes that agree to the hundredth share a key: 19500.5 becomes 1950050, and both 100.001 and
// 100.009 become 10000.
std::int64_t contract_strike_key(double strike) {
  const double scaled = std::trunc(strike * 100.0);
  // NaN and out-of-range values must be handled before the cast, whose result is undefined for
  // them.
  if (std::isnan(scaled)) return 0;
  // The literal rounds to 2^63 as a double, the first value too large for the result, hence ">="
  // and not ">".
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// A call and a put of one strike meet in one row, whichever comes first. A call with id 11 and lot
// 50, then a put with id 12 and lot 50, give `ce_id` 11, `ce_lot` 50, `pe_id` 12 and `pe_lot` 50.
// A side that was not added has no members in the row, rather than nulls.
void ContractRows::add(double strike, bool call, std::uint32_t id, std::int64_t lot) {
  auto [it, inserted] = rows_.try_emplace(contract_strike_key(strike));
  if (inserted) {
    // A new entry starts as JSON null and is made an object here. The strike shown is that of the
    // first contract added under the key; later ones do not change it.
    it->second = json(json::value_t::object);
    it->second["strike"] = finite_or_null(strike);
  }
  it->second[call ? "ce_id" : "pe_id"] = id;
  it->second[call ? "ce_lot" : "pe_lot"] = lot;
}

// The map's order makes the rows ascend by key. They are moved out, so the map is cleared and a
// second call returns an empty array until `add` is called again.
json ContractRows::take_rows() {
  json list(json::value_t::array);
  for (auto& [key, row] : rows_) list.push_back(std::move(row));
  rows_.clear();
  return list;
}

json contracts_reply(std::string underlying, std::string expiry, json rows) {
  json reply(json::value_t::object);
  reply["expiry"] = std::move(expiry);
  reply["index"] = std::move(underlying);
  reply["rows"] = std::move(rows);
  reply["success"] = true;
  return reply;
}

std::expected<std::vector<json>, std::string> read_chain_subscriptions(
    const json& body, std::string_view broker, const ExpiriesOf& expiries_of) {
  const json* list = foundation::json::find_member(body, "subscriptions");
  if (!list || !list->is_array()) {
    return std::unexpected(std::string("A subscriptions array is required"));
  }
  // Checked before the loop, which also bounds the expiry lookups at twelve.
  if (list->size() > kMaxChainSubscriptions) {
    return std::unexpected(std::string("At most twelve chain subscriptions are supported"));
  }
  for (const json& sub : *list) {
    const std::string* underlying = foundation::json::string_member(sub, "underlying");
    if (!underlying) return std::unexpected(std::string("Underlying missing"));
    const std::string* expiry = foundation::json::string_member(sub, "expiry");
    // Without an expiry text the lookup is skipped, and the test below stops at `!expiry` before
    // it would dereference the pointer.
    const std::vector<std::string> live =
        expiry ? expiries_of(*underlying) : std::vector<std::string>{};
    if (!expiry || std::ranges::find(live, *expiry) == live.end()) {
      return std::unexpected(with_broker("Invalid ", broker, " subscription expiry"));
    }
  }
  // Whole elements are copied, so members other than the two checked here are kept. One bad
  // element refuses the entire list.
  return list->get<std::vector<json>>();
}

std::expected<std::string, std::string> chain_select_underlying(const json& body) {
  const std::string* underlying = foundation::json::string_member(body, "underlying");
  if (!underlying) return std::unexpected(std::string("Underlying required"));
  return *underlying;
}

std::expected<std::string, std::string> chain_select_expiry(const json& body,
                                                            std::span<const std::string> expiries,
                                                            std::string_view broker) {
  std::string expiry;
  // An `expiry` that is not a text counts as absent and falls back to the first listed one. With
  // an empty list, a chosen expiry passes this step and fails the membership test below, so its
  // error text differs from that of a request without one.
  if (const std::string* chosen = foundation::json::string_member(body, "expiry")) {
    expiry = *chosen;
  } else if (expiries.empty()) {
    return std::unexpected(with_broker("No active ", broker, " expiry available"));
  } else {
    expiry = expiries.front();
  }
  if (std::ranges::find(expiries, expiry) == expiries.end()) {
    return std::unexpected(
        with_broker("Selected ", broker, " expiry is absent from current catalog"));
  }
  return expiry;
}

json chain_selection(std::string underlying, std::string expiry) {
  json selection(json::value_t::object);
  selection["expiry"] = std::move(expiry);
  selection["underlying"] = std::move(underlying);
  return selection;
}

std::optional<std::uint32_t> pin_token(const json& value) {
  // The unsigned test comes first because `is_number_integer` is also true for unsigned values;
  // reading a huge one as signed could turn it negative. A float such as 5.0 matches neither
  // branch and is refused.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= 4294967295ULL) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 4294967295LL) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::expected<PinRequest, std::string> read_pin_request(const json& body, std::string_view broker,
                                                        std::string_view client_id,
                                                        const InstrumentCheck& in_catalog) {
  const std::string* account = foundation::json::string_member(body, "account_id");
  // The account is compared before anything else in the body is looked at, so another account's
  // request learns nothing about owner or tokens.
  if (!account || *account != client_id) {
    return std::unexpected(
        with_broker("Pins must use the authenticated ", broker, " client account"));
  }
  const std::string* owner = foundation::json::string_member(body, "owner");
  if (!owner || owner->empty() || owner->size() > kMaxPinOwnerBytes) {
    return std::unexpected(std::string("Invalid pin owner"));
  }
  const json* tokens = foundation::json::find_member(body, "tokens");
  // Counts the array as sent, before duplicates merge in the set: 3,001 copies of one token are
  // refused.
  if (!tokens || !tokens->is_array() || tokens->size() > kMaxPinTokens) {
    return std::unexpected(std::string("Invalid pin tokens"));
  }
  PinRequest request;
  request.owner = *owner;
  for (const json& value : *tokens) {
    const auto token = pin_token(value);
    if (!token) return std::unexpected(std::string("Invalid pin token"));
    // The catalog is asked once per element, repeats included, and its own error text is passed
    // on.
    if (auto found = in_catalog(*token); !found) return std::unexpected(std::move(found.error()));
    request.tokens.insert(*token);
  }
  return request;
}

// Splits at each comma and parses every piece, the last one included: "1,+2" gives 1 and 2. An
// empty piece is an error, so "", "1,,2" and "1," are all refused.
std::expected<std::vector<std::uint32_t>, std::string> parse_quote_tokens(std::string_view text) {
  std::vector<std::uint32_t> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Drops one sign at most; the second "+" of "++1" then fails the digit test.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t value = 0;
    // With digits alone in the piece, the one failure left to `from_chars` is range: 4294967296
    // does not fit and is refused.
    const bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == piece.npos;
    const auto [end, ec] = digits
                               ? std::from_chars(piece.data(), piece.data() + piece.size(), value)
                               : std::from_chars_result{piece.data(), std::errc::invalid_argument};
    if (!digits || ec != std::errc() || end != piece.data() + piece.size()) {
      return std::unexpected(std::string("Invalid quote token"));
    }
    tokens.push_back(value);
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text's length, which `substr` accepts; the empty
    // piece it yields is then refused.
    start = comma + 1;
  }
  return tokens;
}

}  // namespace broker_core::routes
