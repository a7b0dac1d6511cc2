// fyers_backend::market instrument: the Fyers catalog record, its one JSON writer and its reader.
//
// The catalog is a list of `Instrument` records; `catalog.json` is a compact JSON array of them in
// catalog order, each written by `fyers_instrument_json` with its 16 members in declared order.
// The reader takes that object form, or an array of the 16 values in field order (never written).
//
// Thread safety: pure functions; a record is a plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::market {

struct Instrument {
  std::uint32_t token = 0;     // the local API's instrument token (identity registry)
  std::uint32_t security = 0;  // the exchange's scrip code
  std::string segment;         // "IDX_I" for an index, else exchange code + segment code
  std::string exchange;        // NSE, NFO, CDS, BSE, BFO, BCD or MCX
  std::string symbol;          // the Fyers ticker ("NSE:NIFTY50-INDEX")
  std::string underlying;
  std::string kind;                   // INDEX, OPT, FUT or EQ
  std::optional<std::string> expiry;  // YYYY-MM-DD, Indian date
  std::optional<double> strike;
  std::string option;  // CE, PE or empty
  std::int64_t lot = 0;
  double tick = 0.0;
  std::string fy_token;
  std::optional<std::int64_t> freeze;
  double multiplier = 1.0;
  bool active = true;

  friend bool operator==(const Instrument&, const Instrument&) = default;
};

// The JSON form of one record, members in declared order: absent optionals and non-finite
// floats as null, floats always with a fraction.
[[nodiscard]] nlohmann::ordered_json fyers_instrument_json(const Instrument& record);

// The compact text of a catalog: "[" records "," ... "]"; "[]" when empty.
[[nodiscard]] std::string fyers_catalog_json(std::span<const Instrument> records);

// One record from its object form (members `token`, `security`, `segment`, `exchange`, `symbol`,
// `underlying`, `kind`, `option`, `lot`, `tick`, `fy_token` required; `expiry`, `strike`,
// `freeze` missing or null for none; `multiplier` missing for 1.0; `active` missing for true;
// other members skipped) or from its positional form. Integers are accepted for floats, not the
// reverse. Errors: "Invalid Fyers catalog record: " and what is wrong (a missing, repeated or
// mistyped member, a value that is no record).
[[nodiscard]] std::expected<Instrument, std::string> fyers_read_instrument(
    const nlohmann::ordered_json& value);

// A whole catalog text (a JSON array of records). Errors: "Invalid Fyers catalog: " and the
// reader's message for text that is no JSON or no array, else the record reader's text.
[[nodiscard]] std::expected<std::vector<Instrument>, std::string> fyers_read_catalog(
    std::string_view text);

// The chart screens' spot rows: for each index record (segment "IDX_I"), in catalog order,
// {"instrumentId": token, "optionType": "SPOT", "strike": "SPOT", "underlying": underlying}.
[[nodiscard]] nlohmann::json fyers_spot_instrument_json(std::span<const Instrument> records);

}  // namespace fyers_backend::market
