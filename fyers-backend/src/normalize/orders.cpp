#include "fyers-backend/src/normalize/orders.h"

#include "broker-core/src/contracts/orders.h"
#include "foundation/src/json/members.h"
#include "fyers-backend/src/lib/json_text.h"

#include <cmath>

namespace fyers_backend::normalize {

namespace {

using foundation::json::find_member;
using nlohmann::json;

constexpr std::string_view kBadQuantity = "Invalid Fyers whole quantity";

enum class Conversion { Whole, Price, Copy };

struct FieldRow {
  std::string_view first;
  std::string_view second;
  std::string_view output;
  Conversion conversion;
};

constexpr FieldRow kFields[] = {
    {"qty", "qty", "quantity", Conversion::Whole},
    {"filledQty", "qty_filled", "filled_quantity", Conversion::Whole},
    {"remainingQuantity", "qty_remaining", "pending_quantity", Conversion::Whole},
    {"limitPrice", "price_limit", "price", Conversion::Price},
    {"stopPrice", "price_stop", "trigger_price", Conversion::Price},
    {"tradedPrice", "price_traded", "average_price", Conversion::Price},
    {"orderDateTime", "time_oms", "order_timestamp", Conversion::Copy},
    {"symbol", "symbol", "tradingsymbol", Conversion::Copy},
    {"message", "oms_msg", "status_message", Conversion::Copy},
    {"orderTag", "ordertag", "tag", Conversion::Copy},
    {"orderValidity", "validity", "validity", Conversion::Copy},
};

constexpr std::string_view kStatuses[] = {"CANCELLED", "COMPLETE", "UNKNOWN", "TRANSIT",
                                          "REJECTED",  "OPEN",     "EXPIRED"};
constexpr std::string_view kTypes[] = {"LIMIT", "MARKET", "SL-M", "SL"};

// The first key's member when the record has it, else the second's.
const json* either(const json& record, std::string_view first, std::string_view second) {
  const json* v = find_member(record, first);
  return v != nullptr ? v : find_member(record, second);
}

}  // namespace

std::expected<std::int64_t, std::string> fyers_whole_quantity(const json* value) {
  if (value == nullptr || value->is_number_float())
    return std::unexpected(std::string(kBadQuantity));
  if (auto n = foundation::json::json_whole_number(*value)) return *n;
  return std::unexpected(std::string(kBadQuantity));
}

bool fyers_record_of_account(const json& record, std::string_view client_id) {
  if (!record.is_object() || record.empty()) return true;
  const json* owner = either(record, "clientId", "client_id");
  return owner == nullptr || lib::fyers_json_text(owner) == client_id;
}

std::string fyers_product_name(std::string_view product) {
  if (product == "INTRADAY") return "MIS";
  if (product == "MARGIN") return "NRML";
  return std::string(product);
}

json fyers_instrument_descriptor(const market::Instrument& instrument) {
  json out = json::object();
  out["underlying"] = instrument.underlying;
  out["expiry"] = instrument.expiry ? json(*instrument.expiry) : json(nullptr);
  out["strike"] = instrument.strike && std::isfinite(*instrument.strike) ? json(*instrument.strike)
                                                                         : json(nullptr);
  out["optionType"] = instrument.option;
  out["instrumentType"] = instrument.kind;
  return out;
}

std::expected<json, std::string> fyers_normalize_order(const json& order,
                                                       std::string_view client_id,
                                                       const FyersSymbolLookup& symbols) {
  if (!fyers_record_of_account(order, client_id)) {
    return std::unexpected("Fyers order belongs to another account");
  }
  auto id = broker_core::contracts::order_id_text(find_member(order, "id"));
  if (!id) return std::unexpected("Fyers order ID missing");

  json out = json::object();
  out["order_id"] = std::move(*id);
  out["account_id"] = std::string(client_id);
  out["variety"] = "regular";

  for (const FieldRow& row : kFields) {
    const json* v = either(order, row.first, row.second);
    if (v == nullptr || v->is_null()) continue;
    switch (row.conversion) {
      case Conversion::Whole: {
        auto n = fyers_whole_quantity(v);
        if (!n) return std::unexpected(std::move(n.error()));
        out[row.output] = *n;
        break;
      }
      case Conversion::Price:
        out[row.output] = foundation::json::json_finite_number(*v);
        break;
      case Conversion::Copy:
        out[row.output] = *v;
        break;
    }
  }

  if (const json* v = either(order, "status", "org_ord_status")) {
    auto code = fyers_whole_quantity(v);
    if (!code) return std::unexpected(std::move(code.error()));
    out["status"] = *code >= 1 && *code <= 7 ? kStatuses[*code - 1] : std::string_view("UNKNOWN");
  }
  if (const json* v = either(order, "type", "ord_type")) {
    auto code = fyers_whole_quantity(v);
    if (!code) return std::unexpected(std::move(code.error()));
    if (*code < 1 || *code > 4) return std::unexpected("Invalid Fyers order type");
    out["order_type"] = kTypes[*code - 1];
  }
  if (const json* v = either(order, "side", "tran_side")) {
    auto code = fyers_whole_quantity(v);
    if (!code) return std::unexpected(std::move(code.error()));
    if (*code != 1 && *code != -1) return std::unexpected("Invalid Fyers order side");
    out["transaction_type"] = *code == 1 ? "BUY" : "SELL";
  }
  if (const json* v = either(order, "productType", "product_type")) {
    out["product"] = fyers_product_name(lib::fyers_json_text(v));
  }
  if (const market::Instrument* instrument =
          symbols.find(lib::fyers_json_text(find_member(order, "symbol")))) {
    out["instrument_token"] = instrument->token;
    out["exchange"] = instrument->exchange;
    out["instrument"] = fyers_instrument_descriptor(*instrument);
  }
  return out;
}

}  // namespace fyers_backend::normalize
