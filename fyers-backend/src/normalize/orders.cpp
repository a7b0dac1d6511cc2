/*
 * Turns one order report into the common record by tables: each member's two spellings become a
 * pair of indexes fixed at compile time. fyers_order_reads walks the record once, and
 * fyers_normalize_order then checks owner, ID and values through the pointers found, before it
 * builds any output. Results wait in an array of slots with one presence bit each, and a last call
 * writes the object from them. The pointers borrow from the record, so it must stay alive and
 * unchanged until conversion ends. The quantity, product, account and instrument helpers also
 * serve the position converter.
 */
#include "fyers-backend/src/normalize/orders.h"

#include "broker-core/src/contracts/orders.h"
#include "foundation/src/json/fixed_members.h"
#include "foundation/src/json/members.h"
#include "fyers-backend/src/lib/json_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

namespace fyers_backend::normalize {

namespace {

using foundation::json::find_member;
using nlohmann::json;

constexpr std::string_view kBadQuantity = "Invalid Fyers whole quantity";

// Whole can refuse the order, Price turns an unreadable value into 0, and Copy keeps the JSON
// value with whatever type it had.
enum class Conversion { Whole, Price, Copy };

// Every member the converter reads, REST and socket spellings together, in byte order, so that
// one walk of a record finds them all.
constexpr auto kOrderKeys = [] {
  std::array<std::string_view, 31> keys = {"clientId",
                                           "client_id",
                                           "filledQty",
                                           "id",
                                           "limitPrice",
                                           "message",
                                           "oms_msg",
                                           "ord_type",
                                           "orderDateTime",
                                           "orderTag",
                                           "orderValidity",
                                           "ordertag",
                                           "org_ord_status",
                                           "price_limit",
                                           "price_stop",
                                           "price_traded",
                                           "productType",
                                           "product_type",
                                           "qty",
                                           "qty_filled",
                                           "qty_remaining",
                                           "remainingQuantity",
                                           "side",
                                           "status",
                                           "stopPrice",
                                           "symbol",
                                           "time_oms",
                                           "tradedPrice",
                                           "tran_side",
                                           "type",
                                           "validity"};
  std::ranges::sort(keys);
  return keys;
}();
// Searching with greater_equal finds a neighbour that is out of order or equal, so this rejects
// duplicates as well as bad order at compile time.
static_assert(std::ranges::adjacent_find(kOrderKeys, std::ranges::greater_equal()) ==
              kOrderKeys.end());

// Being consteval, the name is resolved to its place during compilation, so reading a member at
// run time is a plain array access.
consteval std::size_t order_key(std::string_view key) {
  return foundation::json::member_index(kOrderKeys, key);
}

// The header fixes the array size by hand, so a key added to or removed from the list must change
// that constant too.
static_assert(kOrderKeys.size() == kFyersOrderReads);
using OrderMembers = FyersOrderReads;

// The first key's member when the record has it, else the second's.
struct Pair {
  std::size_t first;
  std::size_t second;
  [[nodiscard]] const json* in(const OrderMembers& found) const {
    // The test is on the pointer, not the value: a first key that holds null still hides the
    // second key.
    return found[first] != nullptr ? found[first] : found[second];
  }
};

// A member with one spelling repeats the same index in its pair. The row's position matters as
// well: the converter stores results by row number and later picks them up with literal numbers 0
// to 10, so inserting or moving a row means renumbering the put_field calls.
struct FieldRow {
  Pair keys;
  std::string_view output;
  Conversion conversion;
};

// In the order the checks run (the first refused quantity names the error).
constexpr FieldRow kFields[] = {
    {{order_key("qty"), order_key("qty")}, "quantity", Conversion::Whole},
    {{order_key("filledQty"), order_key("qty_filled")}, "filled_quantity", Conversion::Whole},
    {{order_key("remainingQuantity"), order_key("qty_remaining")},
     "pending_quantity",
     Conversion::Whole},
    {{order_key("limitPrice"), order_key("price_limit")}, "price", Conversion::Price},
    {{order_key("stopPrice"), order_key("price_stop")}, "trigger_price", Conversion::Price},
    {{order_key("tradedPrice"), order_key("price_traded")}, "average_price", Conversion::Price},
    {{order_key("orderDateTime"), order_key("time_oms")}, "order_timestamp", Conversion::Copy},
    {{order_key("symbol"), order_key("symbol")}, "tradingsymbol", Conversion::Copy},
    {{order_key("message"), order_key("oms_msg")}, "status_message", Conversion::Copy},
    {{order_key("orderTag"), order_key("ordertag")}, "tag", Conversion::Copy},
    {{order_key("orderValidity"), order_key("validity")}, "validity", Conversion::Copy},
};
constexpr Pair kOwner{order_key("clientId"), order_key("client_id")};
constexpr Pair kStatus{order_key("status"), order_key("org_ord_status")};
constexpr Pair kType{order_key("type"), order_key("ord_type")};
constexpr Pair kSide{order_key("side"), order_key("tran_side")};
constexpr Pair kProduct{order_key("productType"), order_key("product_type")};
constexpr std::size_t kId = order_key("id");
constexpr std::size_t kSymbol = order_key("symbol");

// The members of the common record, in byte order.
constexpr std::array<std::string_view, 21> kRecordKeys = {
    "account_id",    "average_price",    "exchange",       "filled_quantity",
    "instrument",    "instrument_token", "order_id",       "order_timestamp",
    "order_type",    "pending_quantity", "price",          "product",
    "quantity",      "status",           "status_message", "tag",
    "tradingsymbol", "transaction_type", "trigger_price",  "validity",
    "variety"};
static_assert(std::ranges::adjacent_find(kRecordKeys, std::ranges::greater_equal()) ==
              kRecordKeys.end());

consteval std::size_t record_key(std::string_view key) {
  return foundation::json::member_index(kRecordKeys, key);
}

// Indexed by code minus 1: code 1 gives CANCELLED and code 6 gives OPEN, so the order of the names
// is the mapping.
constexpr std::string_view kStatuses[] = {"CANCELLED", "COMPLETE", "UNKNOWN", "TRANSIT",
                                          "REJECTED",  "OPEN",     "EXPIRED"};
// Also indexed by code minus 1, which makes code 3 SL-M and code 4 SL.
constexpr std::string_view kTypes[] = {"LIMIT", "MARKET", "SL-M", "SL"};

// The first key's member when the record has it, else the second's.
const json* either(const json& record, std::string_view first, std::string_view second) {
  // Searches by name, for a caller that holds a whole record and no prepared reads; the precedence
  // is the same as in Pair.
  const json* v = find_member(record, first);
  return v != nullptr ? v : find_member(record, second);
}

bool owner_matches(const json* owner, std::string_view client_id) {
  // A record that names no owner is accepted as belonging to the account.
  if (owner == nullptr) return true;
  // A string is compared in place without a copy; an owner of another type, such as a number, is
  // compared through its text.
  if (owner->is_string()) return owner->get_ref<const std::string&>() == client_id;
  return lib::fyers_json_text(owner) == client_id;
}

// The symbol a record names, without a copy when it is a string (the usual case).
std::string_view symbol_text(const json* value, std::string& storage) {
  // The view returned points either into the record's own string or into `storage`, so both must
  // outlive its use.
  if (value != nullptr && value->is_string()) return value->get_ref<const std::string&>();
  storage = lib::fyers_json_text(value);
  return storage;
}

}  // namespace

std::expected<std::int64_t, std::string> fyers_whole_quantity(const json* value) {
  // The pointer is tested before it is dereferenced, and floats are turned away before the
  // conversion, so 10.0 is refused while 10 and "10" are read.
  if (value == nullptr || value->is_number_float())
    return std::unexpected(std::string(kBadQuantity));
  if (auto n = foundation::json::json_whole_number(*value)) return *n;
  return std::unexpected(std::string(kBadQuantity));
}

bool fyers_record_of_account(const json& record, std::string_view client_id) {
  // A value that is no object, or an empty one, names no owner and so counts as the account's;
  // what else is wrong with it is left to the converters.
  if (!record.is_object() || record.empty()) return true;
  return owner_matches(either(record, "clientId", "client_id"), client_id);
}

std::string fyers_product_name(std::string_view product) {
  // The match is exact and case-sensitive, so "intraday" would pass through unchanged.
  if (product == "INTRADAY") return "MIS";
  if (product == "MARGIN") return "NRML";
  return std::string(product);
}

json fyers_instrument_descriptor(const market::Instrument& instrument) {
  static constexpr std::array<std::string_view, 5> kKeys = {"expiry", "instrumentType",
                                                            "optionType", "strike", "underlying"};
  // The values stand in the same order as kKeys, and the mask 0b11111 marks all five as present. A
  // missing expiry or an unusable strike is therefore written as null instead of being left out.
  std::array<json, kKeys.size()> values = {
      instrument.expiry ? json(*instrument.expiry) : json(nullptr), json(instrument.kind),
      json(instrument.option),
      instrument.strike && std::isfinite(*instrument.strike) ? json(*instrument.strike)
                                                             : json(nullptr),
      json(instrument.underlying)};
  return foundation::json::write_record_slots(kKeys, 0b11111, values);
}

std::span<const std::string_view> fyers_order_members() {
  // The list has static storage, so the span stays valid for the whole run. Its order is that of
  // the places in FyersOrderReads.
  return kOrderKeys;
}

FyersOrderReads fyers_order_reads(const json& order) {
  // The result holds pointers into `order`, not copies; changing or destroying the record leaves
  // them dangling.
  FyersOrderReads found;
  foundation::json::find_members(order, kOrderKeys, found);
  return found;
}

const json* fyers_order_read_id(const FyersOrderReads& reads) {
  return reads[kId];
}

std::expected<json, std::string> fyers_normalize_order(const json& order,
                                                       std::string_view client_id,
                                                       const FyersSymbolLookup& symbols) {
  // For callers that have not walked the record yet; the other overload spares a second walk to
  // those that already hold the reads.
  return fyers_normalize_order(order, fyers_order_reads(order), client_id, symbols);
}

std::expected<json, std::string> fyers_normalize_order(const json& order,
                                                       const FyersOrderReads& found,
                                                       std::string_view client_id,
                                                       const FyersSymbolLookup& symbols) {
  // The same rule as fyers_record_of_account, but taken from the pointers already found. An empty
  // object passes here and is then refused for its missing ID.
  if (order.is_object() && !order.empty() && !owner_matches(kOwner.in(found), client_id)) {
    return std::unexpected("Fyers order belongs to another account");
  }
  // The ID is checked before the fields, so a record with both a missing ID and a bad quantity
  // reports the ID.
  auto id = broker_core::contracts::order_id_text(found[kId]);
  if (!id) return std::unexpected("Fyers order ID missing");

  // Every value is read and checked first, in the order the errors are given; the record is
  // then written in byte order of its names, each member without a search.
  std::array<json, std::size(kFields)> fields;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const FieldRow& row = kFields[i];
    const json* v = row.keys.in(found);
    // The slot keeps its default null, which put_field later takes as absent. A REST key holding
    // null thus leaves the output member out even when the socket key has a value.
    if (v == nullptr || v->is_null()) continue;
    switch (row.conversion) {
      case Conversion::Whole: {
        // Rows 0 to 2 are the quantities, so a refused one ends the conversion before prices and
        // copied members are looked at.
        auto n = fyers_whole_quantity(v);
        if (!n) return std::unexpected(std::move(n.error()));
        fields[i] = *n;
        break;
      }
      case Conversion::Price:
        fields[i] = foundation::json::json_finite_number(*v);
        break;
      case Conversion::Copy:
        fields[i] = *v;
        break;
    }
  }

  // Empty means the report has no status, and the record then has no "status" member; that differs
  // from an unlisted code, which is written as UNKNOWN.
  std::optional<std::string_view> status;
  if (const json* v = kStatus.in(found)) {
    auto code = fyers_whole_quantity(v);
    if (!code) return std::unexpected(std::move(code.error()));
    // The range is tested before 1 is subtracted, which keeps the index within 0 to 6: code 6
    // reads kStatuses[5], OPEN, while 0 or 8 gives UNKNOWN.
    status = *code >= 1 && *code <= 7 ? kStatuses[*code - 1] : std::string_view("UNKNOWN");
  }
  std::optional<std::string_view> type;
  if (const json* v = kType.in(found)) {
    auto code = fyers_whole_quantity(v);
    if (!code) return std::unexpected(std::move(code.error()));
    // Unlike a status, an unlisted type fails the whole order, and the test also keeps the index
    // below within 0 to 3.
    if (*code < 1 || *code > 4) return std::unexpected("Invalid Fyers order type");
    type = kTypes[*code - 1];
  }
  std::optional<std::string_view> side;
  if (const json* v = kSide.in(found)) {
    auto code = fyers_whole_quantity(v);
    if (!code) return std::unexpected(std::move(code.error()));
    // There is no fallback side: 0 or 2 is an error, so a record is not written with a guessed
    // direction.
    if (*code != 1 && *code != -1) return std::unexpected("Invalid Fyers order side");
    side = *code == 1 ? "BUY" : "SELL";
  }
  const json* product = kProduct.in(found);
  std::string symbol_storage;
  // An unknown symbol is no error for an order: the pointer is null and the three members that
  // come from the catalog are left out.
  const market::Instrument* instrument = symbols.find(symbol_text(found[kSymbol], symbol_storage));

  // The record's members, written by their places in kRecordKeys.
  std::array<json, kRecordKeys.size()> values;
  // One bit per place in kRecordKeys; 21 places fit easily in 64 bits. Setting place 0,
  // account_id, gives 1, and adding place 2, exchange, gives 5.
  std::uint64_t present = 0;
  auto put = [&](std::size_t place, json value) {
    values[place] = std::move(value);
    present |= std::uint64_t{1} << place;
  };
  // `i` is the row number in kFields. The value is moved out, so each row can be put once.
  auto put_field = [&](std::size_t place, std::size_t i) {
    if (!fields[i].is_null()) put(place, std::move(fields[i]));
  };
  // Values land by place, so the order of these calls does not shape the output; following byte
  // order just makes them easy to check against kRecordKeys.
  put(record_key("account_id"), std::string(client_id));
  put_field(record_key("average_price"), 5);
  if (instrument != nullptr) put(record_key("exchange"), instrument->exchange);
  put_field(record_key("filled_quantity"), 1);
  if (instrument != nullptr) {
    put(record_key("instrument"), fyers_instrument_descriptor(*instrument));
    put(record_key("instrument_token"), instrument->token);
  }
  // The ID was checked at the start, so it can be moved out here without another test.
  put(record_key("order_id"), std::move(*id));
  put_field(record_key("order_timestamp"), 6);
  if (type) put(record_key("order_type"), *type);
  put_field(record_key("pending_quantity"), 2);
  put_field(record_key("price"), 3);
  if (product != nullptr) {
    put(record_key("product"), fyers_product_name(lib::fyers_json_text(product)));
  }
  put_field(record_key("quantity"), 0);
  if (status) put(record_key("status"), *status);
  put_field(record_key("status_message"), 8);
  put_field(record_key("tag"), 9);
  put_field(record_key("tradingsymbol"), 7);
  if (side) put(record_key("transaction_type"), *side);
  put_field(record_key("trigger_price"), 4);
  put_field(record_key("validity"), 10);
  put(record_key("variety"), "regular");
  // Only now is an object built, so every error return above leaves no partial record behind.
  return foundation::json::write_record_slots(kRecordKeys, present, values);
}

}  // namespace fyers_backend::normalize
