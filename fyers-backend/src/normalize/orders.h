// fyers_backend::normalize orders: every Fyers order report into the common order record, and
// the readers of Fyers values the position converter shares.
//
// One converter reads both spellings Fyers uses: the REST order book's camelCase keys and the
// order socket's short keys. Where a record has both, the REST key wins, even when it holds null
// (a null value writes nothing). Keys the record lacks stay absent in the result. The record is
// a JSON object whose keys are written in byte order; non-finite floats never appear (prices
// that do not read become 0).
//
// Thread safety: every function is pure; the lookup is only read.
#pragma once

#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/normalize/symbol_index.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace fyers_backend::normalize {

// A whole quantity: a JSON integer that fits a signed 64-bit integer; a string of an optional
// sign and decimal digits (no blanks) that fits. Everything else is refused, a float too even
// when whole (10.0), and so is no value (nullptr). Error: "Invalid Fyers whole quantity".
[[nodiscard]] std::expected<std::int64_t, std::string> fyers_whole_quantity(
    const nlohmann::json* value);

// False when `record` is another account's: a non-empty object whose "clientId", else
// "client_id", is present with a text other than `client_id`. A record naming no account is read.
[[nodiscard]] bool fyers_record_of_account(const nlohmann::json& record,
                                           std::string_view client_id);

// INTRADAY -> MIS, MARGIN -> NRML, anything else unchanged (CNC stays CNC).
[[nodiscard]] std::string fyers_product_name(std::string_view product);

// A position row's "instrument" object: {"expiry" (null when none), "instrumentType" (the kind),
// "optionType", "strike" (null when none or not finite), "underlying"}.
[[nodiscard]] nlohmann::json fyers_instrument_descriptor(const market::Instrument& instrument);

// The common order record of one Fyers order of account `client_id`: "order_id", "account_id",
// "variety" ("regular"), then, as the record has them, "quantity", "filled_quantity",
// "pending_quantity" (whole quantities), "price", "trigger_price", "average_price" (prices:
// numbers or numeric strings, anything else 0), "order_timestamp", "tradingsymbol",
// "status_message", "tag", "validity" (copied), "status" (CANCELLED, COMPLETE, UNKNOWN, TRANSIT,
// REJECTED, OPEN, EXPIRED for codes 1 to 7, UNKNOWN for any other), "order_type" (LIMIT, MARKET,
// SL-M, SL), "transaction_type" (BUY for 1, SELL for -1), "product", and when `symbols` knows
// the symbol "instrument_token", "exchange" and "instrument". Errors, in the order the checks
// run: "Fyers order belongs to another account" (clientId, else client_id, names another
// account), "Fyers order ID missing" (no id, or not an object), "Invalid Fyers whole quantity",
// "Invalid Fyers order type", "Invalid Fyers order side".
[[nodiscard]] std::expected<nlohmann::json, std::string> fyers_normalize_order(
    const nlohmann::json& order, std::string_view client_id, const FyersSymbolLookup& symbols);

// The members the converter reads of a record, both spellings, by their places in its list
// (nullptr where the record has none; all nullptr for a value that is no object). The record is
// a function of these, the account and the lookup alone.
inline constexpr std::size_t kFyersOrderReads = 31;
using FyersOrderReads = std::array<const nlohmann::json*, kFyersOrderReads>;
[[nodiscard]] FyersOrderReads fyers_order_reads(const nlohmann::json& order);

// Every member name the converter reads (of a report that is to be read by rows).
[[nodiscard]] std::span<const std::string_view> fyers_order_members();

// Its "id" member (nullptr when none).
[[nodiscard]] const nlohmann::json* fyers_order_read_id(const FyersOrderReads& reads);

// fyers_normalize_order over `reads`, which are fyers_order_reads(order).
[[nodiscard]] std::expected<nlohmann::json, std::string> fyers_normalize_order(
    const nlohmann::json& order, const FyersOrderReads& reads, std::string_view client_id,
    const FyersSymbolLookup& symbols);

}  // namespace fyers_backend::normalize
