/*
 * Turns the text frames of the order feed into typed records and writes an order record back out
 * as JSON. Two constexpr tables pair each JSON key with a member pointer at the same index, and
 * one template walks a table, the member's type choosing the `read_field` overload. A caller reads
 * the frame first, then hands its `data` to the order or position reader according to `type`. The
 * writer walks the same order table, so what it writes reads back as an equal record, apart from
 * `instrument`.
 */
#include "revud-iri-diradad/src/trading/orders/reports.h"

#include <array>
#include <limits>
#include <utility>

namespace revud_iri_diradad::trading::orders {

namespace {

using Json = nlohmann::json;

// Reads one field into `out`; false is a read failure of the whole report.
bool read_field(const Json& v, std::optional<std::string>& out) {
  // True means "no failure", not "a value was read": null leaves `out` untouched, so the field
  // stays absent.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_field(const Json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) return true;
  // The parser stores non-negative integers as unsigned, so ordinary quantities take this branch.
  // It has to come before the signed one, because `is_number_integer` is also true for unsigned
  // values and `get` would wrap: 9223372036854775807 is accepted, 9223372036854775808 is refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  // Negative integers pass here; 5.0 is stored as a float and fails.
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

// Field keys with their members, in the record's field order.
template <typename Record, typename... Members>
struct Fields {
  std::array<std::string_view, sizeof...(Members)> keys;
  std::tuple<Members Record::*...> members;
};

// The order here is also the array layout: in an array report, element 4 lands in `qty`.
// Reordering the table changes how arrays are read.
constexpr auto kOrderFields =
    Fields<OrderData, std::optional<std::string>, std::optional<std::string>,
           std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
           std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<std::string>,
           std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
           std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
           std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::int64_t>,
           std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
           std::optional<std::string>>{
        {"nOrdNo",  "exOrdId",   "ordSt",  "avgPrc",  "qty", "fldQty", "unFldSz",
         "trnsTp",  "prcTp",     "prod",   "exSeg",   "sym", "trdSym", "tok",
         "ordDtTm", "updRecvTm", "boeSec", "exCfmTm", "prc", "trgPrc", "rejRsn"},
        {&OrderData::nOrdNo, &OrderData::exOrdId, &OrderData::ordSt,   &OrderData::avgPrc,
         &OrderData::qty,    &OrderData::fldQty,  &OrderData::unFldSz, &OrderData::trnsTp,
         &OrderData::prcTp,  &OrderData::prod,    &OrderData::exSeg,   &OrderData::sym,
         &OrderData::trdSym, &OrderData::tok,     &OrderData::ordDtTm, &OrderData::updRecvTm,
         &OrderData::boeSec, &OrderData::exCfmTm, &OrderData::prc,     &OrderData::trgPrc,
         &OrderData::rejRsn}};

using Text = std::optional<std::string>;
constexpr auto kPositionFields = Fields<PositionData, Text, Text, Text, Text, Text, Text, Text,
                                        Text, Text, Text, Text, Text, Text>{
    {"actId", "sym", "exSeg", "prod", "flBuyQty", "flSellQty", "buyAmt", "sellAmt", "posFlg",
     "sqrFlg", "lotSz", "multiplier", "hsUpTm"},
    {&PositionData::actId, &PositionData::sym, &PositionData::exSeg, &PositionData::prod,
     &PositionData::flBuyQty, &PositionData::flSellQty, &PositionData::buyAmt,
     &PositionData::sellAmt, &PositionData::posFlg, &PositionData::sqrFlg, &PositionData::lotSz,
     &PositionData::multiplier, &PositionData::hsUpTm}};

template <typename Record, typename... Members>
std::optional<Record> read_record(const Fields<Record, Members...>& fields, const Json& value) {
  constexpr std::size_t n = sizeof...(Members);
  // Checked up front because indexing a const array past its end is undefined behaviour.
  if (value.is_array() && value.size() != n) return std::nullopt;
  if (!value.is_array() && !value.is_object()) return std::nullopt;
  Record record;
  bool ok = true;
  // The comma fold runs in table order, and `ok &&` skips the remaining fields after the first
  // failure.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok &&
           [&] {
             auto& out = record.*std::get<I>(fields.members);
             if (value.is_array()) return read_field(value[I], out);
             const auto it = value.find(fields.keys[I]);
             return it == value.end() || read_field(*it, out);
           }()),
     ...);
  }
  (std::make_index_sequence<n>{});
  if (!ok) return std::nullopt;
  return record;
}

}  // namespace

std::optional<OrderFeedMessage> read_order_feed_message(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value instead of a throw.
  auto parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  if (t != kOrderMessageType && t != kPositionMessageType) return std::nullopt;
  const auto data = parsed.find("data");
  if (data == parsed.end()) return std::nullopt;
  // `t` refers into `parsed`, so the type is copied while only the `data` member is moved out.
  return OrderFeedMessage{t, std::move(*data)};
}

std::optional<OrderData> read_order_data(const nlohmann::json& value) {
  return read_record(kOrderFields, value);
}

std::optional<PositionData> read_position_data(const nlohmann::json& value) {
  return read_record(kPositionFields, value);
}

nlohmann::json order_data_json(const OrderData& order) {
  Json out = Json::object();
  // The literal 21 below has to follow the table's size: a smaller number would drop the last
  // fields from the output without an error.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& field = order.*std::get<I>(kOrderFields.members);
          const std::string key(kOrderFields.keys[I]);
          if (field) {
            out[key] = *field;
          } else {
            out[key] = nullptr;
          }
        }(),
        ...);
  }
  (std::make_index_sequence<21>{});
  // Unlike the table fields, an absent instrument leaves its key out rather than writing null.
  if (order.instrument) {
    out["instrument"] = market::routes::kotak_instrument_descriptor_json(*order.instrument);
  }
  return out;
}

}  // namespace revud_iri_diradad::trading::orders
