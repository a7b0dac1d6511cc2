/*
 * Turns one Dhan order row, under REST or order-feed member names, into a single normalised
 * record. A row is first reduced to an array of pointers, one slot per known key, and
 * normalize_found then works from that array alone, so both public entry points share the same
 * rules. It checks the account and the order ID, copies or converts the plain members, translates
 * the coded ones, and last derives exchange and instrument token. Values are gathered in a Record
 * and written out by its take(). A failed check or conversion rejects the whole order with an
 * error text; an absent optional member is just left out.
 */
#include "dhan-backend/src/normalize/orders.h"

#include "broker-core/src/contracts/names.h"
#include "dhan-backend/src/catalog/segments.h"
#include "foundation/src/json/fixed_members.h"
#include "foundation/src/json/members.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace dhan_backend::normalize {

namespace {

using nlohmann::json;

// How an aliased value reaches the record. kWhole can fail and then rejects the order, kPrice
// stores the double that json_finite_number gives, and kCopy keeps the JSON value with whatever
// type it arrived in.
enum class Conversion { kWhole, kPrice, kCopy };

// Every member the normaliser reads, REST and order-feed names together, in byte order, so that
// one walk of a row finds them all.
constexpr auto kOrderKeys = [] {
  // The size must follow the list: too many names do not compile, while too few would leave empty
  // keys in the array.
  std::array<std::string_view, 43> keys = {"AvgTradedPrice",
                                           "ClientId",
                                           "CorrelationId",
                                           "Exchange",
                                           "LastUpdatedTime",
                                           "OrderDateTime",
                                           "OrderNo",
                                           "OrderType",
                                           "Price",
                                           "Product",
                                           "Quantity",
                                           "ReasonDescription",
                                           "RemainingQuantity",
                                           "Segment",
                                           "SecurityId",
                                           "Status",
                                           "Symbol",
                                           "TradedQty",
                                           "TriggerPrice",
                                           "TxnType",
                                           "Validity",
                                           "averageTradedPrice",
                                           "correlationId",
                                           "createTime",
                                           "dhanClientId",
                                           "exchangeSegment",
                                           "exchange_segment",
                                           "filledQty",
                                           "omsErrorDescription",
                                           "orderId",
                                           "orderStatus",
                                           "orderTimestamp",
                                           "orderType",
                                           "price",
                                           "productType",
                                           "quantity",
                                           "remainingQuantity",
                                           "securityId",
                                           "tradingSymbol",
                                           "transactionType",
                                           "triggerPrice",
                                           "updateTime",
                                           "validity"};
  // Sorting at compile time frees the list above from strict order. "Segment" is written before
  // "SecurityId" there, yet sorts after it because 'c' is below 'g'.
  std::ranges::sort(keys);
  return keys;
}();
// Finds a neighbour pair whose first key is greater than or equal to the second, so it demands
// strictly ascending keys. After the sort only a duplicate can fail it.
static_assert(std::ranges::adjacent_find(kOrderKeys, std::ranges::greater_equal()) ==
              kOrderKeys.end());

// The slot of a key in OrderMembers. Being consteval, it takes constant names only and leaves a
// plain index in the running code.
consteval std::size_t key(std::string_view name) {
  return foundation::json::member_index(kOrderKeys, name);
}

using OrderMembers = std::array<const json*, kOrderKeys.size()>;

// Every member of the normalised record, in byte order: the record is gathered into these slots
// and then written in order, each member without a search.
constexpr std::array<std::string_view, 20> kRecordKeys = {
    "account_id",      "average_price",    "exchange",       "exchange_update_timestamp",
    "filled_quantity", "instrument_token", "order_id",       "order_timestamp",
    "order_type",      "pending_quantity", "price",          "product",
    "quantity",        "status",           "status_message", "tag",
    "tradingsymbol",   "transaction_type", "trigger_price",  "validity"};
// Unlike kOrderKeys this list is not sorted by code, so a new key must be written at its place in
// byte order or the build stops here.
static_assert(std::ranges::adjacent_find(kRecordKeys, std::ranges::greater_equal()) ==
              kRecordKeys.end());

// The counterpart of `key` for the output record. Both give a plain std::size_t, so the compiler
// does not notice when one is used in place of the other.
consteval std::size_t slot(std::string_view name) {
  return foundation::json::member_index(kRecordKeys, name);
}

// The record's members as they are found; written out once complete.
class Record {
 public:
  // A second call for the same slot replaces the value. The mask has 64 bits, so `at` must stay
  // below 64; the 20 record keys fit.
  void set(std::size_t at, json value) {
    values_[at] = std::move(value);
    present_ |= std::uint64_t{1} << at;
  }
  [[nodiscard]] bool has(std::size_t at) const { return ((present_ >> at) & 1u) != 0; }
  [[nodiscard]] json take() {
    return foundation::json::write_record_slots(kRecordKeys, present_, values_);
  }

 private:
  // An untouched slot holds JSON null, the same as a slot set to null, so only the bits of
  // present_ tell the two apart.
  std::array<json, kRecordKeys.size()> values_;
  std::uint64_t present_ = 0;
};

// One row of the renaming table: `rest` and `feed` index kOrderKeys, `out` indexes kRecordKeys.
struct Alias {
  std::size_t rest;
  std::size_t feed;
  std::size_t out;
  Conversion conversion;
};

// Holds only members whose value needs no lookup of codes. Status, product, side, order type, the
// IDs and the segment are handled one by one in normalize_found.
constexpr std::array<Alias, 12> kAliases = {{
    {key("quantity"), key("Quantity"), slot("quantity"), Conversion::kWhole},
    {key("filledQty"), key("TradedQty"), slot("filled_quantity"), Conversion::kWhole},
    {key("remainingQuantity"), key("RemainingQuantity"), slot("pending_quantity"),
     Conversion::kWhole},
    {key("price"), key("Price"), slot("price"), Conversion::kPrice},
    {key("triggerPrice"), key("TriggerPrice"), slot("trigger_price"), Conversion::kPrice},
    {key("averageTradedPrice"), key("AvgTradedPrice"), slot("average_price"), Conversion::kPrice},
    {key("orderTimestamp"), key("OrderDateTime"), slot("order_timestamp"), Conversion::kCopy},
    {key("updateTime"), key("LastUpdatedTime"), slot("exchange_update_timestamp"),
     Conversion::kCopy},
    {key("tradingSymbol"), key("Symbol"), slot("tradingsymbol"), Conversion::kCopy},
    {key("omsErrorDescription"), key("ReasonDescription"), slot("status_message"),
     Conversion::kCopy},
    {key("correlationId"), key("CorrelationId"), slot("tag"), Conversion::kCopy},
    {key("validity"), key("Validity"), slot("validity"), Conversion::kCopy},
}};

// The REST key's value when the key is there, else the order-feed key's; nullptr when neither.
const json* either(const OrderMembers& found, std::size_t rest, std::size_t feed) {
  // The test is on the pointer, not on the value, so a REST member holding JSON null still wins
  // over the feed's member.
  return found[rest] != nullptr ? found[rest] : found[feed];
}

// Matches are exact and case-sensitive. A text without a rule, "LIMIT" for one, passes through
// unchanged.
std::string order_type_code(std::string_view text) {
  if (text == "LMT") return "LIMIT";
  if (text == "MKT") return "MARKET";
  if (text == "SLM" || text == "STOP_LOSS_MARKET") return "SL-M";
  if (text == "STOP_LOSS") return "SL";
  return std::string(text);
}

std::string transaction_code(std::string_view text) {
  if (text == "B") return "BUY";
  if (text == "S") return "SELL";
  return std::string(text);
}

// The order's segment: exchangeSegment, else exchange_segment, else the order feed's Exchange
// and Segment pair; nothing for a pair outside the table.
std::optional<std::string> order_segment(const OrderMembers& found) {
  // A segment member that is there settles the matter: its text is returned unchecked and the pair
  // below is not tried.
  if (const json* v = either(found, key("exchangeSegment"), key("exchange_segment"))) {
    return dhan_json_text(*v);
  }
  const json* exchange = found[key("Exchange")];
  const json* segment = found[key("Segment")];
  // A missing half becomes an empty text, which matches no row of the table. Exchange "NSE" with
  // Segment "D" gives "NSE_FNO".
  const std::string e = exchange != nullptr ? dhan_json_text(*exchange) : std::string();
  const std::string s = segment != nullptr ? dhan_json_text(*segment) : std::string();
  if (e == "NSE" && s == "E") return "NSE_EQ";
  if (e == "NSE" && s == "D") return "NSE_FNO";
  if (e == "BSE" && s == "E") return "BSE_EQ";
  if (e == "BSE" && s == "D") return "BSE_FNO";
  if (e == "MCX" && s == "M") return "MCX_COMM";
  return std::nullopt;
}

}  // namespace

std::string dhan_json_text(const json& value) {
  return foundation::json::json_scalar_text(value);
}

std::expected<std::int64_t, std::string> dhan_whole_quantity(const json& value) {
  if (auto n = foundation::json::json_whole_number(value)) return *n;
  return std::unexpected(std::string("Invalid whole quantity in Dhan response"));
}

// Compares in upper case, so "Traded" becomes "COMPLETE". Whole texts are compared, which keeps
// "PART_TRADED" apart from "TRADED". A status without a rule comes back in upper case, not as an
// error.
std::string dhan_order_status(std::string_view text) {
  std::string upper = broker_core::contracts::upper_full(text);
  if (upper == "TRADED" || upper == "FILLED" || upper == "COMPLETE") return "COMPLETE";
  if (upper == "CANCELED" || upper == "CANCELLED") return "CANCELLED";
  if (upper == "PENDING" || upper == "CONFIRMED" || upper == "PART_TRADED" ||
      upper == "PARTIALLY TRADED") {
    return "OPEN";
  }
  if (upper == "TRANSIT") return "VALIDATION PENDING";
  return upper;
}

// Case-sensitive, unlike dhan_order_status. Long and short forms meet in one code, as "INTRADAY"
// and "I" do in "MIS"; other texts are kept.
std::string dhan_product_code(std::string_view text) {
  if (text == "INTRADAY" || text == "I") return "MIS";
  if (text == "MARGIN" || text == "M") return "NRML";
  if (text == "C") return "CNC";
  return std::string(text);
}

// The span views a constant with static lifetime, so a caller may keep it. Its keys ascend in byte
// order.
std::span<const std::string_view> dhan_order_row_members() {
  return kOrderKeys;
}

namespace {

// The record of the members `found` (what find_members gave for kOrderKeys).
std::expected<json, std::string> normalize_found(const OrderMembers& found,
                                                 std::string_view client_id) {
  const auto missing_id = [] { return std::unexpected(std::string("Dhan order ID missing")); };

  // Runs before anything is gathered, so another account's order yields no record. A row with no
  // client ID, or an empty one, is accepted as belonging to `client_id`.
  if (const json* account = either(found, key("dhanClientId"), key("ClientId"))) {
    const std::string text = dhan_json_text(*account);
    if (!text.empty() && text != client_id) {
      return std::unexpected(std::string("Dhan order belongs to a different client account"));
    }
  }

  const json* id = either(found, key("orderId"), key("OrderNo"));
  if (id == nullptr) return missing_id();
  std::string order_id = dhan_json_text(*id);
  if (order_id.empty()) return missing_id();

  Record out;
  out.set(slot("order_id"), std::move(order_id));
  // Taken from the caller, so the record names an account even when the row does not.
  out.set(slot("account_id"), std::string(client_id));

  for (const Alias& alias : kAliases) {
    const json* v = either(found, alias.rest, alias.feed);
    // Null counts as absent here, so the record gets no member for it.
    if (v == nullptr || v->is_null()) continue;
    switch (alias.conversion) {
      case Conversion::kWhole: {
        auto n = dhan_whole_quantity(*v);
        if (!n) return std::unexpected(std::move(n.error()));
        out.set(alias.out, *n);
        break;
      }
      case Conversion::kPrice:
        out.set(alias.out, foundation::json::json_finite_number(*v));
        break;
      case Conversion::kCopy:
        out.set(alias.out, *v);
        break;
    }
  }
  // Must follow the loop, which fills this slot from orderTimestamp or OrderDateTime. The creation
  // time steps in only when that left it unset, which includes a null value.
  if (!out.has(slot("order_timestamp"))) {
    if (const json* created = found[key("createTime")]) out.set(slot("order_timestamp"), *created);
  }

  // Text of a coded member, or nothing when neither name is there, in which case the record omits
  // the member.
  const auto coded = [&](std::size_t rest, std::size_t feed) -> std::optional<std::string> {
    const json* v = either(found, rest, feed);
    if (v == nullptr) return std::nullopt;
    return dhan_json_text(*v);
  };
  if (auto s = coded(key("orderStatus"), key("Status"))) {
    out.set(slot("status"), dhan_order_status(*s));
  }
  if (auto s = coded(key("productType"), key("Product"))) {
    out.set(slot("product"), dhan_product_code(*s));
  }
  if (auto s = coded(key("transactionType"), key("TxnType"))) {
    out.set(slot("transaction_type"), transaction_code(*s));
  }
  if (auto s = coded(key("orderType"), key("OrderType"))) {
    out.set(slot("order_type"), order_type_code(*s));
  }

  const auto segment = order_segment(found);
  // An unknown segment is not an error: the record is returned without exchange and
  // instrument_token.
  if (!segment) return out.take();
  out.set(slot("exchange"), std::string(catalog::dhan_segment_exchange(*segment)));
  const json* security_value = either(found, key("securityId"), key("SecurityId"));
  // Without a security ID the record keeps its exchange but has no token. An ID that is there but
  // cannot be parsed rejects the order.
  if (security_value == nullptr) return out.take();
  const auto security = catalog::parse_security_id(dhan_json_text(*security_value));
  if (!security) return std::unexpected(std::string("Invalid Dhan security ID"));
  auto number = catalog::dhan_segment_number(*segment);
  // The token needs both the segment's number and the security ID; a failure of either catalog
  // call is passed on with its own text.
  if (!number) return std::unexpected(std::move(number.error()));
  auto token = catalog::dhan_instrument_token(*number, *security);
  if (!token) return std::unexpected(std::move(token.error()));
  out.set(slot("instrument_token"), *token);
  return out.take();
}

}  // namespace

std::expected<json, std::string> dhan_normalize_order(const json& order,
                                                      std::string_view client_id) {
  if (!order.is_object() || order.empty()) {
    return std::unexpected(std::string("Dhan order ID missing"));
  }
  OrderMembers found;
  foundation::json::find_members(order, kOrderKeys, found);
  return normalize_found(found, client_id);
}

std::expected<json, std::string> dhan_normalize_order_over_members(
    const json& order, std::span<const std::pair<std::string_view, json>> fallback,
    std::string_view client_id) {
  // An empty order is acceptable as long as the fallback has members; the order ID must then come
  // from there.
  const bool order_empty = !order.is_object() || order.empty();
  if (order_empty && fallback.empty()) {
    return std::unexpected(std::string("Dhan order ID missing"));
  }
  // Cleared explicitly because find_members is skipped for an empty order, and the walk below
  // reads nullptr as a free slot.
  OrderMembers found{};
  if (!order_empty) foundation::json::find_members(order, kOrderKeys, found);
  // Both lists ascend: one walk pairs each member beneath with its key.
  std::size_t at = 0;
  // `at` never moves back, so `fallback` must ascend by name; a name out of order could be passed
  // over. Take "foo" and then "orderId": the first stops at "omsErrorDescription" and stores
  // nothing, the second moves on to its own key.
  for (const auto& [name, value] : fallback) {
    // The result of the last comparison, hiding the parameter `order` inside the loop. Zero means
    // the names are equal.
    int order = 0;
    while (at < kOrderKeys.size() && (order = kOrderKeys[at].compare(name)) < 0) ++at;
    // Past the last key, later names are greater still and cannot match.
    if (at == kOrderKeys.size()) break;
    // The order's own member wins under the same key, and of repeated fallback names the first.
    // The slot points into `fallback`, which must stay alive until normalize_found returns.
    if (order == 0 && found[at] == nullptr) found[at] = &value;
  }
  return normalize_found(found, client_id);
}

}  // namespace dhan_backend::normalize
