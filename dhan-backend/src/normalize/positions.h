// dhan_backend::normalize positions: one row of Dhan's REST position book into the common
// position row, and the two views of a catalog instrument that other code reads: the descriptor
// a position row carries and broker core's `MasterInstrument`.
//
// The Dhan row has 22 keys: account_id, trading_symbol, exchange_segment (the exchange code:
// NFO, BFO, NSE, BSE, MCX, CDS, BCD), exchange_instrument_id (the feed token), product_type,
// market_lot, multiplier, buy_qty, sell_qty, buy_avg, sell_avg, net_qty, buy_amount, sell_amount,
// net_amount, bep, entry_price, realized_mtm, unrealized_mtm, mtm, last_updated, instrument.
// Quantities are signed 64-bit integers, every other number a double; a computed double that is
// not finite is written as null.
//
// Thread safety: every function is pure but for the clock it reads.
#pragma once

#include "broker-core/src/market/instrument.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "foundation/src/runtime/clock.h"

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dhan_backend::normalize {

// What a position row says of its instrument (its `instrument` object).
struct InstrumentDescriptor {
  std::string underlying;
  std::optional<std::string> expiry;  // "YYYY-MM-DD"
  std::optional<double> strike;       // absent when not finite
  std::string option_type;            // "CE", "PE" or as the catalog has it
  std::string instrument_type;        // the catalog's kind
  friend bool operator==(const InstrumentDescriptor&, const InstrumentDescriptor&) = default;
};

[[nodiscard]] InstrumentDescriptor dhan_instrument_descriptor(
    const catalog::Instrument& instrument);
// {"underlying", "expiry", "strike", "optionType", "instrumentType"}, absent values as null.
[[nodiscard]] nlohmann::json instrument_descriptor_json(const InstrumentDescriptor& descriptor);

// The instrument as broker core's record: the option type as instrument_type for CE and PE, else
// the kind; IDX_I as the segment "INDICES"; a lot outside the 32-bit record's range saturates.
[[nodiscard]] broker_core::market::MasterInstrument dhan_kite_instrument(
    const catalog::Instrument& instrument);

// The common row of one Dhan position of the account `client_id`; the instrument is the record of
// `catalog` at the row's token in `index` (the catalog's token index) when it carries the token.
// Errors, in the order the checks run: "Dhan position belongs to another account" (a missing client
// id included); "Unsupported Dhan exchange segment"; "Invalid Dhan position security"; "Invalid
// Dhan security ID"; "Invalid whole quantity in Dhan response"; "Negative cumulative Dhan position
// quantity"; "Dhan net position differs from its cumulative buy/sell quantities".
// Every member of a position row the normaliser reads: a row cut down to these normalises as the
// whole row does.
[[nodiscard]] std::span<const std::string_view> dhan_position_row_members();

[[nodiscard]] std::expected<nlohmann::json, std::string> dhan_normalize_position(
    const nlohmann::json& position, std::string_view client_id,
    std::span<const catalog::Instrument> catalog, const catalog::TokenIndex& index,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());

}  // namespace dhan_backend::normalize
